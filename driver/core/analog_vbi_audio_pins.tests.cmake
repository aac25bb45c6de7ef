# The VBI and audio capture pins and the tuner-change relay, on a card whose
# DMA streams run over fake channels (driver/core/testing/vbi_audio_pin_rig.h).
tvb_test(NAME driver_core_vbi_audio_pins_test
  SOURCES analog_vbi_audio_pins_test.cpp
  DEPS driver_core_ks_harness
)
