// What the filter makes of its input: the whole bitmap coded whatever its
// source rectangle, settings the engine refuses caught at the start (not at
// the connection), a first sample (of any run) that carries a type, noise
// reduction (never on the first picture, never on planar pictures, a long
// registry value), input sizes that cannot be pictures, a connection kept
// at start, the compensation thread after the end of the stream and a
// flush, format changes (the tuner's standard of the start, another
// picture size, a fresh compensation thread), a type only asked about, and
// the colour description of 525- and 625-line pictures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "filters/video_encoder/filter/tessel_filter.h"
#include "filters/video_encoder/filter/testing/fake_sample.h"
#include "filters/video_encoder/filter/testing/video_graph.h"
#include "platform/com/errorinfo.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"

namespace {

using video_filter_test::VideoGraph;

// Small noise over the painted picture, the same for every run.
void AddGrain(IMediaSample* sample, int index) {
  BYTE* p = nullptr;
  sample->GetPointer(&p);
  uint32_t seed = 1000u + static_cast<uint32_t>(index);
  for (LONG i = 0; i < sample->GetActualDataLength(); ++i) {
    seed = seed * 1103515245u + 12345u;
    p[i] = static_cast<BYTE>(p[i] + static_cast<int>((seed >> 28) % 5) - 2);
  }
}

// The source's type made planar 4:2:0 of the same picture size.
void ToYv12(CMediaType* mt) {
  mt->SetSubtype(&MEDIASUBTYPE_YV12);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
  vih->bmiHeader.biBitCount = 12;
  vih->bmiHeader.biCompression = 0x32315659;  // 'YV12'
  vih->bmiHeader.biSizeImage = 176 * 144 * 3 / 2;
  mt->SetSampleSize(vih->bmiHeader.biSizeImage);
}

void SetNoiseReductionValue(const char16_t* value, DWORD bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorvel\\VE", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
  RegCloseKey(key);
}

// A 176 x 144 YUY2 capture sample that the test hands to the filter itself.
// Every copy the compensation makes of one of these samples stamps it
// (SetTime); with `waitForCopy` set, each GetTime first waits until one
// more copy has been made.
class CopiedSample final : public video_filter_test::FakeSampleBase {
 public:
  explicit CopiedSample(REFERENCE_TIME start) : start_(start), stop_(start + 1) {
    video_filter_test::PaintYuy2(bytes_.data(), 176, 144, 352, 0);
  }
  HRESULT GetPointer(BYTE** buffer) override {
    *buffer = bytes_.data();
    return S_OK;
  }
  LONG GetSize() override { return static_cast<LONG>(bytes_.size()); }
  HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override {
    std::unique_lock<std::mutex> lock(lock_);
    if (waitForCopy) {
      const int before = copies_;
      if (!copied_.wait_for(lock, std::chrono::seconds(60), [&] { return copies_ > before; })) return E_FAIL;
    }
    *start = start_;
    *stop = stop_;
    return S_OK;
  }
  HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override {
    {
      std::lock_guard<std::mutex> lock(lock_);
      start_ = *start;
      stop_ = *stop;
    }
    ++copies_;
    copied_.notify_all();
    return S_OK;
  }
  LONG GetActualDataLength() override { return static_cast<LONG>(bytes_.size()); }

  // Copies of every CopiedSample, counted together.
  static inline std::atomic<int> copies_{0};
  bool waitForCopy = false;

