// Quantisers of the 8 x 8 DCT blocks.
//
// Three forms share one interface and one table layout: MQuantizerC
// (portable, exact integer division), MQuantizerMMX (64-bit SIMD with the
// integer SSE instructions) and MQuantizerSSE2 (128-bit SIMD). The SIMD
// forms divide by 16-bit reciprocals, so their quantised levels may differ
// from the C form's by one in places; the inverse quantisation of all three
// is identical and exact (the SIMD forms form 32-bit products of the level
// and w x q, which holds for weights up to 255 and scales up to 112). The MMX form leaves the processor's MMX
// state set; callers clear it (ClearMmxState) before floating-point arithmetic.
//
// Blocks are 64 signed 16-bit coefficients in raster order, 16-byte aligned,
// worked on in place. chroma = 0 selects the luma tables, 1 the chroma ones;
// quantiserScale is 1..112. Arguments are trusted.
#pragma once

#include <cstdint>

#include "filters/video_encoder/engine/encoder_parameters.h"

class MQuantizer {
 public:
  // Owners delete quantisers through this interface.
  virtual ~MQuantizer() = default;

  // Builds the matrices and reciprocal tables from the parameters.
  virtual void PrepareTables() = 0;
  // Returns 1.
  virtual int QuantizeIntra(std::int16_t* block, int quantiserScale, int chroma) = 0;
  // Returns the sum of the level magnitudes: non-zero exactly when a level is.
  virtual int QuantizeNonIntra(std::int16_t* block, int quantiserScale, int chroma) = 0;
  virtual void DequantizeIntra(std::int16_t* block, int quantiserScale, int chroma) = 0;
  virtual void DequantizeNonIntra(std::int16_t* block, int quantiserScale, int chroma) = 0;
  // Sum of |coefficient| x reciprocal weight over the block (the DC of intra
  // blocks excluded), with 32-bit wrap-around. For DCT coefficients
  // (|x| <= 2048) and weights of 8 and above it cannot wrap.
  virtual std::int32_t WeightedEnergy(const std::int16_t* block, int chroma, int nonIntra) = 0;
};

// Table pointer indices.
enum MQuantizerTable {
  kIntraMatrixLuma = 0,
  kIntraMatrixChroma = 1,
  kNonIntraMatrixLuma = 2,
  kNonIntraMatrixChroma = 3,
  kIntraReciprocalLuma = 4,
  kIntraReciprocalChroma = 5,
  kNonIntraReciprocalLuma = 6,
  kNonIntraReciprocalChroma = 7,
};

class MQuantizerC : public MQuantizer {
 public:
  explicit MQuantizerC(const MEncoderParameters* params);

  void PrepareTables() override;
  int QuantizeIntra(std::int16_t* block, int quantiserScale, int chroma) override;
  int QuantizeNonIntra(std::int16_t* block, int quantiserScale, int chroma) override;
  void DequantizeIntra(std::int16_t* block, int quantiserScale, int chroma) override;
  void DequantizeNonIntra(std::int16_t* block, int quantiserScale, int chroma) override;
  std::int32_t WeightedEnergy(const std::int16_t* block, int chroma, int nonIntra) override;

  // Largest quantised magnitude: 2047 after construction; the stream sets
  // 255 for MPEG-1 and 2047 for MPEG-2.
  void SetLevelClip(int clip) { levelClip_ = clip; }
  int LevelClip() const { return levelClip_; }

  // A matrix is 64 weights (raster order); a reciprocal table holds, for each
  // row r, eight reciprocals R = 65536 / w (16 bits) and then eight halves
  // H = w / 2, so row r starts at element 16 r.
  const std::int16_t* Table(MQuantizerTable index) const { return tables_[index]; }

 protected:
  const MEncoderParameters* params_;
  int levelClip_ = 2047;

 private:
  // 1536 bytes: reciprocals intra luma, non-intra luma, intra chroma,
  // non-intra chroma (128 elements each), then the matrices intra luma,
  // intra chroma, non-intra luma, non-intra chroma (64 each).
  alignas(16) std::int16_t tableArea_[768] = {};

 protected:
  std::int16_t* tables_[8];
};

#if TVB_ARCH_X86

class MQuantizerMMX : public MQuantizerC {
 public:
  explicit MQuantizerMMX(const MEncoderParameters* params);

  int QuantizeIntra(std::int16_t* block, int quantiserScale, int chroma) override;
  int QuantizeNonIntra(std::int16_t* block, int quantiserScale, int chroma) override;
  void DequantizeIntra(std::int16_t* block, int quantiserScale, int chroma) override;
  void DequantizeNonIntra(std::int16_t* block, int quantiserScale, int chroma) override;
  std::int32_t WeightedEnergy(const std::int16_t* block, int chroma, int nonIntra) override;

  // Scale reciprocals: entry q = (q / 2 + 32768) / q in both 16-bit halves
  // (entry 0 = 0), so a high-half product by it divides by 2 q.
  const std::uint32_t* ScaleTable() const { return scaleTable_; }

 protected:
  alignas(16) std::uint32_t scaleTable_[128];
};

class MQuantizerSSE2 : public MQuantizerMMX {
 public:
  using MQuantizerMMX::MQuantizerMMX;

  int QuantizeIntra(std::int16_t* block, int quantiserScale, int chroma) override;
  int QuantizeNonIntra(std::int16_t* block, int quantiserScale, int chroma) override;
  void DequantizeIntra(std::int16_t* block, int quantiserScale, int chroma) override;
  void DequantizeNonIntra(std::int16_t* block, int quantiserScale, int chroma) override;
  std::int32_t WeightedEnergy(const std::int16_t* block, int chroma, int nonIntra) override;
};

#endif

// The form for a processor feature word (MCpuInfo::flags): SSE2 when
// CpuFlagSse2 is set, else MMX when CpuFlagMmxExt is set, else C. Tables are
// not prepared yet. Null when memory is exhausted.
MQuantizerC* CreateQuantizer(const MEncoderParameters* params, std::uint32_t cpuFlags);
