# The kernel-streaming proxy over a simulated card's filters: the card and
# driver on the kernel side (testing/proxy_card_bed.cpp), the proxy and the
# test on the graph side, meeting at the proxy's seam.
tvb_library(NAME driver_core_proxy_card_bed
  SOURCES testing/proxy_card_bed.cpp
  DEPS
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing platform_ksproxy_link GTest::gtest
)

tvb_test(NAME driver_core_ksproxy_card_test
  SOURCES ksproxy_card_test.cpp
  DEPS driver_core_proxy_card_bed platform_ksproxy
)

tvb_test(NAME driver_core_ksproxy_tv_card_test
  SOURCES ksproxy_tv_card_test.cpp
  DEPS driver_core_proxy_card_bed platform_ksproxy
)
add_dependencies(driver_core_ksproxy_tv_card_test cstatehost)
target_compile_definitions(driver_core_ksproxy_tv_card_test PRIVATE CSTATEHOST_PATH="$<TARGET_FILE:cstatehost>")

tvb_test(NAME driver_core_ksproxy_stream_card_test
  SOURCES ksproxy_stream_card_test.cpp
  DEPS driver_core_proxy_card_bed platform_ksproxy platform_dshow_testing
)

# On a live card: the real decoder layer and front ends (never with the
# stand-ins above).
tvb_library(NAME driver_core_proxy_live_bed
  SOURCES testing/proxy_live_bed.cpp
  DEPS driver_live_card platform_ksproxy_link
)

tvb_test(NAME driver_core_ksproxy_live_card_test
  SOURCES ksproxy_live_card_test.cpp
  DEPS driver_core_proxy_live_bed platform_ksproxy platform_dshow_testing sim_sources
  LABELS integration
)
