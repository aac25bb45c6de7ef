tvb_test(NAME driver_core_dma_test
  SOURCES pin_clock_test.cpp
  DEPS driver_core platform_kernel_testing
)
