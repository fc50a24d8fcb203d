# Helpers shared by every target of the tree.

# Warnings as errors on our own code only.
function(tessiv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12 misreads a coroutine frame's own operator new/delete (Asio's frame allocator) as a
  # mismatched pair, more so with the sanitizers.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
endfunction()

# A library of ours: sources under src/ (globbed), public headers under include/.
#   tessiv_library(<name> DIR <folder> [LIBS ...] [PCH header ...])
function(tessiv_library name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;PCH" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${ARG_DIR}/include PRIVATE ${ARG_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  tessiv_warnings(${name})
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# One GoogleTest executable per test folder (sources globbed), its cases registered with ctest
# under a label.
#   tessiv_tests(<name> LABEL <label> DIR <folder> LIBS ... [PCH header ...])
function(tessiv_tests name)
  cmake_parse_arguments(ARG "" "LABEL;DIR" "LIBS;PCH" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${ARG_DIR})
  # Paths of this clone (data files, programs) reach the tests through a header of the build folder,
  # "test_paths.hpp", and never through the command line: the compiles stay the same in every clone,
  # so the compiler cache serves them all.
  set(paths ${CMAKE_CURRENT_BINARY_DIR}/${name}_paths)
  file(GENERATE OUTPUT ${paths}/test_paths.hpp
    CONTENT "#pragma once\n// Paths of this build, for the tests.\n$<JOIN:$<TARGET_GENEX_EVAL:${name},$<TARGET_PROPERTY:${name},TESSIV_TEST_PATHS>>,\n>\n")
  target_include_directories(${name} PRIVATE ${paths})
  tessiv_test_path(${name} TESSIV_TEST_DATA_DIR "${ARG_DIR}/data")
  tessiv_warnings(${name})
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
  # The cases are listed (--gtest_list_tests) when ctest starts. A sanitizer build that links GTK
  # and WebKit takes seconds to start, more on a busy machine, so the listing gets 120 s in place
  # of the default 5: a slow start is not a failed run. A listing that fails or crashes still
  # fails the run.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300)
endfunction()

# One path of a test target's "test_paths.hpp": #define <macro> "<path>" (generator expressions
# such as $<TARGET_FILE:...> allowed).
#   tessiv_test_path(<target> <macro> <path>)
function(tessiv_test_path target macro path)
  set_property(TARGET ${target} APPEND PROPERTY TESSIV_TEST_PATHS "#define ${macro} \"${path}\"")
endfunction()
