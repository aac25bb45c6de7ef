/*
 * Implements the pool as a singly linked free list threaded through each picture's freeLink, plus
 * counters of pictures made and free and two state flags, all changed under lock_. A getter that
 * finds the list empty registers in waitingGetters_ and blocks on wakeUp_ outside the lock.
 * PutFrame and Decommit release one count per registered getter so that each one retries. The
 * derived pools build their pictures from the shared parameters.
 */
#include "filters/video_encoder/engine/frame_allocator.h"

#include <cassert>
#include <new>

MFrameAllocator::MFrameAllocator(std::int32_t targetCount) : targetCount_(targetCount) {}

MFrameAllocator::~MFrameAllocator() {
  // Pictures still here would outlive the factory that can free them.
  assert(createdCount_ == 0 && "pool destroyed while still committed or with pictures out");
}

// The list is LIFO, so the picture returned most recently is handed out next.
void MFrameAllocator::Push(MFrame* frame) {
  frame->freeLink = freeHead_;
  freeHead_ = frame;
  ++freeCount_;
}

MFrame* MFrameAllocator::Pop() {
  MFrame* frame = freeHead_;
  freeHead_ = frame->freeLink;
  frame->freeLink = nullptr;
  --freeCount_;
  return frame;
}

// Callers run this only when every created picture is free, so zeroing createdCount_ matches what
// was destroyed.
void MFrameAllocator::FreeAll() {
  while (freeHead_ != nullptr) DestroyFrame(Pop());
  createdCount_ = 0;
}

// Clearing the counter pairs each registration with exactly one released count. A getter that
// loses the race registers afresh before it waits again.
void MFrameAllocator::WakeWaitingGetters() {
  if (waitingGetters_ > 0) {
    wakeUp_.Release(waitingGetters_);
    waitingGetters_ = 0;
  }
}

MHResult MFrameAllocator::Commit() {
  MAutoLock lock(lock_);
  if (committed_) return MS_OK;
  committed_ = true;
  if (decommitPending_) {
    decommitPending_ = false;  // every picture is still ours
    return MS_OK;
  }
  // Counting up from createdCount_ means a retry after a failed Commit creates only the missing
  // pictures. For example, with a target of 4 and 2 already made, it creates 2.
  while (createdCount_ < targetCount_) {
    MFrame* frame = CreateFrame();
    if (frame == nullptr) {
      committed_ = false;
      return ME_OUTOFMEMORY;
    }
    Push(frame);
    ++createdCount_;
  }
  return MS_OK;
}

MHResult MFrameAllocator::Decommit() {
  MAutoLock lock(lock_);
  if (committed_ || decommitPending_) {
    committed_ = false;
    // While pictures are out, the returned ones stay on the list, and PutFrame frees the pool when
    // the last one comes back.
    if (freeCount_ < createdCount_) {
      decommitPending_ = true;
    } else {
      decommitPending_ = false;
      FreeAll();
    }
  }
  // Getters are woken even when no state changed; woken getters see committed_ false and return
  // null.
  WakeWaitingGetters();
  return MS_OK;
}

void MFrameAllocator::DecommitAndFree() {
  Decommit();
  MAutoLock lock(lock_);
  if (!committed_ && !decommitPending_ && freeCount_ == createdCount_) FreeAll();
}

MFrame* MFrameAllocator::GetFrame() {
  for (;;) {
    {
      MAutoLock lock(lock_);
      // This is checked on every pass, so a getter woken by Decommit returns null instead of
      // waiting again.
      if (!committed_) return nullptr;
      if (freeHead_ != nullptr) {
        MFrame* frame = Pop();
        // The count was zero while the picture sat in the pool; it starts at one for the caller.
        frame->referenceCount.store(1, std::memory_order_relaxed);
        return frame;
      }
      // The getter registers under the lock before waiting. A PutFrame that lands between
      // unlocking and Wait therefore still leaves a count on the semaphore for this getter.
      ++waitingGetters_;
    }
    wakeUp_.Wait();
  }
}

MFrame* MFrameAllocator::TryGetFrame() {
  MAutoLock lock(lock_);
  if (!committed_ || freeHead_ == nullptr) return nullptr;
  MFrame* frame = Pop();
  frame->referenceCount.store(1, std::memory_order_relaxed);
  return frame;
}

MHResult MFrameAllocator::PutFrame(MFrame* frame) {
  if (frame == nullptr) return ME_POINTER;
  MAutoLock lock(lock_);
  Push(frame);
  WakeWaitingGetters();
  // After a deferred decommit, the last returned picture frees the whole pool here, on the
  // returning thread.
  if (decommitPending_ && freeCount_ == createdCount_) {
    FreeAll();
    decommitPending_ = false;
  }
  return MS_OK;
}

std::int32_t MFrameAllocator::FreeCount() {
  MAutoLock lock(lock_);
  return freeCount_;
}

std::int32_t MFrameAllocator::CreatedCount() {
  MAutoLock lock(lock_);
  return createdCount_;
}

bool MFrameAllocator::IsCommitted() {
  MAutoLock lock(lock_);
  return committed_;
}

std::int32_t MFrameAllocator::WaitingGetterCount() {
  MAutoLock lock(lock_);
  return waitingGetters_;
}

MMemFrameAllocator::~MMemFrameAllocator() {
  DecommitAndFree();
}

MFrame* MMemFrameAllocator::CreateFrame() {
  auto* frame = new (std::nothrow) MMemFrame(this);
  if (frame == nullptr) return nullptr;
  // The picture gets subsampled planes and no macroblock records. A picture whose block cannot be
  // allocated is deleted and reported as null.
  if (MFailed(frame->Allocate(params_, false, true))) {
    delete frame;
    return nullptr;
  }
  return frame;
}

void MMemFrameAllocator::DestroyFrame(MFrame* frame) {
  delete frame;
}

MPredictionFrameAllocator::~MPredictionFrameAllocator() {
  DecommitAndFree();
}

MFrame* MPredictionFrameAllocator::CreateFrame() {
  auto* frame = new (std::nothrow) MPredictionFrame(this);
  if (frame == nullptr) return nullptr;
  if (MFailed(frame->Allocate(params_))) {
    delete frame;
    return nullptr;
  }
  return frame;
}

void MPredictionFrameAllocator::DestroyFrame(MFrame* frame) {
  delete frame;
}
