#include "filters/video_encoder/filter/intelligent_compensate.h"

#include <algorithm>

namespace {
enum Command : DWORD { kInit = 0, kExit = 1, kRun = 2, kQuit = 3 };
}  // namespace

CIntelligentCompensate::CIntelligentCompensate(MPipeline* pipeline, MTesselFrameAllocator* allocator,
                                               const MEncoderParameters& params, Filler filler)
    : pipeline_(pipeline), allocator_(allocator), params_(params), filler_(std::move(filler)) {}

CIntelligentCompensate::~CIntelligentCompensate() {
  Stop();
  if (held_ != nullptr) held_->Release();
}

HRESULT CIntelligentCompensate::Start() {
  // The pipeline was started before this object was made: one that does not
  // run now never will, and waiting for it would not end.
  if (pipeline_ == nullptr || pipeline_->IsStopped()) return E_FAIL;
  {
    CAutoLock lock(&lock_);
    first_ = true;
    wakes_ = 0;
    received_ = 0;
    if (held_ != nullptr) held_->Release();
    held_ = nullptr;
  }
  if (!Create()) {
    running_ = false;
    return E_FAIL;
  }
  SetThreadPriority(GetThreadHandle(), THREAD_PRIORITY_NORMAL);
  CallWorker(kInit);
  running_ = true;
  const HRESULT hr = static_cast<HRESULT>(CallWorker(kRun));
  if (FAILED(hr)) running_ = false;
  return hr;
}

void CIntelligentCompensate::Stop() {
  if (ThreadExists()) {
    CallWorker(kExit);
    Close();
  }
  running_ = false;
  arrived_.Reset();
}

void CIntelligentCompensate::SampleArrived(IMediaSample* sample, REFERENCE_TIME start) {
  CAutoLock lock(&lock_);
  const DWORD now = GetTickCount();
  if (first_) {
    first_ = false;
    base_ = now;
    arrived_.Set();
  }
  sample->AddRef();
  if (held_ != nullptr) held_->Release();
  held_ = sample;
  heldStart_ = start;
  ++received_;
  last_ = now;
}

int64_t CIntelligentCompensate::ReceivedCount() {
  CAutoLock lock(&lock_);
  return received_;
}

int64_t CIntelligentCompensate::Resubmitted() {
  CAutoLock lock(&lock_);
  return resubmitted_;
}

DWORD CIntelligentCompensate::ThreadProc() {
  for (;;) {
    const DWORD command = GetRequest();
    if (command == kInit) {
      Reply(0);
      break;
    }
    Reply(static_cast<DWORD>(E_UNEXPECTED));
  }
  bool watching = false;
  for (;;) {
    const HANDLE handles[2] = {GetRequestHandle(), arrived_};
    const DWORD wait = WaitForMultipleObjects(watching ? 2 : 1, handles, FALSE, INFINITE);
    if (wait == WAIT_OBJECT_0 + 1) {
      if (running_) Wake();
      continue;
    }
    if (wait != WAIT_OBJECT_0) return static_cast<DWORD>(E_UNEXPECTED);
    switch (GetRequestParam()) {
      case kRun:
        watching = true;
        Reply(0);
        break;
      case kExit:
      case kQuit:
        Reply(0);
        return 0;
      default:
        break;
    }
  }
}

void CIntelligentCompensate::Wake() {
  int64_t elapsed;
  uint32_t n;
  {
    CAutoLock lock(&lock_);
    n = ++wakes_;
    const DWORD now = GetTickCount();
    if (now < base_) {
      base_ = now;
      wakes_ = n = 0;
      received_ = 1;
    }
    elapsed = static_cast<int64_t>(now - base_) * 10000;
  }
  const int64_t w = static_cast<int64_t>(n) * period_ - elapsed;
  int64_t sleepMs = w < 0 ? 2 : std::min(w, period_) / 10000;
  if (!SleepBeforeLooking(static_cast<DWORD>(sleepMs))) return;
  // By n periods 3n + 1 pictures are due, the last of them at this very
  // instant (the sleep above ends at or just before it): that one may still
  // be on its way, so a picture counts as missing only once the picture
  // after it is due too. Counting it (3n + 1) copied a picture that came a
  // millisecond late and then came itself: one picture more than captured,
  // with the start time of the real one.
  int64_t d;
  {
    CAutoLock lock(&lock_);
    d = 3 * static_cast<int64_t>(n) - received_;
  }
  if (d > 0 && pipeline_->GetQueuedInputCount() != 4) {
    Resubmit(d);
    CAutoLock lock(&lock_);
    received_ += d;
  }
}

bool CIntelligentCompensate::SleepBeforeLooking(DWORD milliseconds) {
  // A stop request ends the sleep early, and this wake counts nothing: the
  // filter stops the compensation in the middle of a period (a format
  // change, the end of the stream) while it holds the sample that comes
  // next. The pictures due in the rest of the period are not missing, and a
  // copy of the last sample would carry the held sample's own time.
  if (WaitForSingleObject(GetRequestHandle(), milliseconds) != WAIT_OBJECT_0) return true;
  SetEvent(GetRequestHandle());
  return false;
}

HRESULT CIntelligentCompensate::Resubmit(int64_t count) {
  CAutoLock lock(&lock_);
  for (int64_t i = 0; i < count && held_ != nullptr; ++i) {
    if (pipeline_ == nullptr || allocator_ == nullptr || pipeline_->IsStopped()) return E_UNEXPECTED;
    // Never waits: a pool with nothing free ends the re-submission.
    auto* frame = static_cast<MTesselFrame*>(allocator_->TryGetFrame());
    if (frame == nullptr) return S_FALSE;
    // The held sample itself carries the copy's time from now on.
    heldStart_ += period_ / 3;
    REFERENCE_TIME stop = heldStart_ + 1;
    held_->SetTime(&heldStart_, &stop);
    // A sample that cannot be loaded gives no copy: the picture would hold
    // whatever its last use left in it.
    if (!filler_(frame, held_, heldStart_)) {
      frame->Release();
      return S_FALSE;
    }
    pipeline_->SubmitFrame(frame, held_);
    ++resubmitted_;
  }
  return S_OK;
}
