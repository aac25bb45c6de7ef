# The VBI and audio capture pins and the tuner-change relay, on a card whose
# DMA streams run over fake channels (driver/core/testing/vbi_audio_pin_rig.h).
tvb_test(NAME driver_core_vbi_audio_pins_test
  SOURCES analog_vbi_audio_pins_test.cpp
  DEPS driver_core_ks_harness
)

# End to end on a simulated card: the bridge's DMA engine fills the VBI and
# audio channels (the decoder layer is the recording stand-in).
tvb_test(NAME driver_core_vbi_audio_on_card_test
  SOURCES analog_vbi_audio_on_card_test.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing
)

# Outside input into the pins (intersections, formats, buffers, tune
# records): the fuzz target's harness under the unit tests, and the target.
set(_analog_pins_fuzz_deps driver_core_ks_harness GTest::gtest)
tvb_test(NAME driver_core_analog_pins_fuzz_test
  SOURCES fuzz/analog_pins_fuzz.cpp fuzz/analog_pins_fuzz_test.cpp
  DEPS ${_analog_pins_fuzz_deps}
)
target_compile_definitions(driver_core_analog_pins_fuzz_test PRIVATE
  ANALOG_PINS_FUZZ_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fuzz")
tvb_fuzzer(NAME analog_pins_fuzz
  SOURCES fuzz/analog_pins_fuzz_target.cpp fuzz/analog_pins_fuzz.cpp
  DEPS ${_analog_pins_fuzz_deps}
  CORPUS fuzz/analog_pins_corpus
)
