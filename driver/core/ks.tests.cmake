# The kernel-streaming framework on the kernel-streaming stand-in, with a
# card context of its own (driver/core/testing/ks_card_harness).
tvb_library(NAME driver_core_ks_harness
  SOURCES testing/ks_card_harness.cpp
  DEPS tvbridge platform_ks_testing
)
tvb_test(NAME driver_core_ks_test
  SOURCES
    filter_factories_test.cpp
    ks_framework_test.cpp
  DEPS driver_core_ks_harness
)

# Page tables over the DMA page pool.
tvb_test(NAME driver_core_ks_page_table_test
  SOURCES ks_page_table_test.cpp
  DEPS tvbridge platform_kernel_testing
)
