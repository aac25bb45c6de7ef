// The compensation thread against a counting pipeline, one look at a time:
// the test holds the thread in its sleep before each look and moves the tick
// count by hand, so every count below is exact. At 29.97 Hz (period
// 1,001,001) a capture that delivers 2 pictures per period gets one copy of
// the last sample per period, one nominal picture time after it; a capture
// at or above the nominal rate gets none; a full input queue, a pool with
// nothing free, a sample that cannot be loaded or a stopped pipeline give
// no copies; the sleeps follow the tick count, which may wrap. With its
// real sleep, the thread ends the sleep at a stop request and copies
// nothing.
#include "filters/video_encoder/filter/intelligent_compensate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <type_traits>
#include <vector>

#include "filters/video_encoder/filter/testing/fake_sample.h"
#include "platform/win32/host.h"

namespace {

constexpr int64_t kPeriod = 1001001;              // three picture times at 29.97 Hz, 100 ns units
constexpr REFERENCE_TIME kNominal = kPeriod / 3;  // 333,667

class CountingPipeline final : public MPipeline {
 public:
  ~CountingPipeline() override { ReleaseHeld(); }
  HRESULT SubmitFrame(MFrame* picture, void*) override {
    std::lock_guard<std::mutex> guard(lock);
    starts.push_back(picture->startTime);
    if (hold) {
      held.push_back(picture);
    } else {
      picture->Release();
    }
    return S_OK;
  }
  HRESULT EndOfStream() override { return 0; }
  HRESULT Flush() override { return 0; }
  HRESULT Start() override { return S_OK; }
  HRESULT Stop() override { return S_OK; }
  int IsStopped() override { return stopped; }
  LONG GetInputPoolSize() override { return 6; }
  LONG GetQueuedInputCount() override { return queued; }
  void ReleaseHeld() {
    std::lock_guard<std::mutex> guard(lock);
    for (MFrame* picture : held) picture->Release();
    held.clear();
  }
  size_t Submitted() {
    std::lock_guard<std::mutex> guard(lock);
    return starts.size();
  }
  std::mutex lock;
  std::vector<REFERENCE_TIME> starts;
  std::vector<MFrame*> held;
  bool hold = false;  // keep the pictures (the pool runs dry)
  int stopped = 0;
  LONG queued = 0;
};

// A capture sample: 64 x 64 packed pixels, or fewer bytes than that.
class CaptureSample final : public video_filter_test::FakeSampleBase {
 public:
  HRESULT GetPointer(BYTE** buffer) override {
    *buffer = bytes;
    return S_OK;
  }
  LONG GetSize() override { return sizeof(bytes); }
  HRESULT GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
  HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override {
    std::lock_guard<std::mutex> guard(lock);
    times.emplace_back(*start, *stop);
    return S_OK;
  }
  LONG GetActualDataLength() override { return length; }
  BYTE bytes[64 * 64 * 2] = {};
  LONG length = sizeof(bytes);
  std::mutex lock;
  std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> times;  // SetTime calls
};

// The compensation thread with its sleep held by the test: it tells the test
// how long it would sleep and looks only when the test lets it.
class SteppedCompensation final : public CIntelligentCompensate {
 public:
  using CIntelligentCompensate::CIntelligentCompensate;
  ~SteppedCompensation() override {
    Stop();  // the thread uses this object's sleep until it ends
    CloseHandle(asleep_);
    CloseHandle(go_);
  }
  // Waits until the thread sleeps before its next look; the milliseconds it asked for.
  DWORD WaitAsleep() {
    EXPECT_EQ(WaitForSingleObject(asleep_, INFINITE), WAIT_OBJECT_0);
    return asked_;
  }
  // Lets the thread look once and waits until it sleeps again (the look is
  // then over); the milliseconds of that next sleep.
  DWORD LookOnce() {
    SetEvent(go_);
    return WaitAsleep();
  }

 protected:
  bool SleepBeforeLooking(DWORD milliseconds) override {
    asked_ = milliseconds;
    SetEvent(asleep_);
    const HANDLE handles[2] = {GetRequestHandle(), go_};
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) return true;
    SetEvent(GetRequestHandle());
    return false;
  }

 private:
  HANDLE asleep_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE go_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD asked_ = 0;
};

