// The recorder's test-pattern source: its times, the samples its pins
// deliver (sizes, stamps, field flags, the tone), and both pacings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "platform/dshow/filter_graph.h"
#include "platform/dshow/testing/test_filters.h"
#include "tools/record/test_source.h"

namespace {

using namespace record;

// The expected values show picture times rounded to the nearest 100 ns unit (1001/30000 s is
// 333666.67, expected 333667), while sample times drop the fraction (1280 samples is 266666.67,
// expected 266666).
TEST(TestPattern, PictureTimesAreExactAndSampleTimesFollowTheRate) {
  EXPECT_EQ(PictureTime(false, 0), 0);
  EXPECT_EQ(PictureTime(false, 1), 333667);
  EXPECT_EQ(PictureTime(false, 3), 1001000);
  EXPECT_EQ(PictureTime(false, 30000), 1001LL * 10'000'000);  // 1001 s, no drift
  EXPECT_EQ(PictureTime(true, 25), 10'000'000);
  EXPECT_EQ(SampleTime(48000), 10'000'000);
  EXPECT_EQ(SampleTime(1280), 266666);
}

TEST(TestPattern, ToneRepeatsEvery96SamplesWithAGapEachSecondAndPicturesMove) {
  std::vector<int16_t> a(2 * 200), b(2 * 200);
  // Sample 960 is 10 periods of 96 and lies past the second's 480-sample gap, so both calls start
  // at the same phase of the tone.
  PaintTone(a.data(), 960, 200);
  PaintTone(b.data(), 960 + 96, 200);
  EXPECT_EQ(a, b);
  // Interleaved stereo: index 0 is the left channel of the first sample, zero at the start of a
  // period; index 2 is the next sample's left channel.
  EXPECT_EQ(a[0], 0);
  EXPECT_NE(a[2], 0);
  // The first 480 samples of every second are silent, the next are not.
  std::vector<int16_t> gap(2 * 482);
  // Sample 144000 starts the fourth second, so the buffer covers the whole gap plus two samples
  // after it.
  PaintTone(gap.data(), 3 * 48000, 482);
  EXPECT_TRUE(std::all_of(gap.begin(), gap.begin() + 2 * 480, [](int16_t v) { return v == 0; }));
  EXPECT_NE(gap[2 * 481], 0);
  // The last sample of the previous second lies outside any gap, so at least one of its two
  // channels is nonzero.
  PaintTone(gap.data(), 3 * 48000 - 1, 1);
  EXPECT_NE(gap[0] | gap[1], 0);
  PatternPainter painter(480);
  std::vector<BYTE> p0(720 * 480 * 2), p1(p0.size());
  painter.Paint(p0.data(), 0);
  painter.Paint(p1.data(), 1);
  EXPECT_NE(p0, p1);
  // In YUY2 the even bytes are luma, which must stay within the 16 to 235 video range.
  for (size_t i = 0; i < p0.size(); i += 2) ASSERT_TRUE(p0[i] >= 16 && p0[i] <= 235) << i;
}

// The video sink keeps no bytes, since only the stamps of the pictures are checked; the audio sink
// keeps them because the sample count is taken from bytes.size() / 4.
struct SourceGraph {
  explicit SourceGraph(const PatternOptions& o) {
    CoInitialize(nullptr);
    DShowRegisterSystemClasses();
    graph = new dshow_test::TestGraph();
    source = CTestPatternSource::Create(o);
    dshow_test::CTestSink::Options ko;
    ko.keepBytes = false;
    video = dshow_test::CTestSink::Create(ko);
    ko.keepBytes = true;
    audio = dshow_test::CTestSink::Create(ko);
    graph->graph->AddFilter(source, u"Source");
    graph->graph->AddFilter(video, u"Video sink");
    graph->graph->AddFilter(audio, u"Audio sink");
  }
  ~SourceGraph() {
    // The graph is stopped before the filters are removed, so neither pin thread is still
    // delivering; each Release drops the reference that Create handed over.
    graph->control->Stop();
    for (IBaseFilter* f : {static_cast<IBaseFilter*>(source), static_cast<IBaseFilter*>(video),
                           static_cast<IBaseFilter*>(audio)}) {
      graph->graph->RemoveFilter(f);
      f->Release();
    }
    delete graph;
    CoUninitialize();
  }
  dshow_test::TestGraph* graph;
  CTestPatternSource* source;
  dshow_test::CTestSink* video;
  dshow_test::CTestSink* audio;
};

TEST(TestPattern, PinsDeliverStampedPicturesAndPcmThenEndOfStream) {
  for (bool pal : {false, true}) {
    PatternOptions o;
    o.pal = pal;
    o.seconds = 1.0;
    SourceGraph g(o);
    ASSERT_EQ(g.graph->graph->ConnectDirect(g.source->VideoPin(), g.video->InputPin(), nullptr), S_OK);
    ASSERT_EQ(g.graph->graph->ConnectDirect(g.source->AudioPin(), g.audio->InputPin(), nullptr), S_OK);
    const CMediaType vt = g.video->ConnectionType();
    ASSERT_EQ(vt.subtype, MEDIASUBTYPE_YUY2);
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(vt.Format());
    EXPECT_EQ(vih->bmiHeader.biHeight, pal ? 576 : 480);
    // 333667 is the same rounded picture duration as PictureTime(false, 1).
    EXPECT_EQ(vih->AvgTimePerFrame, pal ? 400000 : 333667);
    ASSERT_EQ(g.graph->control->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(g.graph->events->WaitForCompletion(20000, &code), S_OK);
    const auto pictures = g.video->Samples();
    // One second holds 25 PAL pictures, or 30 NTSC pictures whose total of 1.001 s runs past the
    // second.
    ASSERT_EQ(pictures.size(), pal ? 25u : 30u);
    for (size_t k = 0; k < pictures.size(); ++k) {
      ASSERT_TRUE(pictures[k].hasTime);
      EXPECT_EQ(pictures[k].start, PictureTime(pal, static_cast<int64_t>(k)));
      EXPECT_EQ(pictures[k].stop, PictureTime(pal, static_cast<int64_t>(k) + 1));
    }
    const auto pcm = g.audio->Samples();
    int64_t samples = 0;
    for (const auto& s : pcm) {
      EXPECT_EQ(s.start, SampleTime(samples));
      // 4 bytes per 16-bit stereo sample; each buffer must start where the one before it stopped.
      samples += static_cast<int64_t>(s.bytes.size() / 4);
      EXPECT_EQ(s.stop, SampleTime(samples));
    }
    EXPECT_EQ(samples, 48000);
    EXPECT_EQ(g.video->EndOfStreams(), 1);
    EXPECT_EQ(g.audio->EndOfStreams(), 1);
    EXPECT_EQ(g.source->MediaTime(),
              10'000'000);  // the audio's end: the last picture ends 10 ms later in NTSC
  }
}

TEST(TestPattern, RealTimePacingTakesAsLongAsTheMedia) {
  PatternOptions o;
  o.seconds = 0.5;
  o.realTime = true;
  o.audio = false;
  SourceGraph g(o);
  ASSERT_EQ(g.graph->graph->ConnectDirect(g.source->VideoPin(), g.video->InputPin(), nullptr), S_OK);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(g.graph->control->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(g.graph->events->WaitForCompletion(20000, &code), S_OK);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Picture 14 starts at 4671333, before 0.5 s (5000000), and picture 15 at 5005000, after it, so
  // 15 pictures go out and the run cannot end before about 0.467 s.
  EXPECT_GE(seconds, 0.45);  // the last of 15 pictures starts 14/29.97 s in
  EXPECT_EQ(g.video->SampleCount(), 15u);
  // Stop is not held up by a pin waiting for its time.
  ASSERT_EQ(g.graph->control->Stop(), S_OK);
}

}  // namespace
