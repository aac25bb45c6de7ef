# The transport-stream capture filter of the digital front ends.
list(APPEND TVBRIDGE_SOURCES
  digital_capture_filter.cpp
)
