# The analog crossbar with its model, the analog TV tuner and TV audio
# filters, and the BDA tuner filters.
list(APPEND TVBRIDGE_SOURCES
  analog_tuner_filter.cpp
  crossbar_filter.cpp
  crossbar_model.cpp
  bda_tuner_filter.cpp
  tuner_common.cpp
  tv_audio_filter.cpp
)
