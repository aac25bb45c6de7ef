// A single-threaded driver of the coding engine: takes source pictures in
// display order, decides their types (N pictures per group, an anchor every
// M), reorders B pictures behind the anchor that follows them, runs motion
// estimation and rate control and codes each picture with its headers. It
// follows the worker steps of the encoding pipeline without its thread,
// queues and output-buffer protocol, so the engine can be exercised and
// measured on its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "filters/video_encoder/engine/bit_writer.h"
#include "filters/video_encoder/engine/encoder_parameters.h"
#include "filters/video_encoder/engine/frame_allocator.h"
#include "filters/video_encoder/kernels/cpu_info.h"

class CSceneChangeDetector;
class MFrame;
class MMemFrame;
class MMpegStream;
class MMotionEstimator;
class MRateControl;

// Pool of source pictures with macroblock records.
class MSourceFrameAllocator : public MFrameAllocator {
 public:
  MSourceFrameAllocator(std::int32_t targetCount, const MEncoderParameters* params)
      : MFrameAllocator(targetCount), params_(params) {}
  ~MSourceFrameAllocator() override;
  MFrame* CreateFrame() override;
  void DestroyFrame(MFrame* frame) override;

 private:
  const MEncoderParameters* params_;
};

class MSequentialEncoder {
 public:
  // Called once per coded picture in coding order with its coded bytes;
  // `picture` is null for the sequence end. picture->reconstruction holds the
  // encoder's decoded version; pictures nothing predicts from (B pictures, I
  // pictures when N is 1, P pictures when N is 2 and M 1) have one only with
  // reconstructEveryPicture.
  using Sink = std::function<void(const MFrame* picture, const uint8_t* data, size_t size)>;

  // params must be validated and outlive the encoder, as must cpu: the
  // processor description whose kernels and quantiser the engine runs (the
  // process's own, or one built by MCpuInfo over an injected profile).
  // Throws MMpegEncoderException when the engine cannot be built.
  MSequentialEncoder(MEncoderParameters* params, Sink sink, bool reconstructEveryPicture = false,
                     const MCpuInfo& cpu = GetCpuInfo());
  ~MSequentialEncoder();
  MSequentialEncoder(const MSequentialEncoder&) = delete;
  MSequentialEncoder& operator=(const MSequentialEncoder&) = delete;

  // A free source picture (planes Y, U, V at the coded size) or null when
  // every picture is in use.
  MFrame* GetSourceFrame();
  // Queues the picture for coding (takes over its reference) and codes what
  // can be coded. Returns 0, or a negative result when a picture failed.
  // Like the pipeline's submission step it numbers the picture and, by the
  // variant the parameters select, gives it a refresh row (low delay) or
  // marks it skipped (reduced picture rate).
  int Submit(MFrame* picture);
  // Codes every picture still held and appends the sequence end.
  int Finish();

  const MEncoderParameters& Params() const { return *params_; }
  // Failures seen while coding (buffer overflow, exceptions).
  int ErrorCount() const { return errors_; }

 private:
  void PrepareSubmitted(MFrame* picture);
  void EncodeNextFrame(MFrame* picture);
  // Codes the waiting B pictures (display order) with the newest anchor as
  // their backward reference; empties `waiting`.
  void CodeBehindNewestAnchor(std::deque<MFrame*>& waiting);
  void EncodeQueued();
  void EncodeOne(MFrame* picture);
  void ReleasePicture(MFrame* picture);
  static void SetReference(MFrame*& slot, MFrame* reference);

  MEncoderParameters* params_;
  Sink sink_;
  bool reconstructAll_;
  MBitWriter writer_;
  std::unique_ptr<MMotionEstimator> estimator_;
  std::unique_ptr<CSceneChangeDetector> sceneDetector_;
  std::unique_ptr<MRateControl> rateControl_;
  std::unique_ptr<MMpegStream> stream_;
  std::unique_ptr<MSourceFrameAllocator> sources_;
  std::unique_ptr<MMemFrameAllocator> reconstructions_;
  MMemFrame* reconstruction_[3] = {};
  MFrame* anchors_[2] = {};
  int slot_ = 0;
  // Submission side: countdowns (the end-of-stream drain reads the GOP one),
  // the next refresh row (low delay) and the pictures kept (reduced rate).
  int32_t submitGopCountdown_ = 0;
  int32_t submitAnchorCountdown_ = 0;
  int32_t refreshRow_ = 0;
  int64_t keptCount_ = 0;
  // Worker side: the countdowns that decide picture types.
  int64_t gopCountdown_ = 0;
  int64_t anchorCountdown_ = 0;
  int bParity_ = 0;
  uint32_t temporalCounter_ = 0;
  uint64_t pictureCounter_ = 0;
  int64_t pendingDecodeTime_ = 0;
  bool hasPendingDecodeTime_ = false;
  int64_t bitsPerMacroblock_[3] = {};
  std::deque<MFrame*> bQueue_;
  std::deque<MFrame*> codingQueue_;
  std::vector<uint8_t> buffer_;
  int errors_ = 0;
};
