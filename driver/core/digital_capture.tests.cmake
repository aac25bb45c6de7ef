# The transport-stream capture filter: its pin over the real DMA stream on a
# fake channel, through the kernel-streaming client.
tvb_test(NAME driver_core_digital_capture_test
  SOURCES digital_capture_filter_test.cpp
  DEPS driver_core_ks_harness driver_frontend_fake
)

# End to end on the kernel-attached card: the real module 41 and its
# TDA10046, the bridge's transport-stream DMA and the card's packets.
if(EXISTS ${PROJECT_SOURCE_DIR}/driver/frontend/testing/front_end_bench.h)
  tvb_test(NAME driver_core_digital_capture_on_card_test
    SOURCES digital_capture_on_card_test.cpp
    DEPS driver_core_ks_harness driver_frontend_testing
    LABELS integration
  )
endif()

# Outside input through the filter's dispatch: the seeds and seeded changes
# of them under the unit tests, and the libFuzzer target.
set(_transport_fuzz_deps driver_core_ks_harness driver_frontend_fake)
tvb_test(NAME driver_core_digital_capture_fuzz_test
  SOURCES fuzz/transport_capture_fuzz.cpp fuzz/transport_capture_fuzz_test.cpp
  DEPS ${_transport_fuzz_deps}
)
target_compile_definitions(driver_core_digital_capture_fuzz_test PRIVATE
  TRANSPORT_FUZZ_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/transport_capture_corpus")
tvb_fuzzer(NAME transport_capture_fuzz
  SOURCES fuzz/transport_capture_fuzz_main.cpp fuzz/transport_capture_fuzz.cpp
  DEPS ${_transport_fuzz_deps}
  CORPUS fuzz/transport_capture_corpus
)

# The filter a started card publishes, through the PnP manager: the device's
# own factory wiring, the EEPROM's channel and the card's transport port.
tvb_test(NAME driver_core_digital_capture_device_test
  SOURCES digital_capture_device_test.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing
  LABELS integration
)
