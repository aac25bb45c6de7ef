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

# The fuzz targets' harness under the unit tests (seeds and seeded changes),
# and one libFuzzer target per filter kind.
set(_tuner_fuzz_deps driver_core_ks_harness driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake)
tvb_test(NAME driver_core_tuner_filters_fuzz_test
  SOURCES fuzz/tuner_filter_fuzz.cpp fuzz/tuner_filter_fuzz_test.cpp
  DEPS ${_tuner_fuzz_deps}
)
target_compile_definitions(driver_core_tuner_filters_fuzz_test PRIVATE
  TUNER_FUZZ_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fuzz")
foreach(_kind crossbar analog_tuner tv_audio bda_tuner)
  tvb_fuzzer(NAME ${_kind}_filter_fuzz
    SOURCES fuzz/${_kind}_fuzz.cpp fuzz/tuner_filter_fuzz.cpp
    DEPS ${_tuner_fuzz_deps}
    CORPUS fuzz/${_kind}_corpus
  )
endforeach()

# With the real module 41 on the kernel-attached card.
if(EXISTS ${PROJECT_SOURCE_DIR}/driver/frontend/testing/front_end_bench.h)
  tvb_test(NAME driver_core_tuner_filters_on_card_test
    SOURCES tuner_filters_on_card_test.cpp
    DEPS driver_core_ks_harness driver_frontend_testing
    LABELS integration
  )
endif()

# The crossbar and the register update over the real decoder layer on the
# kernel-attached card.
if(EXISTS ${PROJECT_SOURCE_DIR}/driver/decoder/testing/video_on_card.h)
  tvb_test(NAME driver_core_crossbar_on_decoder_test
    SOURCES crossbar_on_decoder_test.cpp
    DEPS driver_core_ks_harness driver_decoder_testing driver_frontend_fake
    LABELS integration
  )
endif()
