# The " Main Device" filter and the remote-key path on simulated cards,
# through the kernel-streaming client as an administrator and as a plain
# user.
tvb_test(NAME driver_core_main_device_test
  SOURCES
    main_device_filter_test.cpp
    remote_control_test.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing
)

# Outside input into the filter's dispatch, as administrator and plain user.
tvb_fuzzer(NAME main_device_fuzz
  SOURCES fuzz/main_device_fuzz.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing GTest::gtest
  CORPUS fuzz/main_device_corpus
)

# The key path over the real decoder layer on the simulated decoder.
tvb_test(NAME driver_core_remote_key_on_card_test
  SOURCES remote_key_on_card_test.cpp
  DEPS driver_decoder_testing tvbridge
)
