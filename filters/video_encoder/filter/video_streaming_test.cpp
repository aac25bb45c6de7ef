// The filter in a graph under state changes: Pause/Run/Stop again and again,
// a flush while Receive waits for a free picture, format changes in the
// middle of the stream (one met by a flush, many racing flushes and a stop),
// a live change of the settings (M included) while the engine codes, and the
// pin it is connected to asking to connect again with another type. Small pictures keep it fast; the
// multiplexer engine stands behind the timing interface.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "filters/video_encoder/filter/tessel_filter.h"
#include "filters/video_encoder/filter/testing/video_graph.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"

namespace {

using video_filter_test::VideoGraph;

// Polls `done` every millisecond for at most `ms`.
template <typename Done>
bool WaitFor(Done done, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Holds the threads that pass it while it is closed.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = false;
    entered_ = 0;
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> guard(lock_);
    if (open_) return;
    ++entered_;
    changed_.wait(guard, [&] { return open_; });
  }
  int Entered() {
    std::lock_guard<std::mutex> guard(lock_);
    return entered_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = true;
  int entered_ = 0;
};

class VideoStreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32ResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    DShowRegisterSystemClasses();
    HRESULT hr = S_OK;
    filter_ = static_cast<CTesselFilter*>(CTesselFilter::CreateInstance(nullptr, &hr));
    ASSERT_NE(filter_, nullptr);
    filter_->NonDelegatingAddRef();
    filter_->EnableCompensation(false);
  }
  void TearDown() override {
    graph_.reset();
    if (filter_ != nullptr) filter_->NonDelegatingRelease();
    CoUninitialize();
    Win32ResetRegistry();
  }
  VideoGraph& Make(VideoGraph::Options o) {
    o.width = 176;
    o.height = 144;
    o.keepBytes = true;
    graph_ = std::make_unique<VideoGraph>(static_cast<IBaseFilter*>(filter_), o);
    EXPECT_EQ(graph_->Connect(), S_OK);
    return *graph_;
  }
  std::string Types() {
    std::lock_guard<std::mutex> guard(graph_->mux.lock);
    std::string types;
    for (const auto& r : graph_->mux.reports) types += "?IPB"[r.frameType];
    return types;
  }

  CTesselFilter* filter_ = nullptr;
  std::unique_ptr<VideoGraph> graph_;
};

TEST_F(VideoStreamingTest, PauseRunStopAgainAndAgain) {
  VideoGraph::Options o;
  o.pictures = 20;
  VideoGraph& g = Make(o);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const size_t before = g.sink->SampleCount();
    g.mux.Restart();
    ASSERT_EQ(g.RunToCompletion(60000), S_OK);
    EXPECT_EQ(g.sink->SampleCount() - before, 21u);  // 20 pictures and the sequence end
    EXPECT_EQ(Types().substr(0, 7), "IPBBPBB");
  }
  EXPECT_EQ(filter_->Errors(), 0);
  // Stopped at once after Pause, with the source delivering: the pictures
  // still in the engine find no output buffer (reported, nothing hangs).
  EXPECT_EQ(g.graph.control->Pause(), S_OK);
  EXPECT_EQ(g.graph.control->Stop(), S_OK);
}

TEST_F(VideoStreamingTest, LiveSettingsChangeLeavesTheRunningStreamAlone) {
  VideoGraph::Options o;
  o.pictures = 40;
  o.paced = true;
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  g.source->Allow(10);
  // While the worker codes: M 1, N 12, another rate.
  LONG mpeg1 = 0, header = 1, rate = 4000, n = 12, m = 1, frameRate = 3, aspect = 1, format = 2;
  EXPECT_EQ(filter_->SetEncodeParams(&mpeg1, &header, &rate, &n, &m, &frameRate, &aspect, &format), S_OK);
  g.source->Allow(31);  // one more: the source learns that its stream ended
  LONG code = 0;
  ASSERT_EQ(g.graph.events->WaitForCompletion(60000, &code), S_OK);
  g.graph.control->Stop();
  // The whole run kept N 15, M 3.
  const std::string types = Types();
  ASSERT_EQ(types.size(), 40u);
  EXPECT_EQ(types.substr(0, 16), "IPBBPBBPBBPBBIBB");
  // The next run codes with the new settings.
  g.mux.Restart();
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  g.source->Allow(41);
  ASSERT_EQ(g.graph.events->WaitForCompletion(60000, &code), S_OK);
  g.graph.control->Stop();
  EXPECT_EQ(Types().substr(0, 14), "IPPPPPPPPPPPIP");
  EXPECT_EQ(filter_->EngineParameters().M, 1);
}

