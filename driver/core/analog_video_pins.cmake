# The analog capture filter's video pins: the YUY2 capture pin (standard and
# HD filters) and the video port pin toward the hardware encoder.
list(APPEND TVBRIDGE_SOURCES
  analog_video_pin.cpp
)
