# The kernel-streaming framework of the driver: filter-factory makers with
# their descriptor table, interface values, the filter and pin bases and the
# shared pin dispatch routines.
list(APPEND TVBRIDGE_SOURCES
  filter_factories.cpp
  ks_framework.cpp
  provisional_descriptors.cpp
)
