# The analog capture filter's VBI and audio capture pins and the analog video
# input pin's tuner-change relay.
list(APPEND TVBRIDGE_SOURCES
  analog_vbi_audio_pins.cpp
)
