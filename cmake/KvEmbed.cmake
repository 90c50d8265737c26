# kv_embed_folder(<target> <folder> <name> <function> [COMPRESS] [STAMP <file>])
#
# Compiles every file below <folder> into <target> as one read-only tree:
# cmake/kv_embed.cpp writes a blob (pulled in by one .incbin) and a sorted
# index, and defines `const platform::http::EmbeddedTree& <function>()`.
# Adding, removing or changing a file below the folder re-embeds it; with
# STAMP <file>, the folder is another build step's output and is embedded
# again whenever that step touches the stamp (its files are not known when
# CMake configures). COMPRESS adds each file's Brotli and gzip forms, for
# trees served over HTTP (platform::http::ServeEmbedded).
if(NOT TARGET kv_embed)
  add_executable(kv_embed ${CMAKE_CURRENT_LIST_DIR}/kv_embed.cpp)
  target_link_libraries(kv_embed PRIVATE platform_brotli platform_archive)
endif()

function(kv_embed_folder target folder name function)
  cmake_parse_arguments(E "COMPRESS" "STAMP" "" ${ARGN})
  if(E_STAMP)
    set(files ${E_STAMP})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  endif()
  set(flags)
  if(E_COMPRESS)
    set(flags --compress)
  endif()
  set(stem ${CMAKE_CURRENT_BINARY_DIR}/embed_${name})
  add_custom_command(OUTPUT ${stem}.cpp ${stem}.bin
    COMMAND kv_embed ${flags} ${folder} ${stem} ${name} ${function}
    DEPENDS kv_embed ${files}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${stem}.cpp)
  # The blob enters the object through .incbin, which the compiler's own
  # dependency scan does not see.
  set_source_files_properties(${stem}.cpp PROPERTIES OBJECT_DEPENDS ${stem}.bin)
endfunction()
