/*
 * Owns the storage of the per-macroblock vector fields. CMotionVectors keeps one vector array and
 * two int arrays in its own vectors and exposes them through raw public pointers.
 * CSetMotionVectors keeps several fields back to back and points the same public pointers at the
 * selected one. Allocate always frees first, so a failed call leaves an empty object with null
 * pointers and zero size.
 */
#include "filters/video_encoder/engine/motion_vectors.h"

#include <algorithm>
#include <cstdlib>
#include <new>

int CMotionVectors::Allocate(int w, int h, int) {
  Free();
  if (w < 0 || h < 0) return 0;  // no such size: as when memory runs out
  try {
    // Sizes are multiplied in size_t, so w * h cannot overflow int.
    const auto count = static_cast<size_t>(w) * static_cast<size_t>(h);
    ownVectors_.assign(count, {0, 0});
    ownValues_.assign(count, 0);
    ownValues2_.assign(count, 0);
  } catch (const std::bad_alloc&) {
    Free();
    return 0;
  }
  // The public pointers are set only after all three arrays exist; on bad_alloc they stay null
  // from Free.
  vectors = ownVectors_.data();
  values = ownValues_.data();
  values2 = ownValues2_.data();
  width = w;
  height = h;
  return 1;
}

void CMotionVectors::Free() {
  ownVectors_ = {};
  ownValues_ = {};
  ownValues2_ = {};
  vectors = nullptr;
  values = values2 = nullptr;
  width = height = 0;
}

void CMotionVectors::Clear() {
  const auto count = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (vectors) std::fill(vectors, vectors + count, MVector16{0, 0});
  if (values) std::fill(values, values + count, 0);
  if (values2) std::fill(values2, values2 + count, 0);
}

int CSetMotionVectors::Allocate(int w, int h, int sets) {
  Free();
  if (sets <= 0 || w < 0 || h < 0) return 0;
  try {
    // All sets lie in one array, set n starting at n * w * h.
    const auto count = static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(sets);
    setVectors_.assign(count, {0, 0});
    setValues_.assign(count, 0);
  } catch (const std::bad_alloc&) {
    Free();
    return 0;
  }
  sets_ = sets;
  width = w;
  height = h;
  // Selecting before Clear matters: Clear works through the base pointers, so it zeroes set 0.
  SelectSet(0);
  Clear();
  return 1;
}

void CSetMotionVectors::Free() {
  setVectors_ = {};
  setValues_ = {};
  sets_ = 0;
  selected_ = -1;
  vectors = nullptr;
  values = values2 = nullptr;
  width = height = 0;
}

int CSetMotionVectors::SelectSet(int n) {
  if (n < 0 || n >= sets_) return -1;
  const int previous = selected_;
  const size_t offset = static_cast<size_t>(n) * static_cast<size_t>(width) * static_cast<size_t>(height);
  vectors = setVectors_.data() + offset;
  // Both int pointers share the set's one int array, so values and values2 are the same storage
  // here.
  values = values2 = setValues_.data() + offset;
  selected_ = n;
  return previous;
}

// Scans every set, not only the selected one; gives 0 and 0 when nothing is held.
void CSetMotionVectors::MaxComponents(int& maxX, int& maxY) const {
  maxX = maxY = 0;
  for (const MVector16& v : setVectors_) {
    maxX = std::max(maxX, std::abs(static_cast<int>(v.x)));
    maxY = std::max(maxY, std::abs(static_cast<int>(v.y)));
  }
}
