// Whole-picture candidate search: one full-sample vector per 16x16
// macroblock of an anchor picture, found cheaply before the macroblocks are
// coded. Small windows are searched on copies of the pictures decimated to
// every 8th and every 4th sample, starting from a few seed blocks; the vector
// field then grows outward from the most reliable macroblocks in best-first
// order, testing the zero vector first and refining locally at full
// resolution. In field mode each field is searched on its own, from each
// field of the reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "filters/video_encoder/kernels/kernel_table.h"

class CSetMotionVectors;

// Geometry and per-macroblock state of the search.
class macroBlock {
 public:
  int macroblockCount = 0;
  std::vector<uint8_t> reliable;  // minimum below a quarter of the window's mean SAD
  std::vector<uint8_t> final;     // vector decided
  std::vector<uint8_t> visited;   // reached by propagation
  int width = 0;
  int height = 0;
  int lineDistance = 0;  // between the lines searched
  int lines = 0;         // per searched picture (a field in field mode)
  int mbWidth = 0;
  int mbRows = 0;
  std::vector<int> sad;  // SAD of each decided vector
  int lineFactor = 1;
  int blockSize = 16;
  int blockLines = 16;
  int fieldMode = 0;  // 1: vectors per field, vertical in field lines
  CSetMotionVectors* vectorSet = nullptr;
  std::vector<uint8_t> cleared;
};

class CMEBaseClass {
 public:
  virtual ~CMEBaseClass() = default;
};

class SMMotionEstimator : public CMEBaseClass, public macroBlock {
 public:
  // `kernels` must outlive the engine.
  explicit SMMotionEstimator(const MKernelTable& kernels = GetKernels()) : kernels_(&kernels) {}

  // 1, or -1 when memory runs out. width and height are luma samples (of the
  // frame, also in field mode).
  virtual int Init(int width, int height, int meLevel, int unused, int fieldMode);
  // Decimates both pictures (the reference only when given; without one the
  // previous current picture becomes the reference) and prepares the block
  // grids of both levels (of each field in field mode).
  virtual void SetPictures(const uint8_t* current, const uint8_t* reference);
  // Searches into the set's selected vector field. In field mode it searches
  // four times, into fields 0..3 of the set: current field 0 from reference
  // field 0, 0 from 1, 1 from 0, 1 from 1; the selection is then restored.
  // Returns 1.
  virtual int Search(CSetMotionVectors& set);
  // The clean-up's out-of-picture rule for macroblock `mb` of the vector set
  // last searched: a component that moves the macroblock's origin outside
  // the picture becomes 0.
  void KeepInside(int mb);

  // Level stores: one per field parity and decimation (index 0: every 8th
  // sample, shift 3; index 1: every 4th sample, shift 2). Positions are in
  // full samples of the searched picture (field lines in field mode).
  struct Level {
    int shift = 0;
    int blocksPerRow = 0;
    int rows = 0;
    int planeStride = 0;           // of the decimated planes
    int planeLines = 0;            // of one searched picture's decimated copy
    std::vector<int16_t> x, y;     // block top-left, full samples
    std::vector<uint8_t> samples;  // 64 decimated samples of the current picture per block
    std::vector<int16_t> vx, vy;   // vector per block, full samples
    std::vector<uint8_t> visited;
    int Count() const { return blocksPerRow * rows; }
  };

 private:
  struct Entry {
    int mb;
    int sad;
    int vx, vy;
  };
  struct MacroblockResult {
    int sad;
    int meanSad;
    int vx, vy;
  };

  // One search of the current field `currentParity_` from the reference
  // field `referenceParity_` (the pictures themselves in frame mode).
  void SearchPicture(CSetMotionVectors& set);
  // The decimated copy of one field (the picture in frame mode) in a plane.
  uint8_t* PlaneOf(uint8_t* plane, const Level& level, int parity) const {
    return plane + static_cast<ptrdiff_t>(parity) * level.planeStride * level.planeLines;
  }
  const uint8_t* CurrentLines() const { return current_ + static_cast<ptrdiff_t>(currentParity_) * width; }
  const uint8_t* ReferenceLines() const {
    return reference_ + static_cast<ptrdiff_t>(referenceParity_) * width;
  }
  void PrepareLevel(Level& level, const uint8_t* plane);
  int BlockSad(const Level& level, int block, int px, int py) const;  // decimated position
  int LevelSearch(const Level& level, int block, int rx, int ry, int& vx, int& vy) const;
  int MacroblockZeroSad(int mb) const;
  MacroblockResult MacroblockSearch(int mb, int vx, int vy, int rangeX, int rangeY) const;
  void Push(const Entry& e);
  // The bucket whose front entry is the next to propagate (the lowest
  // non-empty bucket, when its front SAD is at most `threshold`), or -1.
  int FrontBelow(int threshold, Entry& e) const;
  void Propagate(int threshold);
  void SeedMacroblocks(int quarterBlock, int vx, int vy, int range);
  void Decide(int mb, int vx, int vy, int sad);

  const MKernelTable* kernels_;
  const uint8_t* current_ = nullptr;
  const uint8_t* reference_ = nullptr;
  bool haveCurrent_ = false;
  bool exhaustive_ = false;
  std::vector<uint8_t> planes_;  // current and reference, 1/8 and 1/4
  uint8_t* cur8_ = nullptr;
  uint8_t* ref8_ = nullptr;
  uint8_t* cur4_ = nullptr;
  uint8_t* ref4_ = nullptr;
  Level levels_[2][2];  // [parity][decimation]; parity 1 in field mode only
  int currentParity_ = 0;
  int referenceParity_ = 0;
  std::deque<Entry> buckets_[3];
};
