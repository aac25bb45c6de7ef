// Per-macroblock vector fields of the whole-picture motion search.
#pragma once

#include <cstdint>
#include <vector>

struct MVector16 {
  int16_t x;
  int16_t y;
};

// One vector field: a vector per macroblock (full samples, relative to the
// macroblock) and two int arrays of the same size.
class CMotionVectors {
 public:
  CMotionVectors() = default;
  virtual ~CMotionVectors() = default;
  CMotionVectors(const CMotionVectors&) = delete;
  CMotionVectors& operator=(const CMotionVectors&) = delete;

  // 1 on success, 0 when memory runs out. The third argument is ignored.
  virtual int Allocate(int width, int height, int unused);
  virtual void Free();
  void Clear();

  MVector16* vectors = nullptr;
  int* values = nullptr;
  int* values2 = nullptr;
  int width = 0;   // macroblocks
  int height = 0;  // macroblocks

 private:
  std::vector<MVector16> ownVectors_;
  std::vector<int> ownValues_;
  std::vector<int> ownValues2_;
};

// Several vector fields; the base's arrays point at the selected one.
class CSetMotionVectors : public CMotionVectors {
 public:
  // Frees, then holds `sets` fields of width x height; 0 for sets <= 0 or
  // when memory runs out. Selects set 0 and clears it.
  int Allocate(int width, int height, int sets) override;
  void Free() override;
  // The previous selection, or -1 when n is out of range or nothing is held.
  int SelectSet(int n);
  // Largest |x| and |y| over all sets.
  void MaxComponents(int& maxX, int& maxY) const;
  int SetCount() const { return sets_; }

 private:
  std::vector<MVector16> setVectors_;
  std::vector<int> setValues_;
  int sets_ = 0;
  int selected_ = -1;
};
