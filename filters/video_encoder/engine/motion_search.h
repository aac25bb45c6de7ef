// The refinement search of the motion estimators: rings of radius 2 around
// the start (following the winning direction for up to three rounds), the
// ring of radius 1, then optionally the ring of half samples, each point
// compared by SAD and taken only when strictly better.
#pragma once

#include <cstdint>

#include "filters/video_encoder/kernels/kernel_table.h"

namespace motion_search {

// A 16-wide block of `rows` lines of `source` against `reference` (both with
// line distance `stride`); positions in half samples within [minX, maxX] x
// [minY, maxY].
struct SearchContext {
  const MKernelTable* kernels;
  const uint8_t* reference;
  const uint8_t* source;
  int stride;
  int rows;
  int minX, maxX, minY, maxY;
  int bestX, bestY;  // full samples until the half-sample step
  int bestSad;

  int SadAt(int hx, int hy) const;
  bool Inside(int hx, int hy) const { return hx >= minX && hx <= maxX && hy >= minY && hy <= maxY; }
  // Tries a full-sample point; true when it became the best.
  bool TryFull(int x, int y);
};

// The fresh form measures the start itself; the continued form keeps the
// best it is given. Leaves the result in half samples.
void RefineSearch(SearchContext& c, bool fresh, bool halfSample);

}  // namespace motion_search