TEST_F(VideoStreamingTest, FlushWhileReceiveWaitsForAPicture) {
  // The worker is held inside the sink, so no coded picture gives an input
  // picture back: Receive takes the pool's last and then waits for one. The
  // flush wakes it (its sample is dropped); once the worker may go on, the
  // stream continues with a new group.
  Gate gate;
  gate.Close();
  VideoGraph::Options o;
  o.pictures = 40;
  o.paced = true;
  o.onCoded = [&](IMediaSample*) { gate.Pass(); };
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  g.source->Allow(20);  // more than the pool and the worker's queue hold
  ASSERT_TRUE(WaitFor([&] { return filter_->InputPictureWaiters() == 1; }))
      << "Receive never waited for a free picture";
  const int before = g.source->Delivered();
  EXPECT_EQ(g.encoderIn->BeginFlush(), S_OK);
  EXPECT_TRUE(WaitFor([&] { return g.source->Delivered() > before; })) << "the waiting Receive was not woken";
  EXPECT_EQ(filter_->InputPictureWaiters(), 0);
  gate.Open();
  EXPECT_EQ(g.encoderIn->EndFlush(), S_OK);
  g.source->Allow(21);  // the rest, and one more: the source learns that its stream ended
  LONG code = 0;
  EXPECT_EQ(g.graph.events->WaitForCompletion(60000, &code), S_OK);
  EXPECT_EQ(g.graph.control->Stop(), S_OK);
  EXPECT_GE(g.sink->Flushes(), 1);
  EXPECT_GT(g.sink->SampleCount(), 1u);
}

TEST_F(VideoStreamingTest, StopWakesAReceiveWaitingForAPicture) {
  // As above, with a stop instead of the flush: the base Stop takes the
  // receive lock the waiting Receive holds, so the filter's Stop must wake
  // it before. The stop then waits for the worker, held in the sink.
  Gate gate;
  gate.Close();
  VideoGraph::Options o;
  o.pictures = 40;
  o.paced = true;
  o.onCoded = [&](IMediaSample*) { gate.Pass(); };
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  g.source->Allow(20);
  ASSERT_TRUE(WaitFor([&] { return filter_->InputPictureWaiters() == 1; }))
      << "Receive never waited for a free picture";
  const int before = g.source->Delivered();
  std::atomic<HRESULT> stopped{E_FAIL};
  std::thread stopper([&] { stopped = g.graph.control->Stop(); });
  EXPECT_TRUE(WaitFor([&] { return g.source->Delivered() > before; })) << "the stop left Receive waiting";
  gate.Open();
  stopper.join();
  EXPECT_EQ(stopped.load(), S_OK);
  EXPECT_FALSE(filter_->Streaming());
  EXPECT_FALSE(filter_->InputLayout().has_value());
}

TEST_F(VideoStreamingTest, AFlushDuringAFormatChangeHoldsTheRebuiltPoolBack) {
  // Sample 10 brings a new picture time: Receive drains the old engine (its
  // sequence end is held here inside the sink), frees its pool and builds
  // another. A flush that comes meanwhile must act on the pool that exists
  // when it is done, never on the one being freed: the rebuilt pool stays
  // decommitted until EndFlush.
  LONG mpeg1 = 0, header = 1, rate = 6000, n = 15, m = 1, frameRate = 3, aspect = 1, format = 2;
  ASSERT_EQ(filter_->SetEncodeParams(&mpeg1, &header, &rate, &n, &m, &frameRate, &aspect, &format), S_OK);
  Gate gate;
  VideoGraph::Options o;
  o.pictures = 20;
  o.paced = true;
  o.onFill = video_filter_test::AnnounceYuy2At(10, 176, 144, 400000);
  o.onCoded = [&](IMediaSample*) { gate.Pass(); };
  o.standard = 0x00400000;  // no known rate: the picture time decides it
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  g.source->Allow(10);
  // M = 1: each picture is coded as soon as it is submitted.
  ASSERT_TRUE(WaitFor([&] { return g.sink->SampleCount() == 10; }));
  gate.Close();
  g.source->Allow(1);
  ASSERT_TRUE(WaitFor([&] { return gate.Entered() == 1; })) << "the old engine's sequence end never came";
  EXPECT_EQ(g.encoderIn->BeginFlush(), S_OK);
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return g.source->Delivered() == 11; }));
  EXPECT_TRUE(filter_->Streaming());
  EXPECT_FALSE(filter_->InputPoolCommitted()) << "the flush missed the rebuilt pool";
  EXPECT_EQ(g.encoderIn->EndFlush(), S_OK);
  EXPECT_TRUE(filter_->InputPoolCommitted());
  g.source->Allow(10);
  LONG code = 0;
  EXPECT_EQ(g.graph.events->WaitForCompletion(60000, &code), S_OK);
  EXPECT_EQ(g.graph.control->Stop(), S_OK);
  EXPECT_EQ(filter_->EngineParameters().frame_rate_code, 3);  // the new picture time's
}

