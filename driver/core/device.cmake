# The device object: driver entry, the streaming device's Plug and Play and
# power dispatch, hardware bring-up and teardown, and the card's key ring.
list(APPEND TVBRIDGE_SOURCES
  device_globals.cpp
  device_object.cpp
  hardware.cpp
  remote_key_ring.cpp
)