 private:
  static inline std::mutex lock_;
  static inline std::condition_variable copied_;
  std::vector<BYTE> bytes_ = std::vector<BYTE>(176 * 144 * 2);
  REFERENCE_TIME start_, stop_;
};

class TesselFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32ResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    DShowRegisterSystemClasses();
    filter_ = Fresh();
  }
  void TearDown() override {
    graph_.reset();
    if (filter_ != nullptr) filter_->NonDelegatingRelease();
    CoUninitialize();
    Win32ResetRegistry();
  }
  CTesselFilter* Fresh() {
    HRESULT hr = S_OK;
    auto* f = static_cast<CTesselFilter*>(CTesselFilter::CreateInstance(nullptr, &hr));
    f->NonDelegatingAddRef();
    f->EnableCompensation(false);
    return f;
  }
  // The graph gone and the filter made anew.
  void Renew() {
    graph_.reset();
    filter_->NonDelegatingRelease();
    filter_ = Fresh();
  }
  VideoGraph& Make(VideoGraph::Options o) {
    if (o.width == 720) {
      o.width = 176;
      o.height = 144;
    }
    graph_ = std::make_unique<VideoGraph>(static_cast<IBaseFilter*>(filter_), o);
    return *graph_;
  }
  // One picture at a time through the engine: coded order is display order.
  void CodeEveryPictureAlone() {
    LONG mpeg1 = 0, header = 1, rate = 6000, n = 15, m = 1, frameRate = 3, aspect = 1, format = 2;
    ASSERT_EQ(filter_->SetEncodeParams(&mpeg1, &header, &rate, &n, &m, &frameRate, &aspect, &format), S_OK);
  }
  // The coded samples of a whole run of the filter made anew.
  std::vector<dshow_test::ReceivedSample> Run(VideoGraph::Options o) {
    Renew();
    CodeEveryPictureAlone();
    VideoGraph& g = Make(o);
    EXPECT_EQ(g.Connect(), S_OK);
    EXPECT_EQ(g.RunToCompletion(60000), S_OK);
    return g.sink->Samples();
  }

  CTesselFilter* filter_ = nullptr;
  std::unique_ptr<VideoGraph> graph_;
};

TEST_F(TesselFilterTest, TheWholeBitmapIsCodedWhateverTheSourceRectangle) {
  // A rectangle 160 wide from column 16: the pictures are read from column
  // 0 of the bitmap, so the bitmap's 176 columns are coded.
  VideoGraph::Options o;
  o.pictures = 3;
  o.adjustType = [](CMediaType* mt) {
    reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->rcSource = RECT{16, 0, 176, 144};
  };
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.Connect(), S_OK);
  LONG w = 0, h = 0;
  ASSERT_EQ(filter_->GetPictureSize(&w, &h), S_OK);
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
  ASSERT_EQ(g.RunToCompletion(60000), S_OK);
  EXPECT_EQ(filter_->EngineParameters().horizontal_size, 176);
  EXPECT_EQ(filter_->EngineParameters().vertical_size, 144);
}

TEST_F(TesselFilterTest, SettingsTheEngineRefusesConnectAndTheStartFailsWithTheirText) {
  LONG mpeg1 = 0, header = 1, rate = 6000, n = 0, m = 0, frameRate = 3, aspect = 1, format = 2;
  ASSERT_EQ(filter_->SetEncodeParams(&mpeg1, &header, &rate, &n, &m, &frameRate, &aspect, &format), S_OK);
  VideoGraph::Options o;
  o.pictures = 3;
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.Connect(), S_OK);
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(g.graph.control->Pause(), E_FAIL);
  EXPECT_EQ(video_filter_test::TakeErrorText(), u"inadmissible pair of N and M values");
  EXPECT_FALSE(filter_->Streaming());
}

TEST_F(TesselFilterTest, AFirstSampleCarryingATypeIsCoded) {
  // The source names its (new) picture time on its very first sample: the
  // stream goes on at that rate instead of stopping at its first sample.
  // (The tuner answers a standard of no known rate: the picture time
  // decides the rate.)
  VideoGraph::Options o;
  o.pictures = 6;
  o.standard = 0x00400000;
  o.onFill = video_filter_test::AnnounceYuy2At(0, 176, 144, 400000);
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.RunToCompletion(60000), S_OK);
  // Six pictures, all from the engine built for the new picture time.
  int pictures = 0;
  for (const auto& s : g.sink->Samples()) pictures += s.hasTime;
  EXPECT_EQ(pictures, 6);
  EXPECT_EQ(g.source->LastDeliverResult(), S_OK);
  EXPECT_EQ(filter_->EngineParameters().frame_rate_code, 3);
}

