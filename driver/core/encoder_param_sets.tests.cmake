# The encoder parameter sets: mappings and the capability record.
tvb_test(NAME driver_core_encoder_param_sets_test
  SOURCES encoder_param_sets_test.cpp
  DEPS tvbridge
)
