# Board description and bring-up tests.

# Stand-ins of the decoder layer: the glue (device tables over the driver's
# objects) and the factories (recording tables) in separate libraries, so a
# test can pair the real glue with fake factories.
tvb_library(NAME driver_decoder_glue_fake SOURCES testing/fake_decoder_glue.cpp DEPS driver_core)
# The factories allocate through the glue's tmosalMemGet: list them before the
# glue in a link.
tvb_library(NAME driver_decoder_fake SOURCES testing/fake_decoder_factories.cpp DEPS driver_core)

# Layouts and slot orders, with the real (still empty) front-end factories.
tvb_test(NAME driver_core_board_test
  SOURCES
    board_declarations_test.cpp
  DEPS tvbridge driver_frontend platform_kernel_testing
)

# The board on the simulated card: the real bridge, the decoder and
# front-end stand-ins.
tvb_test(NAME driver_core_bringup_test
  SOURCES
    board_eeprom_test.cpp
    decoder_adapters_test.cpp
    tv_audio_monitor_test.cpp
    board_bringup_test.cpp
    i2c_port_test.cpp
    decoder_irq_worker_test.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing
)

# The same bring-up with the decoder layer's real glue beside the recording
# factories.
if(EXISTS ${PROJECT_SOURCE_DIR}/driver/decoder/CMakeLists.txt)
  tvb_test(NAME driver_core_bringup_real_glue_test
    SOURCES
      board_bringup_test.cpp
      i2c_port_test.cpp
      decoder_irq_worker_test.cpp
    DEPS
      tvbridge driver_decoder_fake driver_decoder_glue driver_frontend_fake sim_boards platform_kernel_testing
  )
endif()
