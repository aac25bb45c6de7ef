/*
 * The encoder's threaded pipeline: a bounded ring of picture pointers, guarded by two semaphores,
 * carries pictures from the submitting thread to one worker thread, which codes them through
 * MPipelineCoder. Start starts the coder, creates the worker and sends it kInit, then kRun. Only
 * after kRun does the worker wait on the queue as well as on its request event. EndOfStream and
 * Flush set busy_ under lock_ so that SubmitFrame refuses pictures while the worker serves the
 * command. Stop flushes when running, ends the worker with kExit, releases whatever is still
 * queued and stops the coder.
 */
#include "filters/video_encoder/filter/pipeline.h"

#include <algorithm>

#include "filters/video_encoder/engine/frame.h"

// ---------------------------------------------------------------------------
// MFrameQueue
// ---------------------------------------------------------------------------
MFrameQueue::MFrameQueue(LONG capacity) : slots_(static_cast<size_t>(std::max<LONG>(capacity, 1))) {
  // Free slots start at the capacity and filled slots at 0, so Put blocks once every slot holds a
  // picture; the constructor makes the capacity at least 1 (a capacity of 0 becomes 1).
  const LONG n = Capacity();
  free_ = CreateSemaphoreW(nullptr, n, n, nullptr);
  filled_ = CreateSemaphoreW(nullptr, 0, n, nullptr);
}

MFrameQueue::~MFrameQueue() {
  if (free_ != nullptr) CloseHandle(free_);
  if (filled_ != nullptr) CloseHandle(filled_);
}

void MFrameQueue::Put(MFrame* picture) {
  // The wait happens before lock_ is taken, so a full queue blocks only the putter and not Take,
  // which needs lock_ to free a slot.
  WaitForSingleObject(free_, INFINITE);
  {
    CAutoLock lock(&lock_);
    slots_[static_cast<size_t>(write_)] = picture;
    write_ = (write_ + 1) % Capacity();
    ++count_;
  }
  ReleaseSemaphore(filled_, 1, nullptr);
}

MFrame* MFrameQueue::Take() {
  MFrame* picture = nullptr;
  {
    CAutoLock lock(&lock_);
    // Take does not wait: the caller must already have consumed one count of filled_, or read_
    // could pass write_ and answer an empty (null) slot.
    picture = slots_[static_cast<size_t>(read_)];
    slots_[static_cast<size_t>(read_)] = nullptr;
    read_ = (read_ + 1) % Capacity();
    --count_;
  }
  ReleaseSemaphore(free_, 1, nullptr);
  return picture;
}

MFrame* MFrameQueue::TakeWithin(DWORD milliseconds) {
  // A timeout or a failed wait answers null; 0 milliseconds only polls.
  if (WaitForSingleObject(filled_, milliseconds) != WAIT_OBJECT_0) return nullptr;
  return Take();
}

LONG MFrameQueue::Count() {
  CAutoLock lock(&lock_);
  return count_;
}

// ---------------------------------------------------------------------------
// MSingleThreadedPipeline
// ---------------------------------------------------------------------------
MSingleThreadedPipeline::MSingleThreadedPipeline(MEncoderParameters* params, MEncoderNotify* notify,
                                                 MSubmissionKind kind)
    : notify_(notify), coder_(params, notify, kind), input_(std::max(2, 3 * params->M)) {
  // The queue holds 3 x M pictures, and at least 2: M = 3 gives 9.
  if (!input_.Ok()) throw MMpegEncoderException("Unable to create Semaphore");
}

MSingleThreadedPipeline::~MSingleThreadedPipeline() {
  Stop();
}

HRESULT MSingleThreadedPipeline::Start() {
  CAutoLock lock(&lock_);
  // A second Start while running answers S_FALSE and leaves the coder alone.
  if (state_.load() == kRunning) return S_FALSE;
  const MHResult started = coder_.StartCoding();
  if (MFailed(started)) return started;
  state_ = kRunning;
  // Without a worker the coder is stopped again, so it gives back what StartCoding took.
  if (!Create()) {
    state_ = kStopped;
    coder_.StopCoding();
    return E_FAIL;
  }
  SetThreadPriority(GetThreadHandle(), THREAD_PRIORITY_IDLE);
  const auto init = static_cast<HRESULT>(CallWorker(kInit));
  const auto run = static_cast<HRESULT>(CallWorker(kRun));
  // A failed kInit also leaves the pipeline stopped, but only kRun's result is returned.
  if (FAILED(init) || FAILED(run)) state_ = kStopped;
  return run;
}

