# The encoder filters' parameter property sets: value mappings, the fixed
# capability record, the automation tables and their handlers.
list(APPEND TVBRIDGE_SOURCES
  encoder_param_sets.cpp
  encoder_param_handlers.cpp
  encoder_param_tables.cpp
)
