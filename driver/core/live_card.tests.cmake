# The whole driver on a live simulated card: the real decoder layer and the
# real front-end drivers on the boards' live chip models, tuned and captured
# through the kernel-streaming client. (The harness library never goes with
# the decoder and front-end stand-ins.)
tvb_library(NAME driver_live_card
  SOURCES testing/live_card.cpp
  DEPS tvbridge driver_decoder driver_decoder_glue driver_frontend sim_live_boards platform_ks platform_kernel
)

tvb_test(NAME driver_core_live_card_test
  SOURCES live_card_e2e_test.cpp
  DEPS driver_live_card platform_kernel_testing GTest::gtest
  LABELS integration
)
