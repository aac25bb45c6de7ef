// Variable-length coding of the macroblock layer: address increments, motion
// codes and the run/level coding of 8x8 blocks (ISO/IEC 13818-2 7.2, 7.4 and
// 7.6.3; ISO/IEC 11172-2 2.4.3.7 for the MPEG-1 forms).
#pragma once

#include <cstdint>

#include "filters/video_encoder/engine/bit_writer.h"

// macroblock_address_increment, with one macroblock_escape per 33 beyond 33.
void PutAddressIncrement(MBitWriter& writer, int increment);

// One motion vector component: `delta` (vector minus predictor, half samples
// or field lines, already within the f_code's range) with f_code 1..9.
void PutMotionDelta(MBitWriter& writer, int delta, int fcode);

// Brings vector - predictor into the range [-16 << r, (16 << r) - 1]
// (r = fcode - 1) by sign-extending its low 4 + fcode bits.
int ReduceMotionDelta(int delta, int fcode);

// The non-linear (q_scale_type 1) quantiser_scale_code of a scale 1..112,
// and the scale a code 1..31 stands for.
int NonLinearScaleCode(int scale);
int NonLinearScale(int code);

struct MBlockCodingMode {
  bool mpeg1 = false;
  bool alternateScan = true;
  bool intraVlcOne = false;  // intra_vlc_format 1 (B-15) for intra AC
};

// Intra block: DC difference against `dcPredictor` (updated) with the size
// table of `component` (0 luma, 1 Cb, 2 Cr), then AC from scan position 1.
// `block` holds the quantised levels in raster order.
void PutIntraBlock(MBitWriter& writer, const int16_t* block, int& dcPredictor, int component,
                   const MBlockCodingMode& mode);

// Non-intra block: all 64 levels from scan position 0 (at least one non-zero).
void PutNonIntraBlock(MBitWriter& writer, const int16_t* block, const MBlockCodingMode& mode);
