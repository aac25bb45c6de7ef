# The analog capture filter: its tables, filter context and property sets,
# and its video, VBI, audio and video-port pins.
list(APPEND TVBRIDGE_SOURCES
  analog_capture_tables.cpp
)
