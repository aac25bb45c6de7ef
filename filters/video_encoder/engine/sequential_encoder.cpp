/*
 * Runs the pipeline coder on the caller's thread. Source pictures come from a pool sized for the
 * pictures in flight; Submit hands each one to the pipeline's submission and coding steps, and
 * Finish drains what the pipeline still holds. The pipeline writes every coded picture into the
 * one buffer GetOutputBuffer lends and then calls DeliverOutput, which passes the bytes straight
 * to the sink, so they stay valid only until the next picture is coded. Failures returned by the
 * pipeline or reported through NotifyError are counted in errors_, and a call fails when that
 * count grew during it.
 */
#include "filters/video_encoder/engine/sequential_encoder.h"

#include <new>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/mpeg_encoder_exception.h"

MSourceFrameAllocator::~MSourceFrameAllocator() {
  DecommitAndFree();
}

MFrame* MSourceFrameAllocator::CreateFrame() {
  auto* frame = new (std::nothrow) MMemFrame(this);
  if (frame == nullptr) return nullptr;
  // A frame whose allocation fails is deleted here, so the pool gets either a complete frame or
  // null.
  if (MFailed(frame->Allocate(params_, true, false))) {
    delete frame;
    return nullptr;
  }
  return frame;
}

void MSourceFrameAllocator::DestroyFrame(MFrame* frame) {
  delete frame;
}

MSequentialEncoder::MSequentialEncoder(MEncoderParameters* params, Sink sink, bool reconstructEveryPicture,
                                       const MCpuInfo& cpu)
    : params_(params), sink_(std::move(sink)) {
  // Room for three bytes per coded sample plus 64 KiB of headroom; 720 x 576 gets 1,244,160 +
  // 65,536 bytes.
  buffer_.resize(static_cast<size_t>(params_->coded_width) * params_->coded_height * 3 + 65536);
  // Pictures in flight: the B pictures of a group, the anchors, the one
  // being coded and the one the caller fills.
  sources_ = std::make_unique<MSourceFrameAllocator>(params_->M + 3, params_);
  if (MFailed(sources_->Commit())) throw MMpegEncoderException("Unable to allocate pictures");
  pipeline_ = std::make_unique<MPipelineCoder>(params_, static_cast<MEncoderNotify*>(this),
                                               SubmissionKindFor(*params_), cpu, reconstructEveryPicture);
  if (MFailed(pipeline_->StartCoding())) throw MMpegEncoderException("Unable to allocate pictures");
}

MSequentialEncoder::~MSequentialEncoder() {
  pipeline_.reset();
}

MFrame* MSequentialEncoder::GetSourceFrame() {
  // Never blocks: a single-threaded caller would wait for itself.
  MFrame* picture = sources_->TryGetFrame();
  if (!picture) return nullptr;
  picture->activityTotal = 0;
  picture->hasDecodeTime = 0;
  // The picture structure flags the filter derives from the source format.
  picture->progressiveFrame = params_->progressive ? 1 : 0;
  picture->framePredFrameDct = params_->progressive ? 1 : 0;
  picture->topFieldFirst = params_->top_field_option == 2 ? 0 : 1;
  picture->repeatFirstField = 0;
  return picture;
}

int MSequentialEncoder::Submit(MFrame* picture) {
  // The count is compared rather than reset, because NotifyError can raise it during CodePicture
  // as well as through CodePicture's own result.
  const int before = errors_;
  pipeline_->PrepareSubmission(picture);
  if (MFailed(pipeline_->CodePicture(picture))) ++errors_;
  return errors_ == before ? 0 : ME_FAIL;
}

int MSequentialEncoder::Finish() {
  const int before = errors_;
  if (MFailed(pipeline_->DrainHeld())) ++errors_;
  return errors_ == before ? 0 : ME_FAIL;
}

std::uint8_t* MSequentialEncoder::GetOutputBuffer(std::int32_t* capacity) {
  *capacity = static_cast<std::int32_t>(buffer_.size());
  return buffer_.data();
}

MHResult MSequentialEncoder::DeliverOutput(MFrame* picture, std::int32_t byteCount) {
  if (sink_) sink_(picture, buffer_.data(), static_cast<size_t>(byteCount));
  return MS_OK;
}

// Errors are only counted; returning MS_OK lets the pipeline carry on.
MHResult MSequentialEncoder::NotifyError(MHResult) {
  ++errors_;
  return MS_OK;
}
