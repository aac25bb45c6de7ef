# Board description and bring-up tests.
tvb_test(NAME driver_core_board_test
  SOURCES
    board_declarations_test.cpp
  DEPS tvbridge driver_frontend platform_kernel_testing
)