template <typename Thread>
struct CompensationWith {
  explicit CompensationWith(int32_t pictures = 6) {
    Win32SetClock(&clock);
    params.horizontal_size = 64;
    params.vertical_size = 64;
    params.Validate();
    BITMAPINFOHEADER header{};
    header.biWidth = 64;
    header.biHeight = 64;
    header.biBitCount = 16;
    pool = std::make_unique<MTesselFrameAllocator>(pictures, &params, MTesselFrameAllocator::Layout::kYUY2,
                                                   header);
    EXPECT_EQ(pool->Commit(), MS_OK);
    compensate = std::make_unique<Thread>(
        &pipeline, pool.get(), params, [](MTesselFrame* frame, IMediaSample* sample, REFERENCE_TIME start) {
          frame->startTime = start;
          return SUCCEEDED(frame->LoadSample(sample));
        });
  }
  ~CompensationWith() {
    compensate.reset();
    pipeline.ReleaseHeld();
    Win32SetClock(nullptr);
  }
  // Starts the thread with the 29.97 Hz period and hands it the first sample
  // (start 0); its first look is one period on.
  void Begin() {
    ASSERT_EQ(compensate->Start(), S_OK);
    compensate->SetPeriod(kPeriod);
    compensate->SampleArrived(&sample, 0);
    if constexpr (std::is_same_v<Thread, SteppedCompensation>) {
      EXPECT_EQ(compensate->WaitAsleep(), 100u);
    }
  }
  void Arrive(REFERENCE_TIME start) { compensate->SampleArrived(&sample, start); }

  Win32ManualClock clock{1000};
  MEncoderParameters params;
  CountingPipeline pipeline;
  std::unique_ptr<MTesselFrameAllocator> pool;
  CaptureSample sample;
  std::unique_ptr<Thread> compensate;
};
using Compensation = CompensationWith<SteppedCompensation>;

TEST(IntelligentCompensate, TwoPicturesPerPeriodGetOneCopyEachOneNominalTimeAfterTheLast) {
  Compensation s;
  s.Begin();
  REFERENCE_TIME last = 0;
  for (int period = 1; period <= 5; ++period) {
    // The second picture of this period (the first came with the one before).
    last = (2 * period - 1) * 500500LL;
    s.Arrive(last);
    s.clock.Advance(100);
    s.compensate->LookOnce();
    ASSERT_EQ(s.pipeline.Submitted(), static_cast<size_t>(period));
    EXPECT_EQ(s.pipeline.starts.back(), last + kNominal);
    // The held sample carries its copy's time.
    ASSERT_FALSE(s.sample.times.empty());
    EXPECT_EQ(s.sample.times.back(), std::make_pair(last + kNominal, last + kNominal + 1));
    if (period < 5) s.Arrive(2 * period * 500500LL);
  }
  EXPECT_EQ(s.compensate->Resubmitted(), 5);
  s.compensate->Stop();
  EXPECT_EQ(s.pool->FreeCount(), s.pool->CreatedCount());
}

TEST(IntelligentCompensate, CaptureAtTheNominalRateOrFasterGetsNoCopies) {
  // At each look the picture due at that very instant is still on its way:
  // it is no missing picture, and its copy would come with its own time.
  for (const int perPeriod : {3, 6}) {
    SCOPED_TRACE(perPeriod);
    Compensation s;
    s.Begin();
    REFERENCE_TIME start = 0;
    for (int period = 1; period <= 5; ++period) {
      for (int i = period == 1 ? 1 : 0; i < perPeriod; ++i) s.Arrive(start += kPeriod / perPeriod);
      s.clock.Advance(100);
      s.compensate->LookOnce();
      EXPECT_EQ(s.pipeline.Submitted(), 0u) << "period " << period;
    }
    EXPECT_TRUE(s.sample.times.empty());
  }
}

TEST(IntelligentCompensate, AQueueHoldingFourPicturesTakesNoCopiesAndCountsNone) {
  Compensation s;
  s.Begin();
  s.pipeline.queued = 4;
  s.compensate->LookOnce();  // two missing, none sent
  EXPECT_EQ(s.pipeline.Submitted(), 0u);
  EXPECT_EQ(s.compensate->ReceivedCount(), 1);
  s.pipeline.queued = 3;
  s.compensate->LookOnce();  // 6 due: the five missing go now
  EXPECT_EQ(s.pipeline.Submitted(), 5u);
  EXPECT_EQ(s.compensate->ReceivedCount(), 6);
}