TEST_F(VideoStreamingTest, FormatChangesRacingFlushesAndAStopLeaveNothingBehind) {
  // Every sample brings a new picture time, so every Receive replaces the
  // engine and its pool, while another thread flushes again and again and
  // the graph stops in the middle. Stop and BeginFlush reach the pool
  // without the receive lock; the sanitizer builds see any touch of a pool
  // already freed.
  VideoGraph::Options o;
  o.pictures = 40;
  o.onFill = [](IMediaSample* sample, int index) {
    CMediaType mt = video_filter_test::Yuy2Type(176, 144, index % 2 != 0 ? 400000 : 333667);
    sample->SetMediaType(&mt);
  };
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  std::atomic<bool> done{false};
  std::atomic<int> flushes{0};
  std::thread flusher([&] {
    while (!done) {
      g.encoderIn->BeginFlush();
      std::this_thread::yield();
      g.encoderIn->EndFlush();
      ++flushes;
    }
  });
  // The flusher may start late on a busy machine: the stop waits for its
  // first flush, so the flushes race the format changes and the stop.
  ASSERT_TRUE(WaitFor([&] { return flushes.load() > 0; })) << "the flushing thread never ran";
  WaitFor([&] { return g.source->Delivered() >= 20; });
  EXPECT_EQ(g.graph.control->Stop(), S_OK);
  done = true;
  flusher.join();
  EXPECT_GT(flushes.load(), 0);
  EXPECT_FALSE(filter_->Streaming());
  EXPECT_FALSE(filter_->InputLayout().has_value());
}

TEST_F(VideoStreamingTest, TheConnectedPinMayConnectAgainWithAnotherType) {
  VideoGraph::Options o;
  o.pictures = 8;
  o.paced = true;  // the source keeps its old pictures to itself
  VideoGraph& g = Make(o);
  IPin* upstream = g.source->OutputPin();
  auto connection = [&] {
    CMediaType mt;
    g.encoderIn->ConnectionMediaType(&mt);
    return mt;
  };
  auto connectedTo = [&] {
    IPin* peer = nullptr;
    g.encoderIn->ConnectedTo(&peer);
    if (peer != nullptr) peer->Release();
    return peer;
  };
  auto size = [&] {
    LONG w = 0, h = 0;
    filter_->GetPictureSize(&w, &h);
    return std::make_pair(w, h);
  };
  // A new size from the pin it is connected to: dropped and made again.
  const CMediaType cif = video_filter_test::Yuy2Type(352, 288, 400000);
  ASSERT_EQ(g.encoderIn->ReceiveConnection(upstream, &cif), S_OK);
  EXPECT_TRUE(connection() == cif);
  EXPECT_EQ(connectedTo(), upstream);
  EXPECT_EQ(size(), std::make_pair(LONG{352}, LONG{288}));
  // A type the input refuses (UYVY of 488 lines): the connection it had
  // comes back.
  CMediaType refused = video_filter_test::Yuy2Type(720, 488, 333667);
  refused.SetSubtype(&MEDIASUBTYPE_UYVY);
  EXPECT_EQ(g.encoderIn->ReceiveConnection(upstream, &refused), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_TRUE(connection() == cif);
  EXPECT_EQ(connectedTo(), upstream);
  EXPECT_EQ(size(), std::make_pair(LONG{352}, LONG{288}));
  // Another pin, or the same one while the graph runs: refused, no change.
  EXPECT_EQ(g.encoderIn->ReceiveConnection(g.encoderOut, &cif), VFW_E_ALREADY_CONNECTED);
  ASSERT_EQ(g.graph.control->Pause(), S_OK);
  EXPECT_EQ(g.encoderIn->ReceiveConnection(upstream, &cif), VFW_E_NOT_STOPPED);
  EXPECT_EQ(g.graph.control->Stop(), S_OK);
  EXPECT_TRUE(connection() == cif);
  EXPECT_EQ(connectedTo(), upstream);
}

TEST_F(VideoStreamingTest, FormatChangeMidStreamRebuildsTheEncoder) {
  VideoGraph::Options o;
  o.pictures = 30;
  // Same size, PAL picture time from sample 12: a new engine for the rest.
  o.onFill = video_filter_test::AnnounceYuy2At(12, 176, 144, 400000);
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.RunToCompletion(60000), S_OK);
  // Both engines' pictures and two sequence ends.
  const auto samples = g.sink->Samples();
  int ends = 0;
  for (const auto& s : samples) ends += !s.hasTime;
  EXPECT_EQ(ends, 2);
  EXPECT_EQ(samples.size(), 32u);
  EXPECT_EQ(filter_->FrameTime() > 0, true);
  EXPECT_EQ(filter_->Errors(), 0);
}

}  // namespace
