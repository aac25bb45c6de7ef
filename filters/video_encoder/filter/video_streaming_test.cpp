// The filter in a graph under state changes: Pause/Run/Stop again and again,
// a flush while Receive waits for a free picture, a format change in the
// middle of the stream, and a live change of the settings (M included) while
// the engine codes. Small pictures keep it fast; the multiplexer engine
// stands behind the timing interface.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "filters/video_encoder/filter/tessel_filter.h"
#include "filters/video_encoder/filter/testing/video_graph.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"

namespace {

using video_filter_test::VideoGraph;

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
  // The source delivers as fast as it may, so Receive mostly waits for a free
  // input picture while the worker codes; the flush wakes it and the stream
  // goes on with a new group.
  VideoGraph::Options o;
  o.pictures = 60;
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(g.encoderIn->BeginFlush(), S_OK);
  EXPECT_EQ(g.encoderIn->EndFlush(), S_OK);
  LONG code = 0;
  EXPECT_EQ(g.graph.events->WaitForCompletion(60000, &code), S_OK);
  EXPECT_EQ(g.graph.control->Stop(), S_OK);
  EXPECT_GE(g.sink->Flushes(), 1);
  EXPECT_GT(g.sink->SampleCount(), 1u);
}

TEST_F(VideoStreamingTest, FormatChangeMidStreamRebuildsTheEncoder) {
  VideoGraph::Options o;
  o.pictures = 30;
  o.onFill = [](IMediaSample* sample, int index) {
    if (index == 12) {
      // Same size, PAL picture time: a new engine for the rest.
      CMediaType mt = video_filter_test::Yuy2Type(176, 144, 400000);
      sample->SetMediaType(&mt);
    }
  };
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