TEST(IntelligentCompensate, CopiesEndWhenNoPictureIsFreeAndTheMissingStillCount) {
  Compensation s(4);
  s.pipeline.hold = true;
  s.Begin();
  s.compensate->LookOnce();  // two missing: two copies, two pictures left
  EXPECT_EQ(s.pipeline.Submitted(), 2u);
  s.compensate->LookOnce();  // three missing: two copies, then none free (no waiting)
  EXPECT_EQ(s.pipeline.Submitted(), 4u);
  EXPECT_EQ(s.compensate->ReceivedCount(), 6);
  s.pipeline.ReleaseHeld();
  s.compensate->LookOnce();  // three missing since
  EXPECT_EQ(s.pipeline.Submitted(), 7u);
}

TEST(IntelligentCompensate, ASampleThatCannotBeLoadedGivesNoCopies) {
  // Its picture would hold whatever the pool's last use left in it.
  Compensation s;
  s.sample.length = 64 * 64;  // half a picture
  s.Begin();
  s.compensate->LookOnce();
  s.compensate->LookOnce();
  EXPECT_EQ(s.pipeline.Submitted(), 0u);
  EXPECT_EQ(s.pool->FreeCount(), s.pool->CreatedCount());
}

TEST(IntelligentCompensate, AStoppedPipelineGetsNoCopiesAndIsNeverWaitedFor) {
  {
    Compensation s;
    s.Begin();
    s.pipeline.stopped = 1;
    s.compensate->LookOnce();
    s.compensate->LookOnce();
    EXPECT_EQ(s.pipeline.Submitted(), 0u);
  }
  // Waiting for a pipeline that does not run would never end: it was
  // started before the compensation was made, and a stopped one stays so.
  Compensation t;
  t.pipeline.stopped = 1;
  EXPECT_EQ(t.compensate->Start(), E_FAIL);
  EXPECT_FALSE(t.compensate->Running());
}

TEST(IntelligentCompensate, TheSleepsFollowTheTickCountThroughAWrap) {
  Compensation s;
  s.Begin();  // slept a period: the second look is due two periods on
  // Not moved: still at most one period.
  EXPECT_EQ(s.compensate->LookOnce(), 100u);
  EXPECT_EQ(s.pipeline.Submitted(), 2u);
  // 350 ms after the first sample the third look is behind: 2 ms.
  s.clock.Advance(350);
  EXPECT_EQ(s.compensate->LookOnce(), 2u);
  EXPECT_EQ(s.pipeline.Submitted(), 5u);
  // The tick count wrapped before the fourth: the count starts again from
  // now, with the held sample as the one received, and nothing is due.
  s.clock.Set(500);
  EXPECT_EQ(s.compensate->LookOnce(), 0u);
  EXPECT_EQ(s.pipeline.Submitted(), 8u);  // the third look's three
  EXPECT_EQ(s.compensate->ReceivedCount(), 1);
  EXPECT_EQ(s.compensate->LookOnce(), 100u);
  EXPECT_EQ(s.pipeline.Submitted(), 8u);
  EXPECT_EQ(s.compensate->LookOnce(), 100u);
  EXPECT_EQ(s.pipeline.Submitted(), 10u);
}

// The thread as it runs, its sleep the real one: a stop request ends the
// sleep at once, and the wake it ends counts nothing and copies nothing.
// The filter stops the compensation in the middle of a period at a format
// change (or the end of the stream), holding the sample that comes next:
// the pictures still due in that period are not missing, and a copy of the
// last sample would carry one picture time more than its own, the time of
// the sample the filter holds. (A period of a minute: the stop lands in
// its first sleep however slowly the test runs.)
TEST(IntelligentCompensate, AStopEndsTheSleepAndCopiesNothing) {
  CompensationWith<CIntelligentCompensate> s;
  ASSERT_EQ(s.compensate->Start(), S_OK);
  constexpr int64_t kMinute = 600'000'000;
  s.compensate->SetPeriod(kMinute);
  s.compensate->SampleArrived(&s.sample, 0);
  s.compensate->SampleArrived(&s.sample, kMinute / 3);
  s.compensate->Stop();  // the sample due at 2 x kMinute / 3 is the filter's
  EXPECT_FALSE(s.compensate->Running());
  EXPECT_EQ(s.pipeline.Submitted(), 0u);
  EXPECT_TRUE(s.sample.times.empty());
  EXPECT_EQ(s.compensate->ReceivedCount(), 2);
}

}  // namespace
