# The card leaving the bus while its capture pins stream: the driver through
# the PnP manager on a simulated card, the pins through the kernel-streaming
# client.
tvb_test(NAME driver_core_surprise_removal_test
  SOURCES surprise_removal_on_card_test.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing
  LABELS integration card
)

# The same on a live card: the real decoder layer and front ends on the
# board's chip models (never linked with the stand-ins).
tvb_test(NAME driver_core_surprise_removal_live_test
  SOURCES surprise_removal_live_test.cpp
  DEPS driver_live_card platform_kernel_testing GTest::gtest
  LABELS integration card
)
