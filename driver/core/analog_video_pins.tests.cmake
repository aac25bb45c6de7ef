# The video pins on a kernel-streaming card whose DMA streams run over a fake
# video channel, with the decoder and front-end stand-ins.
tvb_test(NAME driver_core_analog_video_pin_test
  SOURCES analog_video_pin_test.cpp
  DEPS driver_core_ks_harness driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake
    platform_kernel_testing
)

# The capture pin on a simulated card: the driver through the PnP manager,
# the card's DMA engine on video channel 0.
tvb_test(NAME driver_core_analog_video_on_card_test
  SOURCES analog_video_on_card_test.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing
  LABELS integration
)

# Outside input into the capture pin: the fuzz target's harness under the
# unit tests (seeds and seeded changes), and the libFuzzer target.
set(_video_fuzz_deps driver_core_ks_harness driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake)
tvb_test(NAME driver_core_video_pin_fuzz_test
  SOURCES fuzz/video_pin_fuzz.cpp fuzz/video_pin_fuzz_test.cpp
  DEPS ${_video_fuzz_deps}
)
target_compile_definitions(driver_core_video_pin_fuzz_test PRIVATE
  VIDEO_PIN_FUZZ_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/video_pin_corpus")
tvb_fuzzer(NAME video_pin_fuzz
  SOURCES fuzz/video_pin_fuzz_target.cpp fuzz/video_pin_fuzz.cpp
  DEPS ${_video_fuzz_deps}
  CORPUS fuzz/video_pin_corpus
)
