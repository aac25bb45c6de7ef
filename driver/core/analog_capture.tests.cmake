# Analog capture filter tests.
tvb_test(NAME driver_core_analog_capture_test
  SOURCES
    analog_capture_tables_test.cpp
  DEPS tvbridge platform_kernel_testing
)
