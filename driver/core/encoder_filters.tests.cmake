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

# The fuzz targets' harness under the unit tests (seeds and seeded changes),
# and one libFuzzer target per encoder filter kind.
tvb_test(NAME driver_core_encoder_fuzz_test
  SOURCES fuzz/encoder_filter_fuzz.cpp fuzz/encoder_filter_fuzz_test.cpp
  DEPS driver_core_encoder_rig
)
target_compile_definitions(driver_core_encoder_fuzz_test PRIVATE
  ENCODER_FUZZ_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fuzz")
foreach(_kind ps ts aes ves)
  tvb_fuzzer(NAME encoder_${_kind}_filter_fuzz
    SOURCES fuzz/encoder_${_kind}_fuzz.cpp fuzz/encoder_filter_fuzz.cpp
    DEPS driver_core_encoder_rig
    CORPUS fuzz/encoder_${_kind}_corpus
  )
endforeach()

# The program-stream pin with the real variant-5 chip driver on its simulated
# chip, the output read back by ffprobe and ffmpeg.
if(EXISTS ${PROJECT_SOURCE_DIR}/driver/frontend/testing/encoder_bench.h)
  tvb_test(NAME driver_core_encoder_on_chip_test
    SOURCES encoder_pin_on_chip_test.cpp
    DEPS driver_core_encoder_rig driver_frontend_testing
    LABELS integration
  )
endif()

# The encoder filters on a simulated card the PnP manager starts: the output
# pins over a transport-stream port of the real bridge and its DMA engine.
tvb_test(NAME driver_core_encoder_on_card_test
  SOURCES encoder_on_card_test.cpp
  DEPS
    driver_core_encoder_rig driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing
  LABELS integration
)
