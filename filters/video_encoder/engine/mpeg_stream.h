// Picture coding: the slice and macroblock layers of an MPEG-2 (ISO/IEC
// 13818-2) or MPEG-1 (ISO/IEC 11172-2) picture, and the reconstruction later
// pictures predict from. Pictures are always coded as frame pictures.
//
// For every macroblock the coder asks the motion estimator for a decision,
// forms the prediction, transforms, asks rate control for the quantiser
// scale, quantises, decides whether the macroblock can be skipped, writes it
// and reconstructs it. Everything runs on the pipeline's worker thread.
#pragma once

#include <cstdint>
#include <memory>

#include "filters/video_encoder/engine/generic_stream.h"
#include "filters/video_encoder/engine/macroblock_info.h"
#include "filters/video_encoder/engine/motion_estimator.h"

class MFrame;
class MQuantizer;
class MRateControl;
class MPredictionFrameAllocator;
class MPredictionFrame;

// 8x8 block operations; `stride` is the picture's line distance.
void LoadBlock8x8(int16_t* block, const uint8_t* source, int stride);
void SubtractBlock8x8(int16_t* block, const uint8_t* source, const uint8_t* prediction, int stride);
void StoreBlock8x8(uint8_t* destination, const int16_t* block, int stride);
void AddBlock8x8(uint8_t* destination, const uint8_t* prediction, const int16_t* block, int stride);
void CopyBlock8x8(uint8_t* destination, const uint8_t* source, int stride);
// The plain forms the above equal (on x86-64 those run on SSE2).
void LoadBlock8x8Plain(int16_t* block, const uint8_t* source, int stride);
void SubtractBlock8x8Plain(int16_t* block, const uint8_t* source, const uint8_t* prediction, int stride);
void StoreBlock8x8Plain(uint8_t* destination, const int16_t* block, int stride);
void AddBlock8x8Plain(uint8_t* destination, const uint8_t* prediction, const int16_t* block, int stride);

// Field (MbFieldDct) or frame (0) DCT for a 16x16 macroblock: intra on the
// source, inter on source minus prediction (both with the same stride).
uint16_t DecideFieldDctIntra(const uint8_t* source, int stride);
uint16_t DecideFieldDctInter(const uint8_t* source, const uint8_t* prediction, int stride);

// Inverse quantisation of ISO/IEC 11172-2 (each non-zero value made odd,
// saturated to -2048..2047, no mismatch control) for MPEG-1 reconstruction.
// `scale` is the engine's (linear) quantiser scale, twice quantizer_scale.
void DequantizeIntraMpeg1(int16_t* block, int scale, const uint16_t* matrix);
void DequantizeNonIntraMpeg1(int16_t* block, int scale, const uint16_t* matrix);

class MMpegStream : public MGenericStream {
 public:
  // Throws MMpegEncoderException when the quantiser or the prediction pool
  // cannot be had. The kernels and the quantiser are those of `cpu`'s
  // processor class (the process's own unless a caller injects another
  // profile); cpu must outlive the stream.
  MMpegStream(MBitWriter* writer, MRateControl* rateControl, const MEncoderParameters* params,
              MMotionEstimator* estimator, const MCpuInfo& cpu = GetCpuInfo());
  ~MMpegStream() override;

  // Codes the slices of `picture` and aligns the bit writer. Returns 0, or
  // ME_FAIL when the output buffer overflowed (the picture is incomplete).
  virtual int EncodePicture(MFrame& picture);

  // The quantiser implementation for the process's processor class.
  static MQuantizer* CreateQuantizer(const MEncoderParameters* params);

 private:
  struct SliceState;

  void EncodeSlice(int row);
  void EncodeSkippedSlice(int row);
  void EncodeRefreshSlice(int row);
  void PutSliceStartCode(int row);
  void PutSliceHeader(int row, SliceState& slice);
  void EncodeIntraMacroblock(int m, SliceState& slice, bool needsActivity);
  void EncodeNonIntraMacroblock(int m, int column, SliceState& slice, bool needsActivity,
                                MPredictionFrame& strip);
  void ConformDecision(MMacroblockInfo& mb, int m) const;
  void FormPrediction(const MMacroblockInfo& mb, int m, MPredictionFrame& strip) const;
  void PutMotionVectors(const MMacroblockInfo& mb, int direction, SliceState& slice);
  // The scale rate control asked for, brought to one the slice syntax can
  // carry under the picture's q_scale_type, and its quantiser_scale_code.
  int CodableScale(int scale, int& code) const;

  // Block geometry: first sample and line distance of block b of macroblock m.
  struct BlockRef {
    uint8_t* data;
    int stride;
  };
  BlockRef BlockAddress(MFrame& frame, int m, int b, bool fieldDct) const;
  // The strip holds one macroblock's prediction at its top-left corner.
  BlockRef StripAddress(MPredictionFrame& strip, int b, bool fieldDct) const;

  PredictFn Predictor(int entry) const;

  const MKernelTable* kernels_;
  MPredictionFrameAllocator* predictionAllocator_ = nullptr;
  MMotionEstimator* estimator_;
  MFrame* picture_ = nullptr;
  int alternateScan_ = 1;
  int intraVlcFormat_ = 0;
  int chromaFormat_;
  int blockCount_;
  MQuantizer* quantizer_ = nullptr;
  MRateControl* rateControl_;
  alignas(16) int16_t blocks_[12][64];
};
