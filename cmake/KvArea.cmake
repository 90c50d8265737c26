# kv_area(<target> [DEPS <targets/libs>...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [TEST_PROPERTIES <ctest properties>...])
#
# Turns the current folder into one static library named <target>:
#   *.cpp                 -> the library (main.cpp, *_test.cpp, *_fuzz.cpp, *_bench.cpp excluded)
#   *_test.cpp            -> one GoogleTest executable <target>_test registered with CTest
#   *_fuzz.cpp            -> one libFuzzer executable each, built only with -DKV_FUZZ=ON
# Headers are included from the project root: #include "server/comm/comm.h".
# With KV_PCH, the library and the test executable reuse one precompiled
# header each (see kv_precompiled_headers).

# The headers nearly every file reads: the standard library, fmt (through the
# error type) and, for tests, GoogleTest. Parsing them took a second or three
# of every compile; they are precompiled once, by two small targets whose
# settings every area shares (fmt's definitions included, hence the link).
set(KV_PCH_HEADERS
  <algorithm> <atomic> <chrono> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map> <vector> <fmt/format.h>)

function(kv_precompiled_headers)
  if(NOT KV_PCH)
    return()
  endif()
  set(stub ${PROJECT_SOURCE_DIR}/cmake/kv_pch.cpp)
  add_library(kv_pch STATIC ${stub})
  target_link_libraries(kv_pch PRIVATE fmt::fmt)
  target_precompile_headers(kv_pch PRIVATE ${KV_PCH_HEADERS})
  if(KV_TESTS)
    add_library(kv_pch_test STATIC ${stub})
    target_link_libraries(kv_pch_test PRIVATE fmt::fmt GTest::gtest GTest::gmock)
    target_compile_definitions(kv_pch_test PRIVATE
      KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KV_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
    target_precompile_headers(kv_pch_test PRIVATE ${KV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()
function(kv_area target)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(lib_srcs)
  set(test_srcs)
  set(fuzz_srcs)
  foreach(f IN LISTS srcs)
    get_filename_component(n ${f} NAME)
    if(n MATCHES "_test\\.cpp$")
      list(APPEND test_srcs ${f})
    elseif(n MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_srcs ${f})
    elseif(n MATCHES "_bench\\.cpp$" OR n STREQUAL "main.cpp")
    else()
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()

  if(lib_srcs)
    add_library(${target} STATIC ${lib_srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
    if(TARGET kv_pch)
      target_link_libraries(${target} PRIVATE fmt::fmt)
      target_precompile_headers(${target} REUSE_FROM kv_pch)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS} Threads::Threads)
  endif()

  if(KV_TESTS AND test_srcs)
    add_executable(${target}_test ${test_srcs} ${PROJECT_SOURCE_DIR}/cmake/kv_test_main.cpp)
    target_link_libraries(${target}_test PRIVATE ${target} ${A_TEST_DEPS} GTest::gtest GTest::gmock)
    target_compile_definitions(${target}_test PRIVATE
      KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KV_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
    if(TARGET kv_pch_test)
      target_link_libraries(${target}_test PRIVATE fmt::fmt)
      target_precompile_headers(${target}_test REUSE_FROM kv_pch_test)
    endif()
    gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES TIMEOUT 600 LABELS ${target} ${A_TEST_PROPERTIES})
  endif()

  if(KV_FUZZ)
    foreach(f IN LISTS fuzz_srcs)
      get_filename_component(stem ${f} NAME_WE)
      add_executable(${stem} ${f})
      target_link_libraries(${stem} PRIVATE ${target})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY KV_FUZZ_TARGETS ${stem})
    endforeach()
  endif()
endfunction()
