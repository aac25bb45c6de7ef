# Signal sources of the simulated card: the pictures, sound and transport
# streams its stations and inputs carry, the content its DMA engine captures
# by what the card is tuned or routed to, and the routes from the chip models.
file(GLOB _source_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sources/*.cpp)
file(GLOB _source_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sources/*_test.cpp)
list(REMOVE_ITEM _source_sources ${_source_tests})
# A multiplex's program is coded with the project's own video and audio
# engines (which depend on no platform layer).
tvb_library(NAME sim_sources SOURCES ${_source_sources} DEPS sim_chips sim_rf sim_bridge video_engine audio_engine)
tvb_test(NAME sim_sources_test SOURCES ${_source_tests} DEPS sim_sources sim_bridge)
