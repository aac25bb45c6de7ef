// The compensation thread against a counting pipeline: at 29.97 Hz (period
// 1,001,001) a capture that delivers 2 pictures per period gets about one
// copy of the last sample per period, one nominal picture time apart; a
// capture faster than the nominal rate gets none, nor does a stopped
// pipeline.
#include "filters/video_encoder/filter/intelligent_compensate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class CountingPipeline final : public MPipeline {
 public:
  HRESULT SubmitFrame(MFrame* picture, void*) override {
    std::lock_guard<std::mutex> guard(lock);
    starts.push_back(picture->startTime);
    picture->Release();
    return S_OK;
  }
  HRESULT EndOfStream() override { return 0; }
  HRESULT Flush() override { return 0; }
  HRESULT Start() override { return S_OK; }
  HRESULT Stop() override { return S_OK; }
  int IsStopped() override { return stopped; }
  LONG GetInputPoolSize() override { return 6; }
  LONG GetQueuedInputCount() override { return 0; }
  std::mutex lock;
  std::vector<REFERENCE_TIME> starts;
  int stopped = 0;
};

class Sample final : public IMediaSample {
 public:
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetPointer(BYTE** buffer) override {
    *buffer = bytes;
    return S_OK;
  }
  LONG GetSize() override { return sizeof(bytes); }
  HRESULT GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
  HRESULT SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
  HRESULT IsSyncPoint() override { return S_OK; }
  HRESULT SetSyncPoint(BOOL) override { return S_OK; }
  HRESULT IsPreroll() override { return S_FALSE; }
  HRESULT SetPreroll(BOOL) override { return S_OK; }
  LONG GetActualDataLength() override { return sizeof(bytes); }
  HRESULT SetActualDataLength(LONG) override { return S_OK; }
  HRESULT GetMediaType(AM_MEDIA_TYPE** mt) override {
    *mt = nullptr;
    return S_FALSE;
  }
  HRESULT SetMediaType(AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT IsDiscontinuity() override { return S_FALSE; }
  HRESULT SetDiscontinuity(BOOL) override { return S_OK; }
  HRESULT GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  HRESULT SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  BYTE bytes[64 * 64 * 2] = {};
};

struct Compensation {
  Compensation() {
    params.horizontal_size = 64;
    params.vertical_size = 64;
    params.Validate();
    BITMAPINFOHEADER header{};
    header.biWidth = 64;
    header.biHeight = 64;
    header.biBitCount = 16;
    pool = std::make_unique<MTesselFrameAllocator>(6, &params, MTesselFrameAllocator::Layout::kYUY2, header);
    EXPECT_EQ(pool->Commit(), MS_OK);
    compensate = std::make_unique<CIntelligentCompensate>(
        &pipeline, pool.get(), params, [](MTesselFrame* frame, IMediaSample* sample, REFERENCE_TIME start) {
          frame->startTime = start;
          return SUCCEEDED(frame->LoadSample(sample));
        });
  }
  // Delivers `perPeriod` samples in each of `periods` periods of 100 ms.
  void Capture(int periods, int perPeriod) {
    const auto begin = std::chrono::steady_clock::now();
    int k = 0;
    for (int p = 0; p < periods; ++p) {
      for (int i = 0; i < perPeriod; ++i) {
        std::this_thread::sleep_until(begin + std::chrono::microseconds(100000 * p + 100000 * i / perPeriod));
        compensate->SampleArrived(&sample, 333667LL * k++);
      }
    }
    std::this_thread::sleep_until(begin + std::chrono::milliseconds(100 * periods));
  }
  MEncoderParameters params;
  CountingPipeline pipeline;
  std::unique_ptr<MTesselFrameAllocator> pool;
  std::unique_ptr<CIntelligentCompensate> compensate;
  Sample sample;
};

TEST(IntelligentCompensate, TwoPicturesPerPeriodGetAboutOneCopyEach) {
  Compensation s;
  ASSERT_EQ(s.compensate->Start(), S_OK);
  s.compensate->SetPeriod(1001001);
  s.Capture(10, 2);
  s.compensate->Stop();
  const int64_t copies = s.compensate->Resubmitted();
  // About ten; the bounds leave room for a loaded machine's late wake-ups.
  EXPECT_GE(copies, 3);
  EXPECT_LE(copies, 20);
  // Copies follow the held sample one nominal picture time apart.
  std::lock_guard<std::mutex> guard(s.pipeline.lock);
  ASSERT_FALSE(s.pipeline.starts.empty());
  EXPECT_EQ(s.pipeline.starts[0] % 333667, 0);
  EXPECT_EQ(s.pool->FreeCount(), s.pool->CreatedCount());
}

TEST(IntelligentCompensate, FullRateCaptureGetsNoCopiesAndAStoppedPipelineNone) {
  Compensation s;
  ASSERT_EQ(s.compensate->Start(), S_OK);
  s.compensate->SetPeriod(1001001);
  s.Capture(5, 6);  // twice the nominal rate: never behind, even when woken late
  EXPECT_EQ(s.compensate->Resubmitted(), 0);
  s.pipeline.stopped = 1;
  s.Capture(3, 1);
  EXPECT_EQ(s.compensate->Resubmitted(), 0);
  s.compensate->Stop();
  // A stopped pipeline is never waited for.
  Compensation t;
  t.pipeline.stopped = 1;
  EXPECT_EQ(t.compensate->Start(), E_FAIL);
}

// Capture at the nominal rate whose pictures after the first reach the
// filter 10 ms after their time (a variable delivery latency): every picture
// arrives, so nothing is copied. The picture due at the end of the first
// period is still on its way when the thread looks. The compensation runs on
// the wall clock, so a run counts only when this thread kept its own schedule
// (on a loaded machine a wake-up 20 ms late really is a missing picture).
TEST(IntelligentCompensate, NominalRateWithLatePicturesGetsNoCopies) {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Compensation s;
    ASSERT_EQ(s.compensate->Start(), S_OK);
    s.compensate->SetPeriod(1001001);
    const auto begin = std::chrono::steady_clock::now();
    bool onSchedule = true;
    for (int k = 0; k < 16; ++k) {
      const auto due = begin + std::chrono::microseconds(k * 33367 + (k > 0 ? 10000 : 0));
      std::this_thread::sleep_until(due);
      s.compensate->SampleArrived(&s.sample, 333667LL * k);
      onSchedule = onSchedule && std::chrono::steady_clock::now() - due < std::chrono::milliseconds(10);
    }
    s.compensate->Stop();
    if (!onSchedule) continue;
    EXPECT_EQ(s.compensate->Resubmitted(), 0);
    return;
  }
  GTEST_SKIP() << "the machine never let this thread keep a 33 ms schedule in " << kAttempts << " attempts";
}

}  // namespace
