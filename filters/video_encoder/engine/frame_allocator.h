// Picture pools.
//
// An MFrameAllocator creates its pictures when committed and hands them out
// with one reference; a picture comes back (PutFrame) when its count returns
// to zero. GetFrame blocks while the pool is empty and returns null once the
// pool is decommitted. Decommitting while pictures are out defers freeing
// until the last one is back; committing again before that reuses them.
//
// All pool state changes under the pool's critical section; blocking waits
// happen outside it. The semaphore only wakes getters: a woken getter takes
// its picture under the lock and waits again when another thread was faster.
#pragma once

#include <cstdint>

#include "filters/video_encoder/engine/encoder_parameters.h"
#include "filters/video_encoder/engine/engine_result.h"
#include "filters/video_encoder/engine/engine_sync.h"
#include "filters/video_encoder/engine/frame.h"

// How a pool makes and unmakes its pictures.
class MFrameFactory {
 public:
  // A new picture owned by this pool, or null when its memory cannot be had.
  virtual MFrame* CreateFrame() = 0;
  virtual void DestroyFrame(MFrame* frame) = 0;

 protected:
  ~MFrameFactory() = default;
};

class MFrameAllocator : public MFrameFactory {
 public:
  explicit MFrameAllocator(std::int32_t targetCount);
  // Every picture must be back; derived pools call DecommitAndFree in their
  // own destructors, while DestroyFrame still reaches them.
  virtual ~MFrameAllocator();
  MFrameAllocator(const MFrameAllocator&) = delete;
  MFrameAllocator& operator=(const MFrameAllocator&) = delete;

  // Takes a picture back. ME_POINTER for null.
  virtual MHResult PutFrame(MFrame* frame);

  // Creates the pictures (or keeps those of a pending decommit). On a
  // picture that cannot be created: ME_OUTOFMEMORY, the pool stays
  // decommitted, and the pictures already made stay in it for the next
  // Commit.
  MHResult Commit();
  // A committed pool: frees the pictures now, or when the last one is back
  // (a pool that was never committed keeps what a failed Commit made).
  // Wakes every blocked getter, which then gets null.
  MHResult Decommit();
  // The next picture with one reference; blocks while none is free; null
  // when the pool is not committed.
  MFrame* GetFrame();
  // As GetFrame, but null at once when no picture is free.
  MFrame* TryGetFrame();

  // Observers, for tests and diagnostics.
  std::int32_t FreeCount();
  std::int32_t CreatedCount();
  std::int32_t WaitingGetterCount();
  bool IsCommitted();

 protected:
  // Decommits and frees every picture the pool holds, those a failed Commit
  // left too: for the derived pools' destructors.
  void DecommitAndFree();

 private:
  void Push(MFrame* frame);
  MFrame* Pop();
  void FreeAll();
  void WakeWaitingGetters();

  MCriticalSection lock_;
  MFrame* freeHead_ = nullptr;
  std::int32_t freeCount_ = 0;
  MSemaphore wakeUp_{0, 0x7FFFFFFF};
  std::int32_t waitingGetters_ = 0;
  const std::int32_t targetCount_;
  std::int32_t createdCount_ = 0;
  bool committed_ = false;
  bool decommitPending_ = false;
};

// Full pictures with half- and quarter-resolution luma planes and no
// macroblock records: the pipeline's reconstructions.
class MMemFrameAllocator : public MFrameAllocator {
 public:
  MMemFrameAllocator(std::int32_t targetCount, const MEncoderParameters* params)
      : MFrameAllocator(targetCount), params_(params) {}
  ~MMemFrameAllocator() override;

  MMemFrame* GetMemFrame() { return static_cast<MMemFrame*>(GetFrame()); }

  MFrame* CreateFrame() override;
  void DestroyFrame(MFrame* frame) override;

 private:
  const MEncoderParameters* params_;
};

// 16-line prediction strips, one per slice in flight.
class MPredictionFrameAllocator : public MFrameAllocator {
 public:
  MPredictionFrameAllocator(std::int32_t targetCount, const MEncoderParameters* params)
      : MFrameAllocator(targetCount), params_(params) {}
  ~MPredictionFrameAllocator() override;

  MPredictionFrame* GetPredictionFrame() { return static_cast<MPredictionFrame*>(GetFrame()); }

  MFrame* CreateFrame() override;
  void DestroyFrame(MFrame* frame) override;

 private:
  const MEncoderParameters* params_;
};
