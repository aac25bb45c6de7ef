// Engine pictures.
//
// MFrame is a reference-counted picture record: planes, per-macroblock
// records, timing, the per-picture coding decisions and the links to the
// pictures it predicts from. Pictures live in pools (MFrameAllocator,
// frame_allocator.h), which create them when committed and take them back
// when their reference count returns to zero; nothing is allocated per
// picture.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "filters/video_encoder/engine/encoder_parameters.h"
#include "filters/video_encoder/engine/engine_result.h"
#include "filters/video_encoder/engine/macroblock_info.h"

class MFrameAllocator;

// Picture memory: one 16-byte aligned block per picture.
inline constexpr std::align_val_t kPlaneAlignment{16};
struct MPictureBlockDelete {
  void operator()(std::uint8_t* block) const { ::operator delete[](block, kPlaneAlignment); }
};
using MPictureBlock = std::unique_ptr<std::uint8_t[], MPictureBlockDelete>;

// Picture types.
inline constexpr std::int32_t kPictureI = 1;
inline constexpr std::int32_t kPictureP = 2;
inline constexpr std::int32_t kPictureB = 3;

// Largest vector component (pixels, exclusive) each f_code 1..8 covers.
inline constexpr std::uint32_t kFCodeLimit[9] = {0, 8, 16, 32, 64, 128, 256, 512, 1024};

class MFrame {
 public:
  explicit MFrame(MFrameAllocator* owner) : owner(owner) {}
  virtual ~MFrame() = default;
  MFrame(const MFrame&) = delete;
  MFrame& operator=(const MFrame&) = delete;

  // Atomic increment; returns the new count.
  virtual std::int32_t AddRef();
  // Drops one reference; the last one hands the picture back to its owner.
  // Returns 0.
  virtual std::int32_t Release();

  // Picks, per component (forward x, y, backward x, y), the smallest f_code
  // whose range covers the value and stores it with its range; a value no
  // f_code covers leaves that component as it was. With mpeg1 = 1 all four
  // f_codes become the largest found (MPEG-1 has one f_code per direction).
  void SetFCodes(std::uint32_t forwardX, std::uint32_t forwardY, std::uint32_t backwardX,
                 std::uint32_t backwardY, std::uint32_t mpeg1);

  // Pool bookkeeping (the owner's free list; 1 while handed out).
  MFrame* freeLink = nullptr;
  std::atomic<std::int32_t> referenceCount{0};
  MFrameAllocator* const owner;

  // Timing, 100 ns units.
  std::int64_t startTime = 0;
  std::int32_t hasTime = 0;
  std::int64_t decodeTime = 0;  // set for an anchor coded ahead of B pictures
  std::int32_t hasDecodeTime = 0;

  // Planes (16-byte aligned) and per-macroblock records (raster order).
  std::int32_t width = 0;   // luma line length (coded_width)
  std::int32_t height = 0;  // luma lines (coded_height; 16 for a prediction strip)
  std::uint8_t* planeY = nullptr;
  std::uint8_t* planeU = nullptr;  // Cb
  std::uint8_t* planeV = nullptr;  // Cr
  MMacroblockInfo* macroblocks = nullptr;

  // Where the coder writes this picture's decoded version (null for B
  // pictures), and the pictures this one predicts from.
  MFrame* reconstruction = nullptr;
  MFrame* forwardReference = nullptr;
  MFrame* backwardReference = nullptr;

  std::int64_t activityTotal = 0;  // summed macroblock activity

  // Coding decisions.
  std::int32_t pictureType = kPictureI;
  std::int32_t skipFlag = 0;     // 1: every remaining slice is coded as skipped
  std::int32_t refreshRow = -1;  // macroblock row coded intra (low delay); -1 none
  std::uint32_t repeatCount = 0;
  std::uint32_t temporalReference = 0;
  std::uint64_t pictureNumber = 0;
  std::uint32_t vbvDelay = 0;
  std::uint32_t pictureStructure = 3;
  std::uint32_t topFieldFirst = 1;
  std::uint32_t framePredFrameDct = 0;
  std::uint32_t qScaleType = 1;
  std::uint32_t intraVlcFormat = 0;
  std::uint32_t alternateScan = 1;
  std::uint32_t repeatFirstField = 0;
  std::uint32_t progressiveFrame = 0;
  MotionSearchSet motion{};        // f_codes and ranges of this picture
  std::uint32_t bParity = 0;       // 1 or 2, alternating over successive B pictures
  std::uint32_t reservedLast = 0;  // cleared when the last reference goes
};

// Second face of a full picture: the motion estimator's subsampled luma
// planes. Each returns 1 and the plane when present, else 0.
class MMotionEstimatorSubsampledFrame {
 public:
  virtual int GetHalfPlane(std::uint8_t** plane) = 0;
  virtual int GetQuarterPlane(std::uint8_t** plane) = 0;

 protected:
  ~MMotionEstimatorSubsampledFrame() = default;
};

// A full picture in memory the picture owns (the pipeline's reconstructions).
class MMemFrame : public MFrame, public MMotionEstimatorSubsampledFrame {
 public:
  using MFrame::MFrame;

  // Bytes one picture takes: luma + 2 x chroma, plus the records and the
  // half- and quarter-resolution luma planes when asked for, plus 16 for
  // alignment. Reads the derived sizes, so the parameters must be validated.
  static std::size_t BlockSize(const MEncoderParameters& params, bool withRecords, bool withSubsampled);

  // ME_UNEXPECTED when memory is already held, ME_OUTOFMEMORY when it cannot
  // be had. Planes in order Y, U, V, half, quarter, then the records.
  MHResult Allocate(const MEncoderParameters* params, bool withRecords, bool withSubsampled);

  int GetHalfPlane(std::uint8_t** plane) override;
  int GetQuarterPlane(std::uint8_t** plane) override;

  std::uint8_t* halfPlane = nullptr;     // width/2 x height/2
  std::uint8_t* quarterPlane = nullptr;  // width/4 x height/4

 private:
  MPictureBlock block_;
};

// A 16-line strip for motion-compensated prediction (one per slice in
// flight).
class MPredictionFrame : public MFrame {
 public:
  using MFrame::MFrame;

  static std::size_t BlockSize(const MEncoderParameters& params);

  // Y at the aligned start, U after 16 luma lines, V after 16 chroma lines.
  MHResult Allocate(const MEncoderParameters* params);

 private:
  MPictureBlock block_;
};
