// A thread-free driver of the coding engine: source pictures in display
// order go through the pipeline's own submission and coding steps
// (pipeline.h) on the caller's thread, into a buffer of its own, so the
// engine can be exercised and measured without the filter's threads and
// queues.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "filters/video_encoder/engine/encoder_parameters.h"
#include "filters/video_encoder/engine/frame_allocator.h"
#include "filters/video_encoder/engine/pipeline_coder.h"
#include "filters/video_encoder/kernels/cpu_info.h"

class MFrame;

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

class MSequentialEncoder : private MEncoderNotify {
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
  // Submits the picture (takes over its reference) and codes what can be
  // coded, as the pipeline's submission and coding steps do. Returns 0, or a
  // negative result when a picture failed.
  int Submit(MFrame* picture);
  // Codes every picture still held and appends the sequence end.
  int Finish();

  const MEncoderParameters& Params() const { return *params_; }
  // Failures seen while coding (buffer overflow, exceptions).
  int ErrorCount() const { return errors_; }

 private:
  std::uint8_t* GetOutputBuffer(std::int32_t* capacity) override;
  MHResult DeliverOutput(MFrame* picture, std::int32_t byteCount) override;
  MHResult NotifyError(MHResult error) override;

  MEncoderParameters* params_;
  Sink sink_;
  std::vector<uint8_t> buffer_;
  int errors_ = 0;
  // Declared before the pipeline: the pipeline hands its pictures back when
  // it goes.
  std::unique_ptr<MSourceFrameAllocator> sources_;
  std::unique_ptr<MPipelineCoder> pipeline_;
};
