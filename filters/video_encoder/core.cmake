# Engine core: parameters, frames and pools, quantisers, standard tables.
list(APPEND VIDEO_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/encoder_parameters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_allocator.cpp
)
list(APPEND VIDEO_ENGINE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/encoder_parameters_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mpeg_tables_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_sync_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_allocator_test.cpp
)
