// The threaded pipeline: the worker's coding order through the queue and its
// commands, refusal while busy or stopped, flush and end of stream, and a
// missing output buffer.
#include "filters/video_encoder/filter/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/sequential_encoder.h"

namespace {

class RecordingNotify final : public MEncoderNotify {
 public:
  std::uint8_t* GetOutputBuffer(std::int32_t* capacity) override {
    HoldIfAsked();
    std::lock_guard<std::mutex> guard(lock);
    if (refuseNext > 0) {
      --refuseNext;
      return nullptr;
    }
    *capacity = static_cast<std::int32_t>(buffer.size());
    return buffer.data();
  }
  MHResult DeliverOutput(MFrame* picture, std::int32_t) override {
    std::lock_guard<std::mutex> guard(lock);
    ++delivered;
    changed.notify_all();
    if (picture == nullptr) {
      order += "end ";
      return MS_OK;
    }
    order += std::string(1, "?IPB"[picture->pictureType]) + std::to_string(picture->pictureNumber) + "/" +
             std::to_string(picture->temporalReference) + " ";
    return MS_OK;
  }
  MHResult NotifyError(MHResult error) override {
    std::lock_guard<std::mutex> guard(lock);
    errors.push_back(error);
    return MS_OK;
  }
  // While held, the worker stops in GetOutputBuffer (counted in `waiting`).
  void Hold() {
    std::lock_guard<std::mutex> guard(lock);
    held = true;
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock);
    held = false;
    changed.notify_all();
  }
  bool WaitUntilWaiting() {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return waiting > 0; });
  }
  bool WaitUntilDelivered(int count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return delivered >= count; });
  }
  std::string Take() {
    std::lock_guard<std::mutex> guard(lock);
    std::string s;
    s.swap(order);
    return s;
  }
  void HoldIfAsked() {
    std::unique_lock<std::mutex> guard(lock);
    if (!held) return;
    ++waiting;
    changed.notify_all();
    changed.wait(guard, [&] { return !held; });
    --waiting;
  }
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
  int waiting = 0;
  int delivered = 0;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
  std::string order;
  std::vector<MHResult> errors;
  int refuseNext = 0;
};

struct Fixture {
  explicit Fixture(int n = 15, int m = 3) {
    params.horizontal_size = 64;
    params.vertical_size = 64;
    params.N = n;
    params.M = m;
    params.Validate();
    pipeline = CreatePipeline(&params, &notify);
    pool = std::make_unique<MSourceFrameAllocator>(pipeline->GetInputPoolSize() + 2, &params);
    EXPECT_EQ(pool->Commit(), MS_OK);
    EXPECT_EQ(pipeline->Start(), S_OK);
  }
  ~Fixture() {
    pipeline->Stop();
    pipeline.reset();
    pool.reset();
  }
  HRESULT Submit() {
    MFrame* picture = pool->GetFrame();
    std::memset(picture->planeY, 16 * (count % 8), 64 * 64);
    std::memset(picture->planeU, 128, 32 * 32);
    std::memset(picture->planeV, 128, 32 * 32);
    picture->hasTime = 1;
    picture->startTime = 1000 * count++;
    return pipeline->SubmitFrame(picture, nullptr);
  }
  void SubmitMany(int n) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(Submit(), S_OK);
  }
  MEncoderParameters params;
  RecordingNotify notify;
  std::unique_ptr<MSingleThreadedPipeline> pipeline;
  std::unique_ptr<MSourceFrameAllocator> pool;
  int count = 0;
};

TEST(ThreadedPipeline, CodesInBitstreamOrderAndDrainsAtEndOfStream) {
  Fixture f;
  f.SubmitMany(16);
  EXPECT_EQ(f.pipeline->EndOfStream(), 0);
  // I15 follows B11 with temporal reference 2; B13 and B14 come after it;
  // the last waiting B picture (none here) would become P.
  EXPECT_EQ(f.notify.Take(),
            "I0/0 P3/3 B1/1 B2/2 P6/6 B4/4 B5/5 P9/9 B7/7 B8/8 P12/12 B10/10 B11/11 I15/2 B13/0 B14/1 end ");
  // End of stream after P6 B7 B8 of a new group: B8 becomes P, coded before B7.
  f.SubmitMany(9);
  f.pipeline->EndOfStream();
  EXPECT_EQ(f.notify.Take(), "I16/0 P19/3 B17/1 B18/2 P22/6 B20/4 B21/5 P24/8 B23/7 end ");
  EXPECT_TRUE(f.notify.errors.empty());
}

TEST(ThreadedPipeline, FlushMidGroupStartsTheNextWithAnIPicture) {
  Fixture f;
  f.SubmitMany(5);
  EXPECT_EQ(f.pipeline->Flush(), 0);
  f.SubmitMany(4);
  f.pipeline->EndOfStream();
  // Whatever the worker had not coded when the flush came is gone (the B
  // picture 4 always: it waits for P6, which never comes).
  const std::string order = f.notify.Take();
  const std::string tail = "I5/0 P8/3 B6/1 B7/2 end ";
  ASSERT_GE(order.size(), tail.size());
  EXPECT_EQ(order.substr(order.size() - tail.size()), tail);
  EXPECT_EQ(order.find("B4"), std::string::npos);
  EXPECT_EQ(f.pool->FreeCount(), f.pool->CreatedCount());
}

TEST(ThreadedPipeline, AMissingOutputBufferIsOneErrorAndCodingGoesOn) {
  Fixture f(30, 1);
  f.notify.refuseNext = 1;
  f.SubmitMany(4);
  f.pipeline->EndOfStream();
  EXPECT_EQ(f.notify.Take(), "P1/1 P2/2 P3/3 end ");
  ASSERT_EQ(f.notify.errors.size(), 1u);
  EXPECT_EQ(f.notify.errors[0], E_POINTER);
}

