# Board description and bring-up. The board EEPROM's decoded description and
# the objects the lower layers call through (I2C port, GPIO adapter, decoder
# adapters) go into the base; the device context, bring-up and the decoder
# interrupt worker into the driver proper.
list(APPEND DRIVER_CORE_SOURCES
)
list(APPEND TVBRIDGE_SOURCES
  capture_device.cpp
  front_end_power.cpp
)
