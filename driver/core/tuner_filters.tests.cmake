# Crossbar, tuner, TV-audio and BDA tuner filters on the kernel-streaming
# stand-in, over the decoder and front-end stand-ins.
tvb_test(NAME driver_core_tuner_filters_test
  SOURCES
    crossbar_model_test.cpp
    crossbar_filter_test.cpp
    analog_tuner_filter_test.cpp
    bda_tuner_filter_test.cpp
  DEPS driver_core_ks_harness driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake
)
