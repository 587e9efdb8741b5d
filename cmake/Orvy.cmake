# Helpers shared by every folder's CMakeLists.txt.

include(GoogleTest)
if(NOT ORVY_FUZZ)
  find_package(GTest REQUIRED)
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# orvy_library(<name> SOURCES ... [DEPS ...] [APP])
#   One library per folder of src/. Headers are included as "folder/file.h" from src/.
#   APP adds it to what the executable links.
function(orvy_library name)
  cmake_parse_arguments(A "APP" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(A_APP)
    set_property(GLOBAL APPEND PROPERTY ORVY_APP_LIBS ${name})
  endif()
endfunction()

# orvy_startup_order(<target>)
#   Links the executable with the start-up's functions first (src/startup.order, see the top
#   CMakeLists.txt). Names the list has that the program lacks are no error: the list is
#   refreshed by hand.
function(orvy_startup_order target)
  if(ORVY_STARTUP_ORDERED)
    target_link_options(${target} PRIVATE LINKER:--symbol-ordering-file=${ORVY_STARTUP_ORDER}
                        LINKER:--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ORVY_STARTUP_ORDER})
  endif()
endfunction()

# One precompiled header for every test executable, made once by a target of its own with
# the tests' flags and reused by each (the compiler checks that it still fits).
if(ORVY_PCH AND NOT ORVY_FUZZ)
  set(pch_source ${CMAKE_BINARY_DIR}/orvy_test_pch.cpp)
  if(NOT EXISTS ${pch_source})
    file(WRITE ${pch_source} "// The unit that makes the tests' precompiled header.\n")
  endif()
  add_library(orvy_test_pch STATIC ${pch_source})
  target_link_libraries(orvy_test_pch PRIVATE GTest::gmock GTest::gtest Threads::Threads)
  # Every test compiles with -pthread (most get it from GLib's flags anyway): a header
  # precompiled without it is refused by units that define _REENTRANT.
  target_compile_options(orvy_test_pch PRIVATE -pthread ${ORVY_TEST_OPTIMIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang stamps the header with its build time, which the compiler cache cannot reuse.
    target_compile_options(orvy_test_pch PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  target_compile_definitions(orvy_test_pch PRIVATE
      ORVY_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORVY_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(orvy_test_pch PRIVATE
      <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem> <fstream>
      <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <vector>
      <gtest/gtest.h> <gmock/gmock.h> ${PROJECT_SOURCE_DIR}/src/common/json.h)
endif()

# Cases that a wrapper runs (a private sound server) are added by hand, one CTest test each;
# give them this, as gtest_discover_tests does its own, so a case that cannot judge its run
# shows as skipped rather than passed.
set(ORVY_GTEST_SKIPS SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

# orvy_test_executable(<name>)
#   What every GoogleTest executable shares, also those whose cases a wrapper runs (a private
#   sound server or display): both include roots, the folders as compile definitions, and
#   the tests' precompiled header. (Their optimisation comes from tests/CMakeLists.txt.)
function(orvy_test_executable name)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  # gtest_discover_tests splits a list-valued ENVIRONMENT, so tests get one variable
  # there and both folders as compile definitions.
  target_compile_definitions(${name} PRIVATE
      ORVY_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORVY_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(TARGET orvy_test_pch)
    target_compile_options(${name} PRIVATE -pthread)
    target_precompile_headers(${name} REUSE_FROM orvy_test_pch)
  endif()
endfunction()

# orvy_test(<name> LABELS <area> [...] SOURCES ... [DEPS ...] [TIMEOUT s] [SERIAL])
#   A GoogleTest executable whose cases become CTest tests carrying the labels.
#   Nothing in the fuzz build.
function(orvy_test name)
  if(ORVY_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "LABELS;SOURCES;DEPS" ${ARGN})
  if(NOT A_LABELS)
    message(FATAL_ERROR "orvy_test(${name}): every test needs a LABELS area")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # Sanitised code runs several times slower, and the flood cases ran close to their limit
  # there on a loaded machine.
  if(ORVY_SANITIZE)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 2")
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  orvy_test_executable(${name})
  set(props LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "ORVY_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()

# orvy_script_test(<name> LABELS <area> COMMAND ...)
#   A test driven by a script (an independent peer or tool as the oracle).
function(orvy_script_test name)
  if(ORVY_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "LABELS;COMMAND" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${A_COMMAND})
  # 77: a run the script cannot judge (peer.py's skip), counted as skipped.
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} SKIP_RETURN_CODE 77
      ENVIRONMENT "ORVY_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORVY_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(A_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

function(orvy_fuzz_flags target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  # Built from the sources alone, without the folder library that instantiates JSON once.
  target_compile_definitions(${target} PRIVATE ORVY_JSON_IMPLICIT)
endfunction()

# orvy_fuzz(<name> LABELS <area> SOURCES ... [LIBS ...] [DEFINES ...] [CORPUS dir] [ARGS ...])
#   Only in the fuzz build: a libFuzzer target compiled straight from the sources it needs
#   (no folder libraries, so the clang build stays small), run for ORVY_FUZZ_SECONDS.
#   ARGS go to libFuzzer as they are (e.g. -max_len=N where inputs must grow large).
function(orvy_fuzz name)
  if(NOT ORVY_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS" "LABELS;SOURCES;LIBS;ARGS;DEFINES" ${ARGN})
  # A source of the product that several targets need (the error and text helpers most of
  # all) compiles once, into an object library of its own that every such target takes.
  # Targets with definitions of their own compile all their sources themselves.
  set(own)
  set(objects)
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(path ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    if(A_DEFINES OR NOT rel MATCHES "^src/")
      list(APPEND own ${src})
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "fuzzobj_${rel}" lib)
    if(NOT TARGET ${lib})
      add_library(${lib} OBJECT ${path})
      orvy_fuzz_flags(${lib})
      target_link_libraries(${lib} PRIVATE ${A_LIBS})
    endif()
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_executable(${name} ${own} ${objects})
  orvy_fuzz_flags(${name})
  target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${work})
  set(dirs ${work})
  if(A_CORPUS)
    list(APPEND dirs ${A_CORPUS})
  endif()
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${ORVY_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 ${A_ARGS} ${dirs})
  set_tests_properties(${name} PROPERTIES LABELS "fuzz;${A_LABELS}" TIMEOUT 600)
endfunction()

# orvy_unity_alone()
#   In a unity build, the sources named in cmake/UnityAlone.cmake compile on their own:
#   their file-local names (helpers in unnamed namespaces, constants, using-directives) clash
#   with a neighbour's in one unit. Called once, after every folder has its targets.
function(orvy_unity_alone)
  include(${PROJECT_SOURCE_DIR}/cmake/UnityAlone.cmake)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(todo ${PROJECT_SOURCE_DIR})
  while(todo)
    list(POP_FRONT todo dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    list(APPEND todo ${subdirs})
  endwhile()
  list(TRANSFORM ORVY_UNITY_ALONE PREPEND ${PROJECT_SOURCE_DIR}/)
  set_source_files_properties(${ORVY_UNITY_ALONE} DIRECTORY ${dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# orvy_line_tables_at_most(<sources>...)
#   Sources full of Beast and Asio templates get no more than line tables where the tree has
#   full debug information (theirs is large and slow to build); a tree with less keeps its
#   own, not line tables added.
function(orvy_line_tables_at_most)
  if(ORVY_DEBUG_INFO STREQUAL "full")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -g1)
  endif()
endfunction()