TEST_F(TesselFilterTest, TheFirstSampleOfALaterRunCarryingATypeIsCoded) {
  // A run at QCIF, then the same filter connected at CIF, whose source names
  // its type on its first sample: a sample as long as none before it in
  // that run, coded rather than refused as a change of length.
  {
    VideoGraph::Options o;
    o.pictures = 2;
    o.keepBytes = false;
    VideoGraph& g = Make(o);
    ASSERT_EQ(g.Connect(), S_OK);
    ASSERT_EQ(g.RunToCompletion(60000), S_OK);
  }
  graph_.reset();
  VideoGraph::Options o;
  o.width = 352;
  o.height = 288;
  o.pictures = 3;
  o.keepBytes = false;
  o.onFill = video_filter_test::AnnounceYuy2At(0, 352, 288, 333667);
  graph_ = std::make_unique<VideoGraph>(static_cast<IBaseFilter*>(filter_), o);
  ASSERT_EQ(graph_->Connect(), S_OK);
  ASSERT_EQ(graph_->RunToCompletion(60000), S_OK);
  EXPECT_EQ(graph_->source->LastDeliverResult(), S_OK);
  EXPECT_EQ(graph_->sink->SampleCount(), 4u);
  EXPECT_EQ(filter_->EngineParameters().horizontal_size, 352);
}

TEST_F(TesselFilterTest, NoiseReductionStartsWithTheSecondSample) {
  // The first sample passes untouched; the reducer's first picture (the
  // second sample) passes as it is too; the third is filtered against it.
  VideoGraph::Options o;
  o.pictures = 3;
  o.keepBytes = true;
  o.onFill = AddGrain;
  const auto on = Run(o);
  ASSERT_TRUE(filter_->NoiseReductionOn());
  SetNoiseReductionValue(u"0", 4);
  const auto off = Run(o);
  ASSERT_FALSE(filter_->NoiseReductionOn());
  ASSERT_EQ(on.size(), 4u);
  ASSERT_EQ(off.size(), 4u);
  EXPECT_EQ(on[0].bytes, off[0].bytes);
  EXPECT_EQ(on[1].bytes, off[1].bytes) << "the second picture was filtered against the first";
  EXPECT_NE(on[2].bytes, off[2].bytes) << "the third picture was not filtered";
}

TEST_F(TesselFilterTest, UyvyPicturesAreNoiseReducedAsTheLoaderReadsThem) {
  // The loader reads UYVY as lines of 2 x width bytes, one after another,
  // whatever the bitmap's image size says; so does the reducer. A bitmap
  // whose image size is rounded up to whole pages (57,344 for 56,320 bytes
  // of picture) leaves noise reduction on.
  VideoGraph::Options o;
  o.width = 176;
  o.height = 160;  // UYVY takes interlaced heights in multiples of 32
  o.pictures = 3;
  o.keepBytes = true;
  o.onFill = AddGrain;
  o.adjustType = [](CMediaType* mt) {
    mt->SetSubtype(&MEDIASUBTYPE_UYVY);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
    vih->bmiHeader.biCompression = 0x59565955;  // 'UYVY'
    vih->bmiHeader.biSizeImage = 57344;
  };
  const auto on = Run(o);
  ASSERT_TRUE(filter_->NoiseReductionOn());
  SetNoiseReductionValue(u"0", 4);
  const auto off = Run(o);
  ASSERT_EQ(on.size(), 4u);
  ASSERT_EQ(off.size(), 4u);
  EXPECT_EQ(on[1].bytes, off[1].bytes) << "the second picture was filtered against the first";
  EXPECT_NE(on[2].bytes, off[2].bytes) << "the third picture was not filtered";
}

TEST_F(TesselFilterTest, PlanarPicturesAreNeverNoiseReduced) {
  // The reducer works on packed 4:2:2 rows of 2 x width bytes: run on a
  // YV12 sample it would treat the planes as such rows and write past the
  // picture's bytes.
  VideoGraph::Options o;
  o.pictures = 4;
  o.keepBytes = true;
  o.onFill = AddGrain;
  o.adjustType = ToYv12;
  const auto on = Run(o);
  ASSERT_TRUE(filter_->NoiseReductionOn());
  SetNoiseReductionValue(u"0", 4);
  const auto off = Run(o);
  ASSERT_EQ(on.size(), 5u);
  ASSERT_EQ(off.size(), 5u);
  for (size_t i = 0; i < on.size(); ++i) EXPECT_EQ(on[i].bytes, off[i].bytes) << "picture " << i;
}