TEST(ThreadedPipeline, RefusesPicturesWhenStoppedAndReturnsThemToTheirPool) {
  Fixture f;
  f.pipeline->Stop();
  EXPECT_TRUE(f.pipeline->IsStopped());
  EXPECT_EQ(f.Submit(), E_UNEXPECTED);
  EXPECT_EQ(f.pool->FreeCount(), f.pool->CreatedCount());
  // Start again: counters cleared, a new group.
  EXPECT_EQ(f.pipeline->Start(), S_OK);
  EXPECT_EQ(f.pipeline->Start(), S_FALSE);
  f.count = 0;
  f.SubmitMany(1);
  f.pipeline->EndOfStream();
  EXPECT_EQ(f.notify.Take(), "I0/0 end ");
}

TEST(ThreadedPipeline, APictureSubmittedWhileEndOfStreamIsServedIsRefused) {
  // The worker drains the stream for end of stream and is held while it
  // writes the sequence end: a picture submitted meanwhile is refused and
  // back in its pool, and is never coded.
  Fixture f(30, 1);
  f.SubmitMany(3);
  ASSERT_TRUE(f.notify.WaitUntilDelivered(3));  // M = 1: coded as they come
  f.notify.Hold();
  std::thread ending([&] { EXPECT_EQ(f.pipeline->EndOfStream(), 0); });
  // Nothing else is left to code: the held buffer is the sequence end's.
  ASSERT_TRUE(f.notify.WaitUntilWaiting());
  const int32_t freeBefore = f.pool->FreeCount();
  EXPECT_EQ(f.Submit(), E_UNEXPECTED);
  EXPECT_EQ(f.pool->FreeCount(), freeBefore);
  f.notify.Release();
  ending.join();
  EXPECT_EQ(f.notify.Take(), "I0/0 P1/1 P2/2 end ");
  // Once end of stream is served, pictures are taken again.
  f.SubmitMany(1);
  f.pipeline->EndOfStream();
  EXPECT_EQ(f.notify.Take(), "I3/0 end ");
}

TEST(ThreadedPipeline, ANullPictureIsRefusedAndCodingGoesOn) {
  Fixture f(30, 1);
  EXPECT_EQ(f.pipeline->SubmitFrame(nullptr, nullptr), E_POINTER);
  f.SubmitMany(2);
  f.pipeline->EndOfStream();
  EXPECT_EQ(f.notify.Take(), "I0/0 P1/1 end ");
  EXPECT_TRUE(f.notify.errors.empty());
}

TEST(ThreadedPipeline, StopWithPicturesHeldReleasesEveryOne) {
  Fixture f;
  f.SubmitMany(8);
  f.pipeline->Stop();
  EXPECT_EQ(f.pool->FreeCount(), f.pool->CreatedCount());
}

// A pipeline whose worker slot is taken before its Start: the Start cannot
// create its worker thread, as when the system refuses one. The worker that
// holds the slot has had its init command, so the stop's exit ends it.
class PipelineWithoutAWorkerOfItsOwn final : public MSingleThreadedPipeline {
 public:
  using MSingleThreadedPipeline::MSingleThreadedPipeline;
  bool TakeTheWorkerSlot() { return Create() && CallWorker(kInit) == 0; }
};

// Runs `call` on a thread of its own and waits for it far longer than it can
// take: false when it has not returned by then (it waits for ever, and its
// thread is left to it).
bool PipelineCallReturns(const std::function<void()>& call) {
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    bool returned = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread caller([shared, call] {
    call();
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->returned = true;
    shared->done.notify_all();
  });
  std::unique_lock<std::mutex> guard(shared->lock);
  if (!shared->done.wait_for(guard, std::chrono::seconds(30), [&] { return shared->returned; })) {
    caller.detach();
    return false;
  }
  guard.unlock();
  caller.join();
  return true;
}

// A Start that cannot make its worker gives back the reconstruction pictures
// it took: three more kept on every try, the third try would wait for ever
// for a picture of the six.
TEST(ThreadedPipeline, AStartThatCannotMakeItsWorkerGivesItsPicturesBack) {
  MEncoderParameters params;
  params.horizontal_size = 64;
  params.vertical_size = 64;
  params.Validate();
  RecordingNotify notify;
  auto pipeline = std::make_unique<PipelineWithoutAWorkerOfItsOwn>(&params, &notify);
  ASSERT_TRUE(pipeline->TakeTheWorkerSlot());
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    HRESULT started = S_OK;
    if (!PipelineCallReturns([&pipeline, &started] { started = pipeline->Start(); })) {
      ADD_FAILURE() << "Start waits for a reconstruction picture for ever";
      static_cast<void>(pipeline.release());  // still in use by the waiting Start
      return;
    }
    EXPECT_EQ(started, E_FAIL);
    EXPECT_TRUE(pipeline->IsStopped());
  }
  EXPECT_TRUE(notify.errors.empty());
}

TEST(ThreadedPipeline, TheParametersChooseThePipelineClass) {
  MEncoderParameters p;
  p.low_delay = 1;
  EXPECT_EQ(SubmissionKindFor(p), MSubmissionKind::kLowDelay);
  p.low_delay = 0;
  p.low_frame_rate = 15000;
  EXPECT_EQ(SubmissionKindFor(p), MSubmissionKind::kReducedRate);
  p.low_frame_rate = 0;
  EXPECT_EQ(SubmissionKindFor(p), MSubmissionKind::kPlain);
}

}  // namespace
