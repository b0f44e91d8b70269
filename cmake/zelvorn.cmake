# Shared build settings and helpers for every folder of the project.

set(ZV_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-align
  -Wdouble-promotion -Wimplicit-fallthrough -Wmissing-declarations)
set(ZV_CXX_WARNINGS -Wnon-virtual-dtor -Woverloaded-virtual -Wold-style-cast)
if(ZV_WERROR)
  list(APPEND ZV_WARNINGS -Werror)
endif()

add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${ZV_WARNINGS}>")
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${ZV_CXX_WARNINGS}>")
add_compile_definitions(_GNU_SOURCE)

if(ZV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer build (scripts/test-tsan.sh builds only the multi-threaded
# libraries and their tests with it).
if(ZV_TSAN)
  if(ZV_SANITIZE)
    message(FATAL_ERROR "ZV_TSAN and ZV_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Adds ${dir} when it holds a CMakeLists.txt, so that folders can be filled
# one at a time without touching the parent.
function(zv_add_subdirectory_if_present dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Adds every immediate subfolder that holds a CMakeLists.txt, in name order.
function(zv_add_all_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# zv_add_gtest(<name> SOURCES <files...> LIBS <targets...> [PREFIX <text>])
# Builds one GoogleTest program into build/tests and registers its cases
# with ctest. Every case runs with a fresh ZELVORN_ROOT (see tests/support).
function(zv_add_gtest name)
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zv_test_support GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${ARG_PREFIX}"
    PROPERTIES LABELS "unit;${ARG_LABELS}"
               ENVIRONMENT "ZV_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# zv_add_pytest(<name> <script> [args...])
# Registers an end-to-end test written in Python (tests/e2e); the script finds
# the programs through ZV_BUILD_DIR.
function(zv_add_pytest name script)
  add_test(NAME ${name} COMMAND python3 ${script} ${ARGN}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
  set_tests_properties(${name} PROPERTIES LABELS "e2e" TIMEOUT 300
    ENVIRONMENT "ZV_BUILD_DIR=${CMAKE_BINARY_DIR};ZV_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()

# zv_add_fuzz_replay(<target> <source> <corpus folder> LIBS <targets...>)
# Builds the fuzz target <source> as <target>_replay (fuzz/replay_main.h)
# and registers the replay of its corpus as <target>_corpus_replay.
function(zv_add_fuzz_replay target source corpus)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${target}_replay ${source})
  target_compile_definitions(${target}_replay PRIVATE ZV_FUZZ_REPLAY)
  target_link_libraries(${target}_replay PRIVATE ${ARG_LIBS})
  set_target_properties(${target}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${target}_corpus_replay COMMAND ${target}_replay ${corpus})
  set_tests_properties(${target}_corpus_replay PROPERTIES LABELS "unit;fuzz")
endfunction()

# zv_add_pytest_servers(<name> <script> [args...])
# Registers an end-to-end test once per protocol server: <name> runs against
# linkserv_j2534, <name>_vector against linkserv_vector (ZV_SERVER=vector,
# tests/e2e/serverharness.py).
function(zv_add_pytest_servers name script)
  zv_add_pytest(${name} ${script} ${ARGN})
  zv_add_pytest(${name}_vector ${script} ${ARGN})
  set_property(TEST ${name}_vector APPEND PROPERTY ENVIRONMENT "ZV_SERVER=vector")
endfunction()

# Every test that ctest runs, and every program it starts, reads the leak
# checker's suppressions (scripts/lsan.supp: the GUI toolkit's own
# allocations, kept until the process ends); leaks of ours still fail. Given
# as a ctest include file, as ctest has no environment for all tests.
file(WRITE ${CMAKE_BINARY_DIR}/zv_test_environment.cmake
  "set(ENV{LSAN_OPTIONS} \"suppressions='${CMAKE_SOURCE_DIR}/scripts/lsan.supp':\$ENV{LSAN_OPTIONS}\")\n")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/zv_test_environment.cmake)
