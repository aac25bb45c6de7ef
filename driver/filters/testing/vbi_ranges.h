// The driver-wide VBI range lists as the driver image holds them at load. A
// template switch in one test (every analog capture filter's creation makes
// one) reaches every later test of the same process; fixtures that read the
// lists put them back first.
#pragma once

#include "driver/filters/analog_capture_descriptors.h"
#include "driver/filters/analog_capture_tables.h"

inline void RestoreDriverWideVbiRanges() {
  for (bool mce : {true, false}) {
    for (int i = 0; i < 3; ++i) {
      DriverWideVbiRanges(mce)[i] = const_cast<PKSDATARANGE>(&VbiRangeSet(mce)[i].DataRange);
    }
  }
}
