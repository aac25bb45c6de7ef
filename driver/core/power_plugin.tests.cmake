# The power plug-in (cstatehost, built in plugin/) aggregated into the
# kernel-streaming proxy over a started card's analog capture filter: the
# graph's Run and Stop reach the driver's processor-policy override.
tvb_test(NAME driver_core_power_plugin_card_test
  SOURCES power_plugin_card_test.cpp
  DEPS driver_core_proxy_card_bed platform_ksproxy platform_com
)
add_dependencies(driver_core_power_plugin_card_test cstatehost)
target_compile_definitions(driver_core_power_plugin_card_test PRIVATE
  CSTATEHOST_PATH="$<TARGET_FILE:cstatehost>")
