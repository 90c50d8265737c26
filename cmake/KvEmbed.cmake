# kv_embed_folder(<target> <folder> <name> <function>)
#
# Compiles every file below <folder> into <target> as one read-only tree:
# cmake/kv_embed.cpp writes a blob (pulled in by one .incbin) and a sorted
# index, and defines `const platform::http::EmbeddedTree& <function>()`.
# Adding, removing or changing a file below the folder re-embeds it.
if(NOT TARGET kv_embed)
  add_executable(kv_embed ${CMAKE_CURRENT_LIST_DIR}/kv_embed.cpp)
endif()

function(kv_embed_folder target folder name function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  set(stem ${CMAKE_CURRENT_BINARY_DIR}/embed_${name})
  add_custom_command(OUTPUT ${stem}.cpp ${stem}.bin
    COMMAND kv_embed ${folder} ${stem} ${name} ${function}
    DEPENDS kv_embed ${files}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${stem}.cpp)
  # The blob enters the object through .incbin, which the compiler's own
  # dependency scan does not see.
  set_source_files_properties(${stem}.cpp PROPERTIES OBJECT_DEPENDS ${stem}.bin)
endfunction()
