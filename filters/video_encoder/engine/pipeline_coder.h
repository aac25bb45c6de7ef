// The encoding pipeline's coding side: everything between a submitted source
// picture and its coded bytes, without threads.
//
// MPipelineCoder decides each picture's type (N pictures per group, an anchor
// every M), reorders B pictures behind the anchor that follows them in
// display order, runs motion estimation and rate control, and codes every
// picture into an output buffer it borrows through MEncoderNotify. The
// threaded pipelines of the filter (a worker thread fed by a queue) and the
// thread-free sequential driver (sequential_encoder.h) both run these steps;
// neither has a copy of its own.
//
// Two sides, which may run on two threads as long as each side's calls are
// serialised and the sides meet only through a queue and commands:
//  - submission (PrepareSubmission): numbering, the submission countdowns,
//    the low-delay refresh rows, the scene detector and the reduced-rate
//    marks;
//  - coding (every other operation): picture types, references, coding and
//    delivery, and every MEncoderNotify call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "filters/video_encoder/engine/bit_writer.h"
#include "filters/video_encoder/engine/encoder_parameters.h"
#include "filters/video_encoder/engine/engine_result.h"
#include "filters/video_encoder/engine/frame_allocator.h"
#include "filters/video_encoder/kernels/cpu_info.h"

class CSceneChangeDetector;
class MFrame;
class MMemFrame;
class MMpegStream;
class MMotionEstimator;
class MRateControl;

// What the pipeline asks of its owner, always from the coding side and one
// picture at a time.
class MEncoderNotify {
 public:
  // An empty output buffer and its size in bytes, or null when none can be
  // had. The owner keeps it for the pipeline until the matching DeliverOutput.
  virtual std::uint8_t* GetOutputBuffer(std::int32_t* capacity) = 0;
  // The buffer of the last GetOutputBuffer now holds byteCount bytes of
  // `picture`; picture is null for the buffer holding only the sequence end.
  virtual MHResult DeliverOutput(MFrame* picture, std::int32_t byteCount) = 0;
  // A failure while coding; coding goes on with the next picture.
  virtual MHResult NotifyError(MHResult error) = 0;

 protected:
  ~MEncoderNotify() = default;
};

// How submitted pictures are prepared, chosen from the parameters as the
// filter chooses its pipeline class.
enum class MSubmissionKind {
  kPlain,        // scene detection (when enabled) restarts the submission countdowns
  kLowDelay,     // every P picture codes one macroblock row intra, in turn
  kReducedRate,  // pictures between the slots of low_frame_rate are coded as skipped
};
MSubmissionKind SubmissionKindFor(const MEncoderParameters& params);

// A bounded ring of picture pointers of one thread (the B and coding queues).
class MFrameRing {
 public:
  explicit MFrameRing(std::int32_t capacity) : slots_(static_cast<size_t>(capacity)) {}
  bool Empty() const { return count_ == 0; }
  std::int32_t Count() const { return count_; }
  std::int32_t Capacity() const { return static_cast<std::int32_t>(slots_.size()); }
  // False (nothing stored) when full.
  bool Push(MFrame* picture);
  // Null when empty.
  MFrame* Pop();

 private:
  std::vector<MFrame*> slots_;
  std::int32_t read_ = 0;
  std::int32_t count_ = 0;
};

class MPipelineCoder {
 public:
  // params must be validated and outlive the pipeline; the pipeline reads it
  // and writes its two picture counters. Throws MMpegEncoderException when
  // the engine cannot be built (rate-control mode without a rate control,
  // memory). With reconstructEveryPicture, pictures nothing predicts from get
  // a reconstruction too (tests compare it with a decoder's output).
  MPipelineCoder(MEncoderParameters* params, MEncoderNotify* notify, MSubmissionKind kind,
                 const MCpuInfo& cpu = GetCpuInfo(), bool reconstructEveryPicture = false);
  virtual ~MPipelineCoder();
  MPipelineCoder(const MPipelineCoder&) = delete;
  MPipelineCoder& operator=(const MPipelineCoder&) = delete;

