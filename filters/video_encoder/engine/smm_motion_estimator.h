// Whole-picture candidate search: one full-sample vector per 16x16
// macroblock of an anchor picture, found cheaply before the macroblocks are
// coded. Small windows are searched on copies of the pictures decimated to
// every 8th and every 4th sample, starting from a few seed blocks; the vector
// field then grows outward from the most reliable macroblocks in best-first
// order, testing the zero vector first and refining locally at full
// resolution.
#pragma once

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
  int lineDistance = 0;
  int lines = 0;
  int mbWidth = 0;
  int mbRows = 0;
  std::vector<int> sad;  // SAD of each decided vector
  int lineFactor = 1;
  int blockSize = 16;
  int blockLines = 16;
  int fieldMode = 0;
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

  // 1, or -1 when memory runs out. width and height are luma samples.
  virtual int Init(int width, int height, int meLevel, int unused, int fieldMode);
  // Decimates both pictures (the reference only when given; without one the
  // previous current picture becomes the reference) and prepares the block
  // grids of both levels.
  virtual void SetPictures(const uint8_t* current, const uint8_t* reference);
  // Searches into the set's selected vector field. Returns 1.
  virtual int Search(CSetMotionVectors& set);
  // The clean-up's out-of-picture rule for macroblock `mb` of the vector set
  // last searched: a component that moves the macroblock's origin outside
  // the picture becomes 0.
  void KeepInside(int mb);

  // Level stores: one per decimation (index 0: every 8th sample, shift 3;
  // index 1: every 4th sample, shift 2).
  struct Level {
    int shift = 0;
    int blocksPerRow = 0;
    int rows = 0;
    int planeStride = 0;  // of the decimated planes
    int planeLines = 0;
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

  void PrepareLevel(Level& level, const uint8_t* plane);
  int BlockSad(const Level& level, int block, int px, int py) const;  // decimated position
  int LevelSearch(const Level& level, int block, int rx, int ry, int& vx, int& vy) const;
  int MacroblockZeroSad(int mb) const;
  MacroblockResult MacroblockSearch(int mb, int vx, int vy, int range) const;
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
  Level levels_[2];
  std::deque<Entry> buckets_[3];
};
