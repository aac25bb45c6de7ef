# What the DMA streams of the bridge layer call on the core: the pin's
# completion sink and reference clock, and the processor's level, interrupt
# time and deferred-call flush.
list(APPEND DRIVER_CORE_SOURCES
  pin_clock.cpp
  processor.cpp
)