HRESULT MSingleThreadedPipeline::Stop() {
  CAutoLock lock(&lock_);
  // The flush comes before the state changes, because the worker serves kFlush only while running.
  if (state_.load() == kRunning) Flush();
  state_ = kStopped;
  if (ThreadExists()) {
    CallWorker(kExit);
    Close();
  }
  // Pictures submitted after the worker's last look at its queue.
  while (MFrame* picture = input_.TakeWithin(0)) MPipelineCoder::ReleasePicture(picture);
  coder_.StopCoding();
  return S_OK;
}

HRESULT MSingleThreadedPipeline::SubmitFrame(MFrame* picture, void*) {
  if (picture == nullptr) return E_POINTER;
  CAutoLock lock(&lock_);
  // A refused picture is released here, so the caller's reference is not lost.
  if (busy_ || state_.load() != kRunning) {
    picture->Release();
    return E_UNEXPECTED;
  }
  coder_.PrepareSubmission(picture);
  input_.Put(picture);
  return S_OK;
}

HRESULT MSingleThreadedPipeline::EndOfStream() {
  {
    CAutoLock lock(&lock_);
    busy_ = true;
  }
  CallWorker(kEndOfStream);
  CAutoLock lock(&lock_);
  busy_ = false;
  return 0;
}

HRESULT MSingleThreadedPipeline::Flush() {
  {
    CAutoLock lock(&lock_);
    busy_ = true;
  }
  CallWorker(kFlush);
  CAutoLock lock(&lock_);
  coder_.ResetSubmission();
  busy_ = false;
  return 0;
}

DWORD MSingleThreadedPipeline::ThreadProc() {
  for (;;) {
    const DWORD command = GetRequest();
    // Until kInit arrives, every other command is answered E_UNEXPECTED.
    if (command == kInit) {
      Reply(0);
      break;
    }
    Reply(static_cast<DWORD>(E_UNEXPECTED));
  }
  bool takingInput = false;
  for (;;) {
    const HANDLE handles[2] = {GetRequestHandle(), input_.FilledHandle()};
    // The request event comes first: a command is served before a picture.
    const DWORD wait = WaitForMultipleObjects(takingInput ? 2 : 1, handles, FALSE, INFINITE);
    // The wait on the filled semaphore has consumed one count, which this Take matches. When the
    // pipeline is not running, the picture is released and reported as VFW_E_WRONG_STATE.
    if (wait == WAIT_OBJECT_0 + 1) {
      if (state_.load() == kRunning) {
        const HRESULT hr = EncodeNextFrame();
        if (FAILED(hr)) notify_->NotifyError(hr);
      } else {
        MPipelineCoder::ReleasePicture(input_.Take());
        notify_->NotifyError(VFW_E_WRONG_STATE);
      }
      continue;
    }
    // Any result other than the request event, such as a failed wait, ends the worker.
    if (wait != WAIT_OBJECT_0) return static_cast<DWORD>(E_UNEXPECTED);
    const DWORD command = GetRequestParam();
    switch (command) {
      case kRun:
        takingInput = true;
        Reply(0);
        break;
      case kEndOfStream:
      case kFlush: {
        if (state_.load() != kRunning) {
          Reply(static_cast<DWORD>(E_UNEXPECTED));
          break;
        }
        const HRESULT hr = command == kEndOfStream ? DrainEndOfStream() : FlushQueues();
        if (FAILED(hr)) notify_->NotifyError(hr);
        Reply(0);
        break;
      }
      case kExit:
      case kQuit:
        Reply(0);
        return 0;
      default:
        break;
    }
  }
}

HRESULT MSingleThreadedPipeline::EncodeNextFrame() {
  return coder_.CodePicture(input_.Take());
}

HRESULT MSingleThreadedPipeline::DrainEndOfStream() {
  while (MFrame* picture = input_.TakeWithin(0)) {
    const HRESULT hr = coder_.CodePicture(picture);
    if (FAILED(hr)) notify_->NotifyError(hr);
  }
  return coder_.DrainHeld();
}

HRESULT MSingleThreadedPipeline::FlushQueues() {
  // Waits up to 400 ms for each picture while the count shows some queued, and stops at the first
  // wait that brings none.
  while (MFrame* picture = input_.TakeWithin(input_.Count() > 0 ? 400 : 0))
    MPipelineCoder::ReleasePicture(picture);
  return coder_.DiscardHeld();
}

std::unique_ptr<MSingleThreadedPipeline> CreatePipeline(MEncoderParameters* params, MEncoderNotify* notify) {
  // Any kind other than low delay or reduced rate gets the plain class.
  switch (SubmissionKindFor(*params)) {
    case MSubmissionKind::kLowDelay:
      return std::make_unique<MSingleThreadedLowDelayPipeline>(params, notify);
    case MSubmissionKind::kReducedRate:
      return std::make_unique<MSingleThreadedLowFRPipeline>(params, notify);
    default:
      return std::make_unique<MSingleThreadedPipeline>(params, notify);
  }
}
