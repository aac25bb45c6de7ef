# Engine core: parameters, frames and pools, quantisers, standard tables.
list(APPEND VIDEO_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/encoder_parameters.cpp
)
list(APPEND VIDEO_ENGINE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/encoder_parameters_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mpeg_tables_test.cpp
)
