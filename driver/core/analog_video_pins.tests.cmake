# The video pins on a kernel-streaming card whose DMA streams run over a fake
# video channel, with the decoder and front-end stand-ins.
tvb_test(NAME driver_core_analog_video_pin_test
  SOURCES analog_video_pin_test.cpp
  DEPS driver_core_ks_harness driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake
    platform_kernel_testing
)