TEST_F(TesselFilterTest, PlanarSamplesAreWrappedOnlyForABottomUpHeightOfTheCodedSize) {
  // The source's allocator has enough buffers to wrap its samples when the
  // bitmap is the coded size, its height as given: a top-down bitmap's is
  // negative, and its pictures are copied.
  struct Case {
    LONG height;
    MTesselFrameAllocator::Layout layout;
  } cases[] = {{144, MTesselFrameAllocator::Layout::kYV12}, {-144, MTesselFrameAllocator::Layout::kYV12Copy}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    Renew();
    VideoGraph::Options o;
    o.pictures = 1;
    o.keepBytes = false;
    o.adjustType = [&c](CMediaType* mt) {
      ToYv12(mt);
      reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biHeight = c.height;
    };
    VideoGraph& g = Make(o);
    ASSERT_EQ(g.Connect(), S_OK);
    ASSERT_EQ(g.graph.control->Pause(), S_OK);
    ASSERT_TRUE(filter_->InputLayout().has_value());
    EXPECT_EQ(*filter_->InputLayout(), c.layout);
    EXPECT_EQ(g.graph.control->Stop(), S_OK);
  }
}

TEST_F(TesselFilterTest, ARegistryValueLongerThanItsBufferTurnsNoiseReductionOff) {
  static const char16_t kLong[] = u"disabled by the user";
  SetNoiseReductionValue(kLong, sizeof(kLong));
  VideoGraph::Options o;
  o.pictures = 2;
  o.keepBytes = false;
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.RunToCompletion(60000), S_OK);
  EXPECT_FALSE(filter_->NoiseReductionOn());
}

TEST_F(TesselFilterTest, InputSizesThatCannotBePicturesAreRefused) {
  // A width of 0 or below, or a height of 0, would give the pictures a
  // stride and size of 0 or below; a short format block would be read past
  // its end.
  struct Case {
    LONG width, height;
  } cases[] = {{0, 144}, {-176, 144}, {176, 0}};
  for (const GUID* subtype : {&MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_YV12}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
      CMediaType mt = video_filter_test::Yuy2Type(c.width, c.height, 333667);
      mt.SetSubtype(subtype);
      if (*subtype == MEDIASUBTYPE_YV12)
        reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biBitCount = 12;
      EXPECT_EQ(filter_->CheckInputType(&mt), VFW_E_TYPE_NOT_ACCEPTED);
    }
  }
  // A format block shorter than its header is never read.
  for (const GUID* format : {&FORMAT_VideoInfo, &FORMAT_VideoInfo2}) {
    CMediaType shortBlock = video_filter_test::Yuy2Type(176, 144, 333667);
    shortBlock.SetFormatType(format);
    shortBlock.ReallocFormatBuffer(sizeof(BITMAPINFOHEADER));
    EXPECT_EQ(filter_->CheckInputType(&shortBlock), VFW_E_TYPE_NOT_ACCEPTED);
  }
  // A negative height is a top-down bitmap.
  CMediaType topDown = video_filter_test::Yuy2Type(176, -144, 333667);
  EXPECT_EQ(filter_->CheckInputType(&topDown), S_OK);
}

TEST_F(TesselFilterTest, TheStartKeepsTheTypeTheInputWasConnectedWith) {
  // The source offers CIF first and was connected with QCIF: with no YV12
  // to gain, the start connects nothing again (a connection negotiated
  // anew would take the source's first type).
  VideoGraph::Options o;
  o.pictures = 3;
  o.keepBytes = false;
  o.offeredFirst = {video_filter_test::Yuy2Type(352, 288, 333667)};
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.RunToCompletion(60000), S_OK);
  CMediaType connected;
  ASSERT_EQ(g.encoderIn->ConnectionMediaType(&connected), S_OK);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(connected.pbFormat)->bmiHeader.biWidth, 176);
  EXPECT_EQ(filter_->EngineParameters().horizontal_size, 176);
}

TEST_F(TesselFilterTest, AFlushAfterTheEndOfTheStreamStartsTheCompensationAgain) {
  // The end of the stream stops the compensation (no copies after the
  // sequence end); a flush starts the stream again, and the compensation.
  filter_->EnableCompensation(true);
  VideoGraph::Options o;
  o.pictures = 4;
  o.keepBytes = false;
  o.paced = true;  // nothing comes before the first check
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  EXPECT_TRUE(filter_->CompensationRunning());
  g.source->Allow(5);  // one more: the source learns that its stream ended
  LONG code = 0;
  ASSERT_EQ(g.graph.events->WaitForCompletion(60000, &code), S_OK);
  EXPECT_FALSE(filter_->CompensationRunning());
  EXPECT_EQ(g.encoderIn->BeginFlush(), S_OK);
  EXPECT_EQ(g.encoderIn->EndFlush(), S_OK);
  EXPECT_TRUE(filter_->CompensationRunning()) << "the flush left the compensation stopped";
  EXPECT_EQ(g.graph.control->Stop(), S_OK);
  EXPECT_FALSE(filter_->CompensationRunning());
}

