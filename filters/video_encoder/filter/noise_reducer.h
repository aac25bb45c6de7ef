// CNoiseReducer: a motion-adaptive recursive temporal filter for packed
// 4:2:2 pictures. Each 8-byte group of the new picture moves the previous
// output towards it by a gain that grows with the group's difference, so
// still areas are smoothed and moving ones pass; every 30th picture the
// strength adapts to how much of the picture changed.
#pragma once

#include <cstdint>

class CNoiseReducer {
 public:
  static constexpr uint16_t kMode = 2;  // the one mode that filters
  static constexpr uint32_t kAdaptive = 1;

  // width and height in pixels; stride in bytes (at least 2 x width). The
  // rows are the picture's own, stride bytes apart: a padded row is filtered
  // to its last pixel and its padding left alone.
  CNoiseReducer(int32_t width, int32_t height, int32_t stride);

  // Bytes the work buffer must hold (stride x height).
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
  int32_t stride_;
  int64_t frameBytes_;
  int64_t pictureBytes_;  // width x height x 2: what the adaptation measures against
  uint8_t processing_ = 8;
  uint32_t frameCounter_ = 0;
  uint16_t mode_ = kMode;
  bool first_ = true;
  uint32_t measured_ = 0;
  uint32_t strength_ = 50;
  uint32_t previous_ = 0;
};
