# Helpers that keep each folder's CMakeLists.txt to a few lines.
#
#   tvb_library(NAME driver_core SOURCES a.cpp b.cpp DEPS platform_kernel)
#   tvb_test(NAME driver_core_test SOURCES a_test.cpp DEPS driver_core LABELS unit)
#   tvb_benchmark(NAME kernels_bench SOURCES kernels_bench.cpp DEPS video_engine)
#
# Includes are rooted at the repository top: #include "driver/os/status.h".

# The processor architecture, decided once here. Code tests TVB_ARCH_X86 (any
# x86, 32 or 64 bits) or TVB_ARCH_X86_64; CMake files test the variables.
set(TVB_ARCH_X86 OFF)
set(TVB_ARCH_X86_64 OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  set(TVB_ARCH_X86 ON)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(TVB_ARCH_X86_64 ON)
  endif()
endif()
add_compile_definitions(TVB_ARCH_X86=$<BOOL:${TVB_ARCH_X86}> TVB_ARCH_X86_64=$<BOOL:${TVB_ARCH_X86_64}>)

add_library(tvb_warnings INTERFACE)

# mold links the test programs in a fraction of the time ld takes (each links
# the same large static libraries); any linker does when it is missing.
find_program(TVB_MOLD mold)
if(TVB_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# `unit_tests` builds exactly the programs of the unit-labelled tests and of
# the card-labelled ones (whole-card end-to-end tests in virtual time, seconds
# each): what the sanitizer phase of `make test` runs, and nothing more.
add_custom_target(unit_tests)
target_compile_options(tvb_warnings INTERFACE -Wall -Wextra -Werror)
# GCC 12 at -O2 misreads std::vector's range inserts and copies into a
# vector of a few bytes as accesses past its end (the warnings point into the
# library's own inlined memmove; any small table built with insert trips
# them; std::string's operator+ likewise at -O1 in a GCC ThreadSanitizer
# build). Unoptimised builds never run that analysis and the Clang builds
# check bounds at run time, so only the optimised GCC 12 builds are spared
# the false verdicts.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(false_bounds_verdicts -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
  if(CMAKE_CXX_FLAGS MATCHES "(^| )-O[1-3s]")
    target_compile_options(tvb_warnings INTERFACE ${false_bounds_verdicts})
  else()
    target_compile_options(tvb_warnings INTERFACE "$<$<NOT:$<CONFIG:Debug>>:${false_bounds_verdicts}>")
  endif()
endif()

# A test program's own sources are glue around the code under test and cost
# most of the build: in the optimised and the sanitizer builds they are
# compiled unoptimised (about half the time of -O2, and a sixth less than
# -Og, for a few per cent more test time; line tables keep backtraces and
# sanitizer reports exact). The code under test, rigs and fakes included,
# keeps its build's flags; Debug builds are left as they are, but for the
# sanitizer presets' test sources (Debug with -O1 for the code under test).
# In the fuzz preset's build the test sources also go without libFuzzer's
# coverage hooks (a quarter of their compile time): no fuzz target links them.
set(TVB_TEST_SOURCE_FLAGS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TVB_TEST_SOURCE_FLAGS "$<$<NOT:$<CONFIG:Debug>>:-O0;-g1>")
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(TVB_TEST_SOURCE_FLAGS "$<$<NOT:$<CONFIG:Debug>>:-O0;-gline-tables-only>")
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(TVB_TEST_SOURCE_FLAGS -O0 -gline-tables-only)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*fuzzer-no-link")
    list(APPEND TVB_TEST_SOURCE_FLAGS -fno-sanitize=fuzzer-no-link)
  endif()
endif()

function(tvb_library)
  cmake_parse_arguments(ARG "INTERFACE" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_INTERFACE OR NOT ARG_SOURCES)
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE tvb_warnings ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY TVB_LIBRARY_TARGETS ${ARG_NAME})
endfunction()

# The Clang builds (release and the sanitizer presets) spend a fifth of a
# library file's compile parsing the standard headers again: the most used
# ones are precompiled once and every library compiled with the plain flags
# reuses them. Called once all folders are added, since a folder may give its
# library flags of its own after tvb_library; a library or file with flags of
# its own parses as before (a precompiled header is only taken with the flags
# it was made with).
# GCC gains nothing (loading its precompiled header costs what it saves), and
# the presets that compile test sources one by one (dev) keep every file
# compiling from its own includes, so a missing include still shows there.
function(tvb_share_library_pch)
  if(NOT TVB_UNITY_TESTS OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  add_library(tvb_library_pch STATIC EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/library_pch.cpp)
  target_link_libraries(tvb_library_pch PRIVATE tvb_warnings)
  target_precompile_headers(tvb_library_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <functional> <map> <memory> <mutex> <optional> <set> <string> <thread>
    <vector>)
  get_property(libraries GLOBAL PROPERTY TVB_LIBRARY_TARGETS)
  foreach(library IN LISTS libraries)
    _tvb_plain_flags(${library} plain)
    if(NOT plain)
      continue()
    endif()
    target_precompile_headers(${library} REUSE_FROM tvb_library_pch)
    get_target_property(sources ${library} SOURCES)
    foreach(source IN LISTS sources)
      foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS)
        get_source_file_property(value ${source} TARGET_DIRECTORY ${library} ${property})
        if(value)
          set_source_files_properties(${source} TARGET_DIRECTORY ${library} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# The batched builds (TVB_UNITY_TESTS) compile libraries in batches of eight
# too: a library file spends about half its compile parsing the standard and
# shared headers, and GCC's precompiled headers cost what they save. Called
# once all folders are added, since a library's sources may come from several
# folders. ALONE lists files (paths from the source root) whose file-local
# names clash with a neighbour's, or that must stay out of a batch's object so
# a program linking the library without them does not pull them in.
function(tvb_batch_libraries)
  cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
  if(NOT TVB_UNITY_TESTS)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY TVB_LIBRARY_TARGETS)
  foreach(library IN LISTS libraries)
    set_target_properties(${library} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    get_target_property(directory ${library} SOURCE_DIR)
    get_target_property(sources ${library} SOURCES)
    foreach(source IN LISTS sources)
      get_filename_component(absolute ${source} ABSOLUTE BASE_DIR ${directory})
      file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${absolute})
      if(path IN_LIST ARG_ALONE)
        set_source_files_properties(${absolute} TARGET_DIRECTORY ${library} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# Sets `out` true when `target` compiles with exactly the flags every library
# gets: no options or definitions of its own, none passed on by what it links
# (tvb_warnings aside, which the owner of the shared header links too).
function(_tvb_plain_flags target out)
  set(${out} TRUE PARENT_SCOPE)
  foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS)
    get_target_property(value ${target} ${property})
    if(value)
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(pending ${target})
  set(seen tvb_warnings)
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(links ${current} LINK_LIBRARIES)
    get_target_property(interface_links ${current} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface_links)
      if(NOT TARGET ${link} OR link IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${link})
      foreach(property INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS)
        get_target_property(value ${link} ${property})
        if(value)
          set(${out} FALSE PARENT_SCOPE)
          return()
        endif()
      endforeach()
      list(APPEND pending ${link})
    endforeach()
  endwhile()
endfunction()

# Test programs' sources are mostly the same headers (GoogleTest's above all)
# parsed again for every file, and the same templates instantiated again, so
# the optimised and sanitizer builds compile each program's as one batch (a
# unity build: a tenth to a sixth less than batches of eight, most of it code
# generation); the dev preset keeps one object per file for quick
# edit-and-build. A test file whose file-local names clash
# with a neighbour's is listed under ALONE and compiled by itself.
option(TVB_UNITY_TESTS "Compile test programs' and libraries' sources in batches" OFF)

# LABELS defaults to unit. TIMEOUT is per test case, in seconds. ALONE: see
# above.
function(tvb_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;ALONE" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main tvb_warnings)
  target_compile_options(${ARG_NAME} PRIVATE ${TVB_TEST_SOURCE_FLAGS})
  if(TVB_UNITY_TESTS)
    # GoogleTest's and GoogleMock's headers are the biggest part of every
    # batch's parse: they are precompiled once, with the test sources' flags,
    # and every test program reuses them. The owner is a program of its own
    # because a program's code is position-independent in another way than a
    # library's, and a precompiled header is only taken with the same flags.
    if(NOT TARGET tvb_test_pch)
      add_executable(tvb_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
      target_link_libraries(tvb_test_pch PRIVATE GTest::gtest GTest::gmock tvb_warnings)
      target_compile_options(tvb_test_pch PRIVATE ${TVB_TEST_SOURCE_FLAGS})
      target_precompile_headers(tvb_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${ARG_NAME} REUSE_FROM tvb_test_pch)
    set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    if(ARG_ALONE)
      set_source_files_properties(${ARG_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY TVB_TEST_TARGETS ${ARG_NAME})
  set_property(TARGET ${ARG_NAME} PROPERTY TVB_LABELS "${ARG_LABELS}")
  set_property(TARGET ${ARG_NAME} PROPERTY TVB_TIMEOUT "${ARG_TIMEOUT}")
  if("unit" IN_LIST ARG_LABELS OR "card" IN_LIST ARG_LABELS)
    add_dependencies(unit_tests ${ARG_NAME})
  endif()
  # The discovery script splits every ';' of a property value (two labels
  # became LABELS plus a bogus property, and TIMEOUT was lost), so a second
  # label is set by a script ctest reads after the discovered tests.
  list(GET ARG_LABELS 0 first_label)
  # Parameter values stay out of test names: they can print as raw bytes
  # (pointers included), which makes names long and different on every build.
  # Listed when ctest runs, not after every link: `make test` runs the
  # programs whole and never needs the list.
  gtest_discover_tests(${ARG_NAME}
    NO_PRETTY_VALUES NO_PRETTY_TYPES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${first_label} TIMEOUT ${ARG_TIMEOUT})
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_labels.cmake")
    file(WRITE "${labels_script}"
         "if(${ARG_NAME}_TESTS)\n  set_tests_properties(\${${ARG_NAME}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
endfunction()

# libFuzzer targets, built only by the `fuzz` preset (Clang, TVB_FUZZ=ON):
#
#   tvb_fuzzer(NAME ks_request_fuzz SOURCES fuzz.cpp DEPS lib CORPUS corpus_dir)
#
# Each becomes a ctest labelled `fuzz` that runs the target for
# TVB_FUZZ_SECONDS (default 20) from its seed corpus (a folder of inputs, or
# none) with a scratch copy, so `make test` runs every target bounded; run one
# longer by hand with `<build>/fuzz-bin/<name> -max_total_time=3600 <corpus>`.
# HELD "<reason>" builds the target but makes its ctest a skip naming the
# reason (a known fault under repair), so the bounded run stays meaningful.
option(TVB_FUZZ "Build the libFuzzer targets (the fuzz preset sets it)" OFF)
set(TVB_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs under ctest")
add_custom_target(fuzzers)
function(tvb_fuzzer)
  cmake_parse_arguments(ARG "" "NAME;CORPUS;HELD" "SOURCES;DEPS" ${ARGN})
  if(NOT TVB_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz-bin)
  add_dependencies(fuzzers ${ARG_NAME})
  set(corpus "")
  if(ARG_CORPUS)
    get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  # Each run is also written to build/<preset>/fuzz-runs/, a test folder of
  # the fuzz runs alone: ctest there does not list the tests of every test
  # program first (under the sanitizers that alone took half a minute).
  if(ARG_HELD)
    set(command sh -c "echo '${ARG_NAME}: Skipped'; echo 'held: ${ARG_HELD}'; exit 77")
    add_test(NAME ${ARG_NAME} COMMAND ${command})
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77)
    set(properties "LABELS fuzz SKIP_RETURN_CODE 77")
  else()
    set(command ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${ARG_NAME}> -DCORPUS=${corpus}
                -DSECONDS=${TVB_FUZZ_SECONDS} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.work
                -P ${PROJECT_SOURCE_DIR}/cmake/RunFuzzer.cmake)
    add_test(NAME ${ARG_NAME} COMMAND ${command})
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
    set(properties "LABELS fuzz TIMEOUT 600")
  endif()
  set(line "add_test(${ARG_NAME}")
  foreach(word IN LISTS command)
    string(APPEND line " [==[${word}]==]")
  endforeach()
  set_property(GLOBAL APPEND_STRING PROPERTY TVB_FUZZ_RUNS
               "${line})\nset_tests_properties(${ARG_NAME} PROPERTIES ${properties})\n")
endfunction()

# A harness several fuzz targets share (each target only picks what it
# drives), compiled once for all of them rather than once per target:
#   tvb_fuzz_harness(NAME tuner_fuzz_harness SOURCES fuzz/harness.cpp DEPS ...)
#   tvb_fuzzer(NAME ... SOURCES fuzz/target.cpp DEPS tuner_fuzz_harness)
function(tvb_fuzz_harness)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT TVB_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  add_library(${ARG_NAME} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE tvb_warnings)
endfunction()

function(tvb_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark tvb_warnings)
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench-bin)
endfunction()

# True when `target` links the kernel stand-in, directly or through a
# library: its tests may run on the simulated machine and take
# TVB_KERNEL_SEED.
function(_tvb_links_kernel target out)
  set(seen)
  set(queue ${target})
  set(found FALSE)
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL "platform_kernel")
      set(found TRUE)
      break()
    endif()
    get_target_property(type ${t} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND links ${iface})
    endif()
    foreach(l IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(NOT l MATCHES "^\\$<")
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Writes the lists `make test` runs from:
#   <build>/test-programs.txt         one line per test program:
#                                     "<labels,comma-separated> <seconds> <path>",
#                                     the seconds a whole run may take
#   <build>/kernel-test-programs.txt  the unit, integration and card programs
#                                     that link the simulated machine
# and gives each program on the simulated machine the schedule log (which of
# its tests the seed decides).
function(tvb_write_test_lists)
  get_property(tests GLOBAL PROPERTY TVB_TEST_TARGETS)
  set(programs "")
  set(kernel_programs "")
  foreach(t IN LISTS tests)
    get_target_property(labels ${t} TVB_LABELS)
    get_target_property(timeout ${t} TVB_TIMEOUT)
    # A program runs its tests one after another: give it the time of a
    # few of its slowest, and never less than a long quarter of an hour.
    math(EXPR seconds "${timeout} * 3")
    if(seconds LESS 1200)
      set(seconds 1200)
    endif()
    string(REPLACE ";" "," label_text "${labels}")
    string(APPEND programs "${label_text} ${seconds} $<TARGET_FILE:${t}>\n")
    _tvb_links_kernel(${t} kernel)
    if(kernel)
      target_link_libraries(${t} PRIVATE platform_kernel_schedule_log)
      if(NOT "slow" IN_LIST labels)
        string(APPEND kernel_programs "$<TARGET_FILE:${t}>\n")
      endif()
    endif()
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/test-programs.txt CONTENT "${programs}")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/kernel-test-programs.txt CONTENT "${kernel_programs}")
  get_property(fuzz_runs GLOBAL PROPERTY TVB_FUZZ_RUNS)
  if(fuzz_runs)
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-runs/CTestTestfile.cmake CONTENT "${fuzz_runs}")
  endif()
endfunction()
