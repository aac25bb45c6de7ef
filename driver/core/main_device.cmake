# The " Main Device" filter with its device-access sets and GPIO events, and
# the remote-control key path.
list(APPEND TVBRIDGE_SOURCES
  main_device_filter.cpp
  remote_control.cpp
)
