# Analog capture filter tests: its tables, and the filter on simulated cards
# through the kernel-streaming client as an administrator and a plain user.
tvb_test(NAME driver_core_analog_capture_test
  SOURCES
    analog_capture_tables_test.cpp
    analog_capture_filter_test.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing
)

# The restart worker on the framework's test pins.
tvb_test(NAME driver_core_encoder_worker_test
  SOURCES encoder_worker_test.cpp
  DEPS driver_core_ks_harness driver_decoder_fake driver_decoder_glue_fake
)

# Outside input into the filter's property and event sets, as administrator
# and plain user.
tvb_fuzzer(NAME analog_capture_fuzz
  SOURCES fuzz/analog_capture_fuzz.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing GTest::gtest
  CORPUS fuzz/analog_capture_corpus
)
