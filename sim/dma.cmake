# The DMA half of the bridge: buffer address manager, MMU, ports, the engine
# that moves their data into simulated RAM, and the content the ports capture.
target_sources(sim_bridge PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/bridge/dma_engine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/bridge/dma_sources.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/bridge/dma_units.cpp
)

tvb_test(NAME sim_dma_test
  SOURCES bridge/dma_engine_test.cpp
  DEPS sim_bridge
)
