# The hardware MPEG encoder filters: descriptors, filter context and the
# streaming output pin.
list(APPEND TVBRIDGE_SOURCES
  encoder_descriptors.cpp
  encoder_filter.cpp
  encoder_pin.cpp
)
