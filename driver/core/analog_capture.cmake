# The analog capture filter: its tables, descriptors, filter context and
# property sets, and the restart worker it shares with the encoder filters.
list(APPEND TVBRIDGE_SOURCES
  analog_capture_descriptors.cpp
  analog_capture_filter.cpp
  analog_capture_tables.cpp
  encoder_worker.cpp
)
