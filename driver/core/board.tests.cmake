# Board description and bring-up tests.

# Stand-ins of the decoder layer: the glue (device tables over the driver's
# objects) and the factories (recording tables) in separate libraries, so a
# test can pair the real glue with fake factories.
tvb_library(NAME driver_decoder_glue_fake SOURCES testing/fake_decoder_glue.cpp DEPS driver_core)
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
  DEPS
    tvbridge driver_decoder_glue_fake driver_decoder_fake driver_frontend_fake sim_boards
    platform_kernel_testing
)
