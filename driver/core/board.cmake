# Board description and bring-up. The objects the lower layers call through
# (I2C port, GPIO adapter, decoder adapters) go into the base; the device
# context, board EEPROM, bring-up, the TV-audio monitor and the decoder
# interrupt worker into the driver proper.
list(APPEND DRIVER_CORE_SOURCES
  decoder_adapters.cpp
  i2c_port.cpp
  tm_gpio_adapter.cpp
)
list(APPEND TVBRIDGE_SOURCES
  board_bringup.cpp
  board_eeprom.cpp
  capture_device.cpp
  decoder_irq_worker.cpp
  front_end_power.cpp
  tv_audio_monitor.cpp
)