  // Input pictures the owner's pool must hold: the B pictures of a group,
  // both anchors and the pictures on their way.
  std::int32_t GetInputPoolSize() const { return 2 * params_->M; }
  MSubmissionKind Kind() const { return kind_; }
  const MEncoderParameters& Params() const { return *params_; }

  // ---- Submission side ---------------------------------------------------
  // Numbers the picture, clears what the coding side decides and runs the
  // submission step of the pipeline's kind.
  void PrepareSubmission(MFrame* picture);
  // A flush: the next picture submitted starts the countdowns and the
  // reduced-rate slots afresh.
  void ResetSubmission();

  // ---- Coding side ---------------------------------------------------------
  // Clears the counters, commits the reconstruction pool and takes the
  // reconstruction pictures, initialises rate control. ME_OUTOFMEMORY when
  // the pool cannot be committed (nothing is held then).
  MHResult StartCoding();
  // Drops every picture still held and gives the reconstructions back.
  void StopCoding();
  // The coding step of one submitted picture (which it takes over): its
  // type, its references, and the coding of every picture that can now be
  // coded.
  MHResult CodePicture(MFrame* picture);
  // End of stream: codes every picture still held (the last waiting B
  // picture becomes an anchor) and delivers the sequence end.
  MHResult DrainHeld();
  // Flush: releases every picture still held uncoded; the next picture
  // starts a new group.
  MHResult DiscardHeld();
  // Hands a picture back with the references it holds.
  static void ReleasePicture(MFrame* picture);

 protected:
  MEncoderParameters* params_;
  MEncoderNotify* notify_;

 private:
  void DecideType(MFrame* picture);
  void MakeAnchor(MFrame* picture);
  void CodeWaitingBehindNewestAnchor(MFrameRing& waiting);
  void EncodeQueued();
  void EncodeOne(MFrame* picture);
  void ReleaseNewestAnchorSlot();
  void ForgetAnchors();
  MFrame* NewestAnchor() const { return anchors_[slot_ ^ 1]; }
  // Reduced rate: keeps the picture or marks it to be coded as skipped.
  void KeepOrSkipForReducedRate(MFrame* picture);
  // Clears the skip flag of an I picture (the reduced rate may have set it).
  void CodeWhole(MFrame* picture);

  const MSubmissionKind kind_;
  const bool reconstructAll_;
  MBitWriter writer_;
  std::unique_ptr<MMemFrameAllocator> reconstructionPool_;
  std::unique_ptr<MMotionEstimator> estimator_;
  std::unique_ptr<CSceneChangeDetector> sceneDetector_;
  std::unique_ptr<MRateControl> rateControl_;
  std::unique_ptr<MMpegStream> stream_;
  MMemFrame* reconstruction_[3] = {};

  // Submission side.
  std::int32_t submitGopCountdown_ = 0;
  std::int32_t submitAnchorCountdown_ = 0;
  std::uint64_t pictureCounter_ = 0;
  std::int32_t refreshRow_ = 0;
  std::int64_t keptCount_ = 0;
  bool slotsRestart_ = true;  // the next picture opens the reduced-rate slots

  // Coding side. The newest anchor holds one reference through its slot;
  // the anchor before it is held by the newest anchor's forward reference
  // (the slot's reference passed on), so the coding side keeps at most one
  // anchor alive of its own.
  MFrame* anchors_[2] = {};
  int slot_ = 0;
  std::int64_t gopCountdown_ = 0;
  std::int64_t anchorCountdown_ = 0;
  int bParity_ = 0;
  std::uint32_t temporalCounter_ = 0;
  std::int64_t pendingDecodeTime_ = 0;
  bool hasPendingDecodeTime_ = false;
  std::int64_t bitsPerMacroblock_[3] = {};
  MFrameRing bQueue_;
  MFrameRing codingQueue_;
  MFrameRing drainQueue_;
};
