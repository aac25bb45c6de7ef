// CNoiseReducer: a motion-adaptive recursive temporal filter for packed
// 4:2:2 pictures. Each 8-byte group of the new picture moves the previous
// output towards it by a gain that grows with the group's difference, so
// still areas are smoothed and moving ones pass; every 30th picture the
// strength adapts to how much of the picture changed.
//
// The picture's rows are 2 x width bytes, one after another (a YUY2 source
// with padded rows has its last rows left as they came). A row is filtered
// in 16-byte pairs of groups, and the bytes after its last pair (widths
// that are not a multiple of 8) in groups of their own, so every byte the
// filter hands back is this picture's: a byte the pass never reached would
// keep the first picture's value, the work buffer being copied back whole.
#pragma once

#include <cstdint>

class CNoiseReducer {
 public:
  static constexpr uint16_t kMode = 2;  // the one mode that filters
  static constexpr uint32_t kAdaptive = 1;

  // width and height in pixels.
  CNoiseReducer(int32_t width, int32_t height);

  // Bytes of a picture, which the work buffer holds and Process hands back
  // (2 x width x height).
  int64_t FrameBytes() const { return frameBytes_; }
  // Filters `input` against the previous output held in `work` (which
  // receives the new output). The first picture passes unchanged.
  void Process(const uint8_t* input, uint8_t* work, uint16_t mode, uint32_t strength1, uint32_t strength2,
               uint32_t flags);

  uint32_t Strength() const { return strength_; }
  uint32_t MeasuredCount() const { return measured_; }
  // One filter pass with strength s (exposed for tests).
  void FilterPass(const uint8_t* input, uint8_t* work);
  // One row's pass over `pairs` 16-byte pairs of groups with gain factor k;
  // answers the groups whose gain is odd. The reference form, and the SSE2
  // form the pass takes where the processor has it (the same bytes: a
  // recording spends a quarter of its time here).
  static uint32_t FilterRowReference(const uint8_t* u, uint8_t* v, int32_t pairs, uint32_t k);
  static uint32_t FilterRowSse2(const uint8_t* u, uint8_t* v, int32_t pairs, uint32_t k);
  static bool HasSse2Row();
  // The `bytes` (under 16) after a row's last pair: groups of at most 8
  // bytes, each filtered as a whole group with the same differences would
  // be (its SAD scaled to 8 bytes); they add nothing to the measured count,
  // which counts the pairs' groups.
  static void FilterRowTail(const uint8_t* u, uint8_t* v, int32_t bytes, uint32_t k);
  // More than 2 of the nine probe blocks have a mean luma of 100 or more.
  bool IsBright(const uint8_t* input) const;
  // The adaptation step after a pass that measured m.
  void Adapt(const uint8_t* input, uint8_t* work);
  void SetStrengthForTest(uint32_t s) { strength_ = s; }
  void SetPreviousCountForTest(uint32_t e) { previous_ = e; }
  void SetMeasuredForTest(uint32_t m) { measured_ = m; }

 private:
  int32_t width_;
  int32_t height_;
  int64_t frameBytes_;
  uint8_t processing_ = 8;
  uint32_t frameCounter_ = 0;
  uint16_t mode_ = kMode;
  bool first_ = true;
  uint32_t measured_ = 0;
  uint32_t strength_ = 50;
  uint32_t previous_ = 0;
};
