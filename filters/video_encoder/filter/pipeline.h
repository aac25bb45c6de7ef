// The encoding pipeline as the filter drives it: pictures are submitted on
// the streaming thread and coded on a worker thread of the pipeline's own.
//
// The worker (a CAMThread at idle priority) takes pictures from a bounded
// input queue and runs the engine's coding steps (MPipelineCoder) on them;
// it alone calls MEncoderNotify. End of stream and flush travel to it as
// commands and the caller waits for the answer, so no picture is accepted
// while one is served. The three classes differ only in how submitted
// pictures are prepared (MSubmissionKind).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "filters/video_encoder/engine/pipeline_coder.h"
#include "platform/dshow/streams.h"

// A bounded ring of picture pointers between two threads: Put waits for a
// free slot; the filled-slot semaphore can be waited on with other handles,
// and a successful wait on it is followed by Take.
class MFrameQueue {
 public:
  explicit MFrameQueue(LONG capacity);
  ~MFrameQueue();
  MFrameQueue(const MFrameQueue&) = delete;
  MFrameQueue& operator=(const MFrameQueue&) = delete;

  bool Ok() const { return free_ != nullptr && filled_ != nullptr; }
  LONG Capacity() const { return static_cast<LONG>(slots_.size()); }
  void Put(MFrame* picture);
  // After a successful wait on FilledHandle.
  MFrame* Take();
  // Waits at most `milliseconds` for a picture; null when none came.
  MFrame* TakeWithin(DWORD milliseconds);
  HANDLE FilledHandle() const { return filled_; }
  LONG Count();

 private:
  HANDLE free_ = nullptr;
  HANDLE filled_ = nullptr;
  CCritSec lock_;
  std::vector<MFrame*> slots_;
  LONG write_ = 0;
  LONG read_ = 0;
  LONG count_ = 0;
};

class MPipeline {
 public:
  virtual ~MPipeline() = default;
  // Takes over the picture's reference: S_OK once queued, E_UNEXPECTED (the
  // picture released) while stopped or while end of stream or a flush is
  // served.
  virtual HRESULT SubmitFrame(MFrame* picture, void* reserved) = 0;
  // Codes and delivers everything still held, then the sequence end. 0.
  virtual HRESULT EndOfStream() = 0;
  // Discards everything still held; the next picture starts a group. 0.
  virtual HRESULT Flush() = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual int IsStopped() = 0;
  // Input pictures the filter's pool must hold.
  virtual LONG GetInputPoolSize() = 0;
  // Pictures waiting on the input queue.
  virtual LONG GetQueuedInputCount() = 0;
};

class MSingleThreadedPipeline : public MPipeline, protected CAMThread {
 public:
  // Throws MMpegEncoderException when the engine cannot be built. params
  // must be validated and outlive the pipeline.
  MSingleThreadedPipeline(MEncoderParameters* params, MEncoderNotify* notify,
                          MSubmissionKind kind = MSubmissionKind::kPlain);
  ~MSingleThreadedPipeline() override;

  HRESULT SubmitFrame(MFrame* picture, void* reserved) override;
  HRESULT EndOfStream() override;
  HRESULT Flush() override;
  HRESULT Start() override;
  HRESULT Stop() override;
  int IsStopped() override { return state_.load() != kRunning; }
  LONG GetInputPoolSize() override { return coder_.GetInputPoolSize(); }
  LONG GetQueuedInputCount() override { return input_.Count(); }

  // Worker commands.
  enum Command : DWORD { kInit = 0, kExit = 1, kRun = 2, kEndOfStream = 3, kFlush = 4, kQuit = 5 };

 protected:
  DWORD ThreadProc() override;

 private:
  static constexpr int kStopped = 0;
  static constexpr int kRunning = 1;

  // Worker steps.
  HRESULT EncodeNextFrame();
  HRESULT DrainEndOfStream();
  HRESULT FlushQueues();

  CCritSec lock_;
  std::atomic<int> state_{kStopped};
  bool busy_ = false;  // under lock_
  MEncoderNotify* notify_;
  MPipelineCoder coder_;
  MFrameQueue input_;
};

class MSingleThreadedLowDelayPipeline : public MSingleThreadedPipeline {
 public:
  MSingleThreadedLowDelayPipeline(MEncoderParameters* params, MEncoderNotify* notify)
      : MSingleThreadedPipeline(params, notify, MSubmissionKind::kLowDelay) {}
};

class MSingleThreadedLowFRPipeline : public MSingleThreadedPipeline {
 public:
  MSingleThreadedLowFRPipeline(MEncoderParameters* params, MEncoderNotify* notify)
      : MSingleThreadedPipeline(params, notify, MSubmissionKind::kReducedRate) {}
};

// The class the parameters ask for (low delay, reduced rate, else plain).
std::unique_ptr<MSingleThreadedPipeline> CreatePipeline(MEncoderParameters* params, MEncoderNotify* notify);
