# Project-wide compile flags and helpers for tests and benchmarks.

set(ZUL_SANITIZER "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread'")

add_compile_options(-Wall -Wextra)
# A function defined without a declaration before it is meant to be file-local: in a group of
# sources (zul_unity_groups) every later file would see it. It belongs in the file's own
# namespace, static or unnamed (cmake/README.md); a shared one is declared in its header.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wmissing-declarations>)
# Keep floating-point results identical across compilers and targets: no compiler fuses a
# multiply and an add into one FMA unless the code asks for it (GCC and Clang alike).
add_compile_options(-ffp-contract=off)

# The tests' bounds for what must happen "eventually" (a wake-up, a stage's
# end) and CTest's time-outs: only a hang runs into them. Under user-mode
# emulation every step is many times slower, so they are widened there.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(ZUL_TEST_TIME_SCALE 8)
else()
  set(ZUL_TEST_TIME_SCALE 1)
endif()
add_compile_definitions(ZUL_TEST_TIME_SCALE=${ZUL_TEST_TIME_SCALE})

# Reports of waits that hold a pool worker unmarked (zidud/include/ZIDUD.WaitCheck.hpp): built
# into the class library and the runtime in every build but a Release one, which carries none.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  option(ZUL_WAIT_CHECKS "Report waits that hold a pool worker outside a blocking wait" OFF)
else()
  option(ZUL_WAIT_CHECKS "Report waits that hold a pool worker outside a blocking wait" ON)
endif()
function(zul_wait_checks target)
  if(ZUL_WAIT_CHECKS)
    target_compile_definitions(${target} PRIVATE ZIDUD_WAIT_CHECKS=1)
  endif()
endfunction()