TEST_F(TesselFilterTest, APictureKeepsItsOwnTimeWhenTheCompensationCopiesMeanwhile) {
  // The compensation stamps the sample it holds with each copy's time. The
  // filter reads a sample's times before it hands the sample over: a copy
  // made in between is a copy of the sample before, and the picture keeps
  // its own time. Handed over first, this sample would be the one copied,
  // and the picture would take the copy's time (one picture time on).
  filter_->EnableCompensation(true);
  VideoGraph::Options o;
  o.width = 176;
  o.height = 144;
  o.pictures = 1;
  o.paced = true;  // the source sends nothing: the test hands the samples over
  o.keepBytes = false;
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  ASSERT_TRUE(filter_->CompensationRunning());
  IMemInputPin* input = nullptr;
  ASSERT_EQ(g.encoderIn->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input)), S_OK);
  CopiedSample first(0);
  ASSERT_EQ(input->Receive(&first), S_OK);
  // Off the grid of the first sample's copies (0, 333,667, ...).
  constexpr REFERENCE_TIME kOwn = 5'012'345;
  CopiedSample second(kOwn);
  second.waitForCopy = true;
  ASSERT_EQ(input->Receive(&second), S_OK);
  input->Release();
  ASSERT_EQ(g.encoderIn->EndOfStream(), S_OK);
  bool own = false;
  for (const auto& coded : g.sink->Samples()) own = own || (coded.hasTime && coded.start == kOwn);
  EXPECT_TRUE(own) << "no picture carries the second sample's time";
  EXPECT_EQ(g.graph.control->Stop(), S_OK);
}

TEST_F(TesselFilterTest, ARebuildInsideReceiveKeepsTheTunerStandardOfTheStart) {
  // The tuner is asked at the start only: asking the graph from Receive,
  // under the receive lock, would hang against a Stop that holds the
  // graph's lock and waits for that lock. The standard changes after the
  // start; sample 3 brings a new picture time and a new engine, still PAL.
  VideoGraph::Options o;
  o.pictures = 6;
  o.paced = true;
  o.keepBytes = false;
  o.standard = AnalogVideo_PAL_B;
  o.onFill = video_filter_test::AnnounceYuy2At(3, 176, 144, 400000);
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  g.tuner.standard = AnalogVideo_NTSC_M;
  g.source->Allow(7);  // one more: the source learns that its stream ended
  LONG code = 0;
  ASSERT_EQ(g.graph.events->WaitForCompletion(60000, &code), S_OK);
  EXPECT_EQ(g.graph.control->Stop(), S_OK);
  EXPECT_EQ(g.sink->SampleCount(), 8u) << "six pictures and two sequence ends: two engines";
  EXPECT_EQ(filter_->EngineParameters().frame_rate_code, 3);
  EXPECT_EQ(filter_->EngineParameters().video_format, 1);
}

TEST_F(TesselFilterTest, AFormatChangeGivesTheNewEngineAFreshCompensationThread) {
  // The old engine's pipeline and pool go: the compensation thread that
  // submits to them goes with them, and a new one hears of the samples from
  // the change on.
  filter_->EnableCompensation(true);
  VideoGraph::Options o;
  o.pictures = 6;
  o.paced = true;
  o.keepBytes = false;
  o.onFill = video_filter_test::AnnounceYuy2At(2, 176, 144, 400000);
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  g.source->Allow(7);
  LONG code = 0;
  ASSERT_EQ(g.graph.events->WaitForCompletion(60000, &code), S_OK);
  EXPECT_EQ(filter_->CompensationSamples(), 4);  // samples 2 to 5
  EXPECT_EQ(g.graph.control->Stop(), S_OK);
}

