# Encoder filter tests: a card on the kernel-streaming stand-in whose front
# end has a recording encoder chip, video adapter and bridge, the bridge's
# streams real CDmaStreams over a fake channel (testing/encoder_rig).
tvb_library(NAME driver_core_encoder_rig
  SOURCES testing/encoder_rig.cpp
  DEPS driver_core_ks_harness
)
tvb_test(NAME driver_core_encoder_test
  SOURCES
    encoder_filter_test.cpp
    encoder_pin_test.cpp
  DEPS driver_core_encoder_rig
)