if(ZUL_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's alignment check misreads the address of a base subobject reached through a
    # virtual base in a type aligned to a cache line, and reports aligned objects
    add_compile_options(-fno-sanitize=alignment)
  endif()
elseif(ZUL_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The fuzz build instruments every library with UBSan as well (top-level ZUL_FUZZ):
# the first report stops the run, so a fuzz input that triggers one counts as a crash.
if(ZUL_FUZZ)
  add_compile_options(-fno-sanitize-recover=undefined)
endif()

# Options for compiles that create or use a precompiled header. GCC must report a header it
# cannot use (a flag mismatch would silently cost the time the header saves); through ccache
# GCC preprocesses with the header's marker and Clang leaves the file's time out of it.
function(zul_pch_options target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_LAUNCHER)
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>")
  endif()
endfunction()

# The GoogleTest header, precompiled once per build directory for every test program
# (zul_gtest) when ZUL_GTEST_PCH is on. It is compiled with a test program's flags
# (position-independent executable code and GoogleTest's own definitions), as a
# precompiled header is only used with matching flags.
function(zul_gtest_pch)
  set(source ${CMAKE_BINARY_DIR}/zul_gtest_pch.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Compiles the test programs' precompiled header.\n")
  endif()
  add_library(zul_gtest_pch OBJECT ${source})
  set_target_properties(zul_gtest_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(zul_gtest_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  target_link_libraries(zul_gtest_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(zul_gtest_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>")
  zul_pch_options(zul_gtest_pch)
  zul_program_debug_options(zul_gtest_pch test)
endfunction()

# Test and benchmark programs carry line tables only (-g1), enough for a backtrace; the
# tests' own code, which drives the libraries rather than computing, is optimised at -Og
# (about a quarter cheaper to compile than -O1, with the same warnings). Together that
# takes about half off a test's compile; the libraries they test keep the build type's
# optimisation and full debug information, and benchmarks keep -O2.
function(zul_program_debug_options target kind)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    if(kind STREQUAL "test")
      target_compile_options(${target} PRIVATE -Og)
    endif()
    target_compile_options(${target} PRIVATE -g1)
  elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -g1)
  endif()
endfunction()

# The libraries below the application (see scripts/check-layering).
set(ZUL_LIBRARY_COMPONENTS platform gos mvl zidud hal svm thrift nal)

# zul_gtest(<name> SOURCES ... LIBS ... [NO_MAIN] [LABELS ...])
# One GoogleTest binary, discovered by CTest when the tests run.
function(zul_gtest name)
  cmake_parse_arguments(A "NO_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  zul_program_debug_options(${name} test)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(ZUL_GTEST_PCH)
    target_precompile_headers(${name} REUSE_FROM zul_gtest_pch)
    zul_pch_options(${name})
    # The header is a C++ one; C sources of a test program compile without it.
    foreach(source IN LISTS A_SOURCES)
      if(source MATCHES "\\.c$")
        set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endif()
  # The tests of the libraries below the application carry the label "library" and are
  # built by the target library_tests (a cross build with a cold cache stops at them).
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" component "${folder}")
  if(component IN_LIST ZUL_LIBRARY_COMPONENTS)
    list(APPEND A_LABELS library)
    add_dependencies(library_tests ${name})
  endif()
  if(NOT A_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Under user-mode emulation a test's time-out is doubled, not widened as
  # its bounds are: the slowest test takes well under a minute there (two
  # when the machine is loaded), and a hang of the emulator itself then ends
  # in ten minutes, after which check-aarch64 runs that test once more.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 2")
  else()
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${ZUL_TEST_TIME_SCALE}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# zul_unity_groups(<target> <folder> <group>...)
# Source files of one target (a library, its tests or a benchmark) that include the same heavy
# headers, compiled a few at a time: each group (file names in <folder>, separated by spaces) is
# one translation unit, so the headers are parsed and their inline code generated once per
# group rather than once per file. A grouped file keeps its file-local names in a namespace named
# after the file and has no namespace-scope using-directive outside it, so that no file of a group
# changes what another's names mean (scripts/check-grouped-sources); files in no group (new ones
# too) compile on their own. With ZUL_UNITY_GROUPS off, every file compiles on its own.
function(zul_unity_groups target folder)
  if(NOT ZUL_UNITY_GROUPS)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes a file included by the group's source for a header, and then reports types
    # (such as tests derived from a fixture) in that file's anonymous namespace; in the file's
    # own translation unit, as written, that is sound.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  # Each group's source is written here rather than by CMake's unity build, which includes the
  # files by absolute path: included by a path relative to the group's source, the group
  # compiles the same in every clone, and the compiler cache serves a second clone. The file
  # is rewritten only when its list changes, so that nothing rebuilds needlessly; the
  # compiler's dependency file rebuilds a group when one of its files changes.
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(group_folder ${binary_dir}/unity)
  set(index 0)
  foreach(group IN LISTS ARGN)
    math(EXPR index "${index} + 1")
    separate_arguments(files UNIX_COMMAND "${group}")
    list(TRANSFORM files PREPEND ${folder}/)
    set(group_source ${group_folder}/${target}_${index}.cpp)
    set(content "// Generated: files of ${target} compiled as one translation unit.\n")
    foreach(file IN LISTS files)
      file(RELATIVE_PATH included ${group_folder} ${file})
      string(APPEND content "#include \"${included}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT ${group_source} CONTENT "${content}" @ONLY)
    # The group's files stay listed in the target, compiled only through the group.
    set_source_files_properties(${files} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${group_source})
  endforeach()
endfunction()

# zul_benchmark(<name> SOURCES ... LIBS ...)
# A Google Benchmark binary; `make bench` runs every one of them. CTest runs each once
# with a minimal time (label "benchmark"), so that none stops building or running
# unnoticed; nothing is timed there, but a benchmark that reports an error fails it.
# ZUL_BENCHMARK_SHORT tells benchmarks that fix their own time, iterations or sizes
# to take the smallest (bench/ShortRun.hpp). Sanitizer builds leave the runs out.
function(zul_benchmark name)
  if(NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  zul_program_debug_options(${name} benchmark)
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
  if(ZUL_SANITIZER STREQUAL "")
    add_test(NAME benchmark.${name}
      COMMAND ${name} --benchmark_min_time=0.001 --benchmark_repetitions=1
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
    set_tests_properties(benchmark.${name} PROPERTIES
      LABELS benchmark TIMEOUT 300 ENVIRONMENT "ZUL_BENCHMARK_SHORT=1"
      FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
  endif()
endfunction()

# zul_fuzzer(<name> SOURCES ... LIBS ...)
# A libFuzzer target (built with clang when ZUL_FUZZ is on); `make fuzz` runs each briefly.
function(zul_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
endfunction()
