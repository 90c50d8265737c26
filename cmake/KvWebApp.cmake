# kv_web_app(<target> DIR <folder> STAMP_VAR <var> [DEPENDS <file>...] [UNIT_TEST <name>])
#
# Builds the npm single-page application in <folder> into <folder>/dist:
# `npm ci` runs only when package.json or package-lock.json change, and
# `npm run build` whenever a source (src/, public/, index.html, the Vite and
# TypeScript settings, or one of the extra DEPENDS files) changes. <var> in
# the caller's scope names the stamp that the build touches, for
# kv_embed_folder(... STAMP ...). With UNIT_TEST, `npm test` (Vitest) runs
# under CTest with that name.
function(kv_web_app target)
  cmake_parse_arguments(W "" "DIR;STAMP_VAR;UNIT_TEST" "DEPENDS" ${ARGN})
  find_program(KV_NPM npm REQUIRED)
  set(installed ${CMAKE_CURRENT_BINARY_DIR}/${target}_npm_ci.stamp)
  set(built ${CMAKE_CURRENT_BINARY_DIR}/${target}_built.stamp)
  add_custom_command(OUTPUT ${installed}
    COMMAND ${KV_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${installed}
    DEPENDS ${W_DIR}/package.json ${W_DIR}/package-lock.json
    WORKING_DIRECTORY ${W_DIR}
    COMMENT "Installing the packages of ${W_DIR} (npm ci)"
    VERBATIM)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
       ${W_DIR}/src/*.ts ${W_DIR}/src/*.tsx ${W_DIR}/src/*.css ${W_DIR}/public/*)
  set(settings)
  foreach(f index.html vite.config.ts tsconfig.json)
    if(EXISTS ${W_DIR}/${f})
      list(APPEND settings ${W_DIR}/${f})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${built}
    COMMAND ${KV_NPM} run build --silent
    COMMAND ${CMAKE_COMMAND} -E touch ${built}
    DEPENDS ${installed} ${sources} ${settings} ${W_DEPENDS}
    WORKING_DIRECTORY ${W_DIR}
    COMMENT "Building ${W_DIR} (npm run build)"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${built})
  set(${W_STAMP_VAR} ${built} PARENT_SCOPE)
  if(KV_TESTS AND W_UNIT_TEST)
    add_test(NAME ${W_UNIT_TEST} COMMAND ${KV_NPM} test --silent WORKING_DIRECTORY ${W_DIR})
    set_tests_properties(${W_UNIT_TEST} PROPERTIES TIMEOUT 300 LABELS web)
  endif()
endfunction()
