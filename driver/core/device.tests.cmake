# Device object tests: the driver on simulated cards through the PnP manager,
# board bring-up against the recording decoder and front-end stand-ins.
tvb_test(NAME driver_core_device_test
  SOURCES
    device_object_test.cpp
    device_power_test.cpp
    device_lifecycle_test.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing
)

# Five cards through hours of virtual time.
tvb_test(NAME driver_core_device_soak_test
  SOURCES
    device_soak_test.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing
  LABELS slow
  TIMEOUT 900
)
