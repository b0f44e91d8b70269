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

# Link option for the shared libraries that must name every symbol they use.
# clang puts the sanitizer run-times only into programs, so under a sanitizer
# a library's references to them stay open until a program loads it.
set(ZV_NO_UNDEFINED -Wl,--no-undefined)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (ZV_SANITIZE OR ZV_TSAN OR ZV_FUZZER))
  set(ZV_NO_UNDEFINED "")
endif()

# The libFuzzer build of the fuzz harnesses (fuzz/CMakeLists.txt): every
# library with the fuzzer's coverage, ASan and UBSan; the harnesses link the
# fuzzer's main.
if(ZV_FUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR ZV_SANITIZE OR ZV_TSAN)
    message(FATAL_ERROR "ZV_FUZZER wants clang, without ZV_SANITIZE and ZV_TSAN")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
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
# A parameterised case is named by its suite's name generator alone: the
# printed parameter (GetParam) may hold pointers, which differ between
# builds and runs. A case keeps a processor busy: it takes one of the run's
# "cpus" slots (zv_ctest in scripts/common.sh; a plain ctest ignores them).
function(zv_add_gtest name)
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zv_test_support GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    TEST_PREFIX "${ARG_PREFIX}"
    PROPERTIES LABELS "unit;${ARG_LABELS}"
               ENVIRONMENT "ZV_BUILD_DIR=${CMAKE_BINARY_DIR}"
               RESOURCE_GROUPS "cpus:1")
endfunction()

# zv_add_pytest(<name> <script> [args...])
# Registers an end-to-end test written in Python (tests/e2e); the script finds
# the programs through ZV_BUILD_DIR. Each runs in its own network namespace
# and ZELVORN_ROOT, so any number can run at once; as they mostly wait for
# their servers, a run gives them more "e2e" slots than it has processors
# (zv_ctest in scripts/common.sh).
function(zv_add_pytest name script)
  add_test(NAME ${name} COMMAND python3 ${script} ${ARGN}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
  set_tests_properties(${name} PROPERTIES LABELS "e2e" TIMEOUT 300 RESOURCE_GROUPS "e2e:1"
    ENVIRONMENT "ZV_BUILD_DIR=${CMAKE_BINARY_DIR};ZV_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()

# zv_layer_sources(<var> <regex>)
# The sources of the protocol layers whose file names (without .cpp) match
# <regex>, as the protocol library lists them, with the engine clock and
# ComParam tables they run on: a layer built alone, against fakes of the
# engine and the controller layer (unit tests, fuzz harnesses). The layers'
# *_ops.cpp, their entries in the engine's operation tables, stay out: the
# fakes stand in for what those reach.
function(zv_layer_sources var regex)
  get_target_property(sources zv_protocols_j2534 SOURCES)
  list(FILTER sources INCLUDE REGEX "/(${regex})\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_ops\\.cpp$")
  list(APPEND sources ${CMAKE_SOURCE_DIR}/protocol_server/engine/timer.cpp
                      ${CMAKE_SOURCE_DIR}/protocol_server/engine/comparam_table.cpp)
  set(${var} ${sources} PARENT_SCOPE)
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