TEST_F(TesselFilterTest, AFormatChangeToAnotherPictureSizeCodesThatSize) {
  // Sample 3 says 352 x 72 in as many bytes as 176 x 144: the new engine
  // codes 352 x 72, which the settings then answer, rather than reading
  // the new samples as pictures of the connection's size.
  VideoGraph::Options o;
  o.pictures = 6;
  o.keepBytes = false;
  o.onFill = video_filter_test::AnnounceYuy2At(3, 352, 72, 333667);
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.RunToCompletion(60000), S_OK);
  EXPECT_EQ(filter_->EngineParameters().horizontal_size, 352);
  EXPECT_EQ(filter_->EngineParameters().vertical_size, 72);
  LONG w = 0, h = 0;
  ASSERT_EQ(filter_->GetPictureSize(&w, &h), S_OK);
  EXPECT_EQ(w, 352);
  EXPECT_EQ(h, 72);
  EXPECT_EQ(g.sink->SampleCount(), 8u);  // six pictures, two sequence ends
}

TEST_F(TesselFilterTest, ATypeOnlyAskedAboutAfterTheConnectionChangesNothing) {
  // The input is asked whether it would take CIF (it would) between its
  // connection and the output's: the output type and the engine keep the
  // connected QCIF.
  VideoGraph::Options o;
  o.pictures = 2;
  o.keepBytes = false;
  VideoGraph& g = Make(o);
  ASSERT_EQ(g.graph.graph->ConnectDirect(g.source->OutputPin(), g.encoderIn, nullptr), S_OK);
  const CMediaType cif = video_filter_test::Yuy2Type(352, 288, 333667);
  EXPECT_EQ(g.encoderIn->QueryAccept(&cif), S_OK);
  ASSERT_EQ(g.graph.graph->ConnectDirect(g.encoderOut, g.sink->InputPin(), nullptr), S_OK);
  const CMediaType out = g.sink->ConnectionType();
  ASSERT_EQ(out.formattype, FORMAT_MPEG2Video);
  EXPECT_EQ(reinterpret_cast<const MPEG2VIDEOINFO*>(out.pbFormat)->hdr.bmiHeader.biWidth, 176);
  ASSERT_EQ(g.RunToCompletion(60000), S_OK);
  EXPECT_EQ(filter_->EngineParameters().horizontal_size, 176);
  EXPECT_EQ(g.sink->SampleCount(), 3u);
}

TEST_F(TesselFilterTest, TheColourDescriptionIsTheParameterBlocksForEveryLineCount) {
  // colour_primaries, transfer_characteristics and matrix_coefficients are
  // the parameter block's (5, 5, 5), whatever the picture's line count.
  struct Case {
    LONG height;
    REFERENCE_TIME frameTime;
  } cases[] = {{480, 333667}, {240, 333667}, {576, 400000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    Renew();
    VideoGraph::Options o;
    o.width = c.height == 240 ? 352 : 720;
    o.height = c.height;
    o.frameTime = c.frameTime;
    o.pictures = 1;
    graph_ = std::make_unique<VideoGraph>(static_cast<IBaseFilter*>(filter_), o);
    ASSERT_EQ(graph_->Connect(), S_OK);
    const std::vector<BYTE> header = filter_->SequenceHeaderBytes();
    bool found = false;
    for (size_t i = 0; i + 7 < header.size(); ++i) {
      if (header[i] != 0 || header[i + 1] != 0 || header[i + 2] != 1 || header[i + 3] != 0xB5) continue;
      if ((header[i + 4] >> 4) != 2) continue;  // the sequence display extension
      found = true;
      EXPECT_EQ(header[i + 4] & 1, 1);  // colour_description
      EXPECT_EQ(header[i + 5], 5);
      EXPECT_EQ(header[i + 6], 5);
      EXPECT_EQ(header[i + 7], 5);
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(TesselFilterTest, AStartWithPicturesOfAtMost288LinesSetsProgressive) {
  struct Case {
    LONG width, height;
    LONG expected;
  } cases[] = {{176, 144, 1}, {352, 288, 1}, {720, 480, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    Renew();
    ASSERT_EQ(filter_->SetProgressive(0), S_OK);
    VideoGraph::Options o;
    o.width = c.width;
    o.height = c.height;
    o.pictures = 1;
    o.keepBytes = false;
    graph_ = std::make_unique<VideoGraph>(static_cast<IBaseFilter*>(filter_), o);
    ASSERT_EQ(graph_->Connect(), S_OK);
    ASSERT_EQ(graph_->graph.control->Pause(), S_OK);
    LONG progressive = -1;
    ASSERT_EQ(filter_->GetProgressive(&progressive), S_OK);
    EXPECT_EQ(progressive, c.expected);
    EXPECT_EQ(graph_->graph.control->Stop(), S_OK);
  }
}

}  // namespace
