// Per-macroblock decision record: written by the motion estimator, completed
// by the picture coder, read by rate control. One per macroblock, raster
// order, in the picture's macroblock array (40 bytes each).
#pragma once

#include <cstdint>

// MMacroblockInfo::flags
inline constexpr uint16_t MbIntra = 0x0001;
inline constexpr uint16_t MbPattern = 0x0002;
inline constexpr uint16_t MbBackward = 0x0004;
inline constexpr uint16_t MbForward = 0x0008;
inline constexpr uint16_t MbQuant = 0x0010;
inline constexpr uint16_t MbMotionTypeMask = 0x0300;
inline constexpr uint16_t MbFieldPrediction = 0x0100;  // motion type 1
inline constexpr uint16_t MbFramePrediction = 0x0200;  // motion type 2
inline constexpr uint16_t MbFieldDct = 0x1000;

struct MMacroblockInfo {
  uint16_t flags;
  int16_t quantScale;  // 1..112
  int16_t cbp;         // block 0 in the most significant of the block-count bits
  uint8_t skipped;
  uint8_t unused;
  // Vectors in half samples relative to the macroblock. Field vectors keep
  // their vertical component in frame units (twice the field value).
  int16_t fwdVec[2];
  int16_t bwdVec[2];
  int16_t fwdVec2[2];  // bottom prediction field (field prediction only)
  int16_t bwdVec2[2];
  uint8_t fwdSel;  // motion_vertical_field_select: 0 top, 1 bottom
  uint8_t bwdSel;
  uint8_t fwdSel2;
  uint8_t bwdSel2;
  int16_t dualPrime[2];  // not produced
  int32_t activity;
  int32_t bestError;
};
static_assert(sizeof(MMacroblockInfo) == 40);

inline int MotionType(const MMacroblockInfo& mb) {
  return (mb.flags & MbMotionTypeMask) >> 8;
}
