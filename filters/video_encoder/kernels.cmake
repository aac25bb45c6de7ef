# Pixel kernels, processor detection and the dispatch table (video_kernels).
# Each processor form lives in its own translation unit compiled for exactly
# the instruction set it needs, so no other code picks up those instructions.
set(_vk ${CMAKE_CURRENT_SOURCE_DIR})

set(_vk_3dnow_default OFF)
if(TVB_ARCH_X86)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-m3dnow VIDEO_KERNELS_COMPILER_HAS_3DNOW)
  if(VIDEO_KERNELS_COMPILER_HAS_3DNOW)
    set(_vk_3dnow_default ON)
  endif()
endif()
option(VIDEO_KERNELS_3DNOW "Build the 3DNow! inverse DCT (without it that processor class uses the C form)"
       ${_vk_3dnow_default})

# The kernels are optimised in every build: intrinsics at -O0 run many times
# slower, which would make the debug tests (10^5 blocks per form) crawl.
list(APPEND VIDEO_KERNELS_SOURCES ${_vk}/cpu_info.cpp ${_vk}/kernels_c.cpp)
set_source_files_properties(${_vk}/kernels_c.cpp PROPERTIES COMPILE_OPTIONS "-O2")
if(TVB_ARCH_X86)
  list(APPEND VIDEO_KERNELS_SOURCES ${_vk}/kernels_mmx.cpp ${_vk}/kernels_sse2.cpp)
  set_source_files_properties(${_vk}/kernels_mmx.cpp PROPERTIES COMPILE_OPTIONS "-O2;-mmmx;-msse;-mno-sse2")
  set_source_files_properties(${_vk}/kernels_sse2.cpp PROPERTIES COMPILE_OPTIONS "-O2;-msse2")
endif()
if(TVB_ARCH_X86 AND VIDEO_KERNELS_3DNOW)
  list(APPEND VIDEO_KERNELS_SOURCES ${_vk}/kernels_3dnow.cpp)
  # Without SSE2, like the MMX forms: the class it serves (3DNow! without the
  # MMX extensions) has none.
  set_source_files_properties(${_vk}/kernels_3dnow.cpp PROPERTIES COMPILE_OPTIONS "-O2;-mmmx;-m3dnow;-mno-sse2")
else()
  list(APPEND VIDEO_KERNELS_SOURCES ${_vk}/kernels_3dnow_absent.cpp)
endif()

list(APPEND VIDEO_KERNELS_TESTS
  ${_vk}/cpu_info_test.cpp
  ${_vk}/kernel_models.cpp
  ${_vk}/idct_accuracy.cpp
  ${_vk}/block_matching_test.cpp
  ${_vk}/transform_test.cpp
  ${_vk}/prediction_test.cpp
)

# The 3DNow! form cannot run on current processors: its tests are a binary of
# their own, run under an emulated Phenom when qemu-user is installed. Without
# qemu it runs natively and skips itself, saying why, unless the host has 3DNow!.
if(TVB_ARCH_X86 AND VIDEO_KERNELS_3DNOW)
  add_executable(video_kernels_3dnow_test ${_vk}/kernels_3dnow_test.cpp ${_vk}/kernel_models.cpp
                 ${_vk}/idct_accuracy.cpp)
  target_link_libraries(video_kernels_3dnow_test PRIVATE video_kernels GTest::gtest GTest::gtest_main tvb_warnings)
  add_dependencies(unit_tests video_kernels_3dnow_test)
  find_program(VIDEO_KERNELS_QEMU qemu-x86_64)
  # Sanitizer runtimes do not start under qemu-user: those builds run the
  # binary natively, where it skips itself, and the dev build covers the form.
  set(_vk_3dnow_env)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    set(_vk_3dnow_env "VIDEO_KERNELS_3DNOW_SKIP=sanitizer build: the 3DNow! form is tested by the dev build under qemu")
  elseif(NOT VIDEO_KERNELS_QEMU)
    set(_vk_3dnow_env "VIDEO_KERNELS_3DNOW_SKIP=qemu-x86_64 not found to emulate a 3DNow! processor (make deps installs qemu-user)")
  endif()
  if(VIDEO_KERNELS_QEMU AND NOT _vk_3dnow_env AND TVB_ARCH_X86_64)
    add_test(NAME video_kernels_3dnow_test
             COMMAND ${VIDEO_KERNELS_QEMU} -cpu phenom $<TARGET_FILE:video_kernels_3dnow_test>)
  else()
    add_test(NAME video_kernels_3dnow_test COMMAND video_kernels_3dnow_test)
  endif()
  set_tests_properties(video_kernels_3dnow_test PROPERTIES LABELS unit TIMEOUT 300
                       ENVIRONMENT "${_vk_3dnow_env}" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()

# The scalar models are the yardstick of every random test: optimise them even
# in debug and sanitizer builds so that 10^5 blocks per form stay quick.
set_source_files_properties(${_vk}/kernel_models.cpp ${_vk}/idct_accuracy.cpp PROPERTIES COMPILE_OPTIONS "-O2")
# The random tests run 10^5 blocks per form; keep them quick in debug builds.
set_source_files_properties(${_vk}/block_matching_test.cpp ${_vk}/prediction_test.cpp ${_vk}/transform_test.cpp
                            PROPERTIES COMPILE_OPTIONS "-O2")

# 10^5 random blocks for each of the sixteen entries of every prediction set:
# dev build only.
tvb_test(NAME video_kernels_slow_test
         SOURCES ${_vk}/kernels_slow_test.cpp ${_vk}/kernel_models.cpp
         DEPS video_kernels LABELS slow)
set_source_files_properties(${_vk}/kernels_slow_test.cpp PROPERTIES COMPILE_OPTIONS "-O2")
