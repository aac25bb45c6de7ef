# The analog capture filter's video, VBI and audio pins together on a
# simulated card (the decoder layer is the recording stand-in): capture in
# order at the card's rates, and the decoder's restart while they run.
tvb_test(NAME driver_core_analog_capture_on_card_test
  SOURCES analog_capture_on_card_test.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing
  LABELS integration
)

# The same pins with the real decoder layer and front ends on a live card
# (driver/core/testing/live_card.h): the decoder chip's window and output
# enables follow the pins, and a field-rate change restarts them.
tvb_test(NAME driver_core_analog_capture_live_test
  SOURCES analog_capture_live_test.cpp
  DEPS driver_live_card platform_kernel_testing GTest::gtest
  LABELS integration
)
