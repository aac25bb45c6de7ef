// The video tap over a stream with pictures missing (a channel change's
// empty frames): with gap filling each missing picture time gets a copy of
// the picture before, the times run on one picture apart and the recording
// keeps its length; without it the gap stays and is counted.
#include "tools/record/capture_tap.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/dshow/filter_graph.h"
#include "platform/dshow/media_formats.h"
#include "platform/dshow/testing/test_filters.h"

namespace {

using namespace record;

constexpr REFERENCE_TIME kPicture = 333667;
constexpr LONG kWidth = 8, kHeight = 2, kBytes = kWidth * kHeight * 2;

CMediaType PictureType() {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_YUY2);
  mt.SetFormatType(&FORMAT_VideoInfo);
  VIDEOINFOHEADER vih{};
  vih.AvgTimePerFrame = kPicture;
  vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = kWidth;
  vih.bmiHeader.biHeight = kHeight;
  vih.bmiHeader.biBitCount = 16;
  vih.bmiHeader.biSizeImage = kBytes;
  mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih);
  return mt;
}

// The card's pictures 0..count-1 at their times, those in `missing` never
// delivered; each picture's bytes hold its number. The tap records
// `length` pictures.
struct TapRun {
  std::vector<dshow_test::ReceivedSample> samples;
  TapCounts counts;
};
TapRun RunTap(int count, const std::set<int>& missing, int length, bool fill) {
  CoInitialize(nullptr);
  DShowRegisterSystemClasses();
  TapRun run;
  {
    dshow_test::TestGraph graph;
    CTapTimeline timeline(length * kPicture);
    timeline.Expect(TapStream::Video, true);
    timeline.FillGaps(fill);
    dshow_test::CTestSource::Options so;
    so.types = {PictureType()};
    so.bufferSize = kBytes;
    int next = 0;
    so.fill = [&](IMediaSample* sample, int) {
      while (missing.count(next) != 0) ++next;
      if (next >= count) return false;
      BYTE* data = nullptr;
      sample->GetPointer(&data);
      std::fill(data, data + kBytes, static_cast<BYTE>(next));
      sample->SetActualDataLength(kBytes);
      REFERENCE_TIME start = next * kPicture, end = start + kPicture;
      sample->SetTime(&start, &end);
      ++next;
      return true;
    };
    dshow_test::CTestSource* source = dshow_test::CTestSource::Create(so);
    CCaptureTap* tap = CCaptureTap::Create(TapStream::Video, &timeline);
    dshow_test::CTestSink* sink = dshow_test::CTestSink::Create({});
    graph.graph->AddFilter(source, u"Card");
    graph.graph->AddFilter(tap, u"Tap");
    graph.graph->AddFilter(sink, u"Encoder");
    CMediaType type = PictureType();
    EXPECT_EQ(graph.graph->ConnectDirect(source->OutputPin(), tap->Input(), &type), S_OK);
    EXPECT_EQ(graph.graph->ConnectDirect(tap->Output(), sink->InputPin(), nullptr), S_OK);
    EXPECT_EQ(graph.control->Run(), S_OK);
    LONG code = 0;
    EXPECT_EQ(graph.events->WaitForCompletion(10000, &code), S_OK);
    graph.control->Stop();
    run.samples = sink->Samples();
    run.counts = timeline.Counts(TapStream::Video);
    for (IBaseFilter* f : {static_cast<IBaseFilter*>(source), static_cast<IBaseFilter*>(tap),
                           static_cast<IBaseFilter*>(sink)}) {
      graph.graph->RemoveFilter(f);
      f->Release();
    }
  }
  CoUninitialize();
  return run;
}

TEST(CaptureTap, FillsMissingPicturesWithTheOneBefore) {
  // Pictures 12..16 never came (the recording starts at the first, once
  // the stream has run steadily for a while).
  const TapRun run = RunTap(40, {12, 13, 14, 15, 16}, 30, true);
  ASSERT_EQ(run.samples.size(), 30u);
  for (size_t k = 0; k < run.samples.size(); ++k) {
    const auto& s = run.samples[k];
    ASSERT_TRUE(s.hasTime);
    EXPECT_EQ(s.start, static_cast<REFERENCE_TIME>(k) * kPicture) << k;
    EXPECT_EQ(s.stop, s.start + kPicture) << k;
    const int shows = k >= 12 && k <= 16 ? 11 : static_cast<int>(k);
    ASSERT_EQ(s.bytes.size(), static_cast<size_t>(kBytes));
    EXPECT_EQ(s.bytes[0], shows) << k;
  }
  EXPECT_EQ(run.counts.pictures, 30);
  EXPECT_EQ(run.counts.lostPictures, 5);
  EXPECT_EQ(run.counts.repeatedPictures, 5);
}

TEST(CaptureTap, CopiesStopAtTheRecordingsEnd) {
  const TapRun run = RunTap(40, {20, 21, 22, 23, 24, 25, 26, 27}, 24, true);
  ASSERT_EQ(run.samples.size(), 24u);
  EXPECT_EQ(run.samples.back().start, 23 * kPicture);
  EXPECT_EQ(run.samples.back().bytes[0], 19);
  EXPECT_EQ(run.counts.repeatedPictures, 4);
}

TEST(CaptureTap, WithoutFillingTheGapStays) {
  const TapRun run = RunTap(40, {12, 13, 14, 15, 16}, 30, false);
  ASSERT_EQ(run.samples.size(), 25u);
  EXPECT_EQ(run.samples[12].start, 17 * kPicture);
  EXPECT_EQ(run.counts.lostPictures, 5);
  EXPECT_EQ(run.counts.repeatedPictures, 0);
}

}  // namespace
