# Pixel kernels, processor detection and the dispatch table (video_kernels).
# Each processor form lives in its own translation unit compiled for exactly
# the instruction set it needs, so no other code picks up those instructions.
list(APPEND VIDEO_KERNELS_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/cpu_info.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernels_c.cpp
)
list(APPEND VIDEO_KERNELS_TESTS
  ${CMAKE_CURRENT_SOURCE_DIR}/cpu_info_test.cpp
)
