# Device start's wiring between the layers (crossbar route and factory,
# digital factories by capability, the auxiliary chip's attach, usage from
# the tuner filters) on simulated cards through the PnP manager.
tvb_test(NAME driver_core_device_wiring_test
  SOURCES
    device_wiring_test.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing
)

# The real auxiliary chip driver through device start and stop (no front-end
# module on its board, so the real front-end library stands alone).
tvb_test(NAME driver_core_device_aux_chip_test
  SOURCES
    device_aux_chip_test.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend sim_boards
    platform_kernel_testing platform_ks_testing
)
