# The encoder parameter sets: tables, mappings and the capability record,
# then the sets through the four encoder filters' dispatch on a card whose
# encoder chip is the recording stand-in.
tvb_test(NAME driver_core_encoder_param_sets_test
  SOURCES encoder_param_sets_test.cpp
  DEPS tvbridge
)

# The tests through the dispatch need the encoder filters' descriptors to
# carry the tables; they join once the descriptors name them.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/encoder_descriptors.cpp)
set(_encoder_tables_hooked -1)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/encoder_descriptors.cpp)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/encoder_descriptors.cpp _encoder_descriptors)
  string(FIND "${_encoder_descriptors}" "kEncoderPsAutomationTable" _encoder_tables_hooked)
endif()
if(_encoder_tables_hooked GREATER -1)
  set(_encoder_param_deps driver_core_ks_harness driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake)
  tvb_test(NAME driver_core_encoder_param_handlers_test
    SOURCES encoder_param_handlers_test.cpp
    DEPS ${_encoder_param_deps}
  )

  # A parameter change while the program-stream pin runs, on the encoder
  # filters' rig (running pins over a fake DMA channel).
  tvb_test(NAME driver_core_encoder_param_restart_test
    SOURCES encoder_param_restart_test.cpp
    DEPS driver_core_encoder_rig
  )

  # The fuzz target's harness under the unit tests (seeds and seeded
  # changes), and the libFuzzer target.
  tvb_test(NAME driver_core_encoder_param_fuzz_test
    SOURCES fuzz/encoder_param_fuzz.cpp fuzz/encoder_param_fuzz_test.cpp
    DEPS ${_encoder_param_deps}
  )
  target_compile_definitions(driver_core_encoder_param_fuzz_test PRIVATE
    ENCODER_PARAM_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/encoder_param_corpus")
  tvb_fuzzer(NAME encoder_param_fuzz
    SOURCES fuzz/encoder_param_fuzz_main.cpp fuzz/encoder_param_fuzz.cpp
    DEPS ${_encoder_param_deps}
    CORPUS fuzz/encoder_param_corpus
  )
endif()
