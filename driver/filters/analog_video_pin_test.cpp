// The analog capture filter's video pins: the intersection and set-format
// arithmetic on callers' headers, the format query and decoder windows, and
// the capture pin streaming through the real DMA stream over a fake video
// channel (frame info, counters, early and channel-change mute, bad-buffer
// marks, refused buffers, Stop when the decoder refuses), the HD format, and
// the video port pin's encoder feed.
#include "driver/filters/analog_video_pin.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "driver/filters/analog_capture_tables.h"
#include "driver/filters/analog_vbi_audio_pins.h"
#include "driver/filters/capture_pin_steps.h"
#include "driver/filters/testing/hooked_services.h"
#include "driver/filters/testing/video_pin_bed.h"
#include "platform/kernel/world_ext.h"
#include "platform/ks/testing/ks_test.h"

namespace {

using namespace AnalogVideo;
using video_bed::Bytes;
using video_bed::VideoFormat;

// One PAL frame of packed 4:2:2 data at two bytes a pixel: a 1440-byte stride times 576 lines,
// 829440 bytes; most streaming tests queue frames of exactly this extent.
constexpr uint32_t kPalFrame = 720 * 2 * 576;

// A caller's range: the descriptor's with the caller's header.
KS_DATARANGE_VIDEO CallerRange(int32_t width, int32_t height, int64_t frameTime, bool hd = false) {
  // Starting from the descriptor's own range keeps every field but the header equal, so each
  // mismatch case below changes just the one field it names.
  KS_DATARANGE_VIDEO r = VideoCaptureRange(hd, 0);
  r.VideoInfoHeader = VideoFormat(width, height, frameTime, hd).VideoInfoHeader;
  return r;
}

// Always intersects against the standard descriptor range, with a buffer of exactly one
// KS_DATAFORMAT_VIDEOINFOHEADER; each caller expects the reported size to be that full 152-byte
// format.
KS_DATAFORMAT_VIDEOINFOHEADER Intersect(const KS_DATARANGE_VIDEO& caller, uint32_t selected,
                                        NTSTATUS* status) {
  KS_DATAFORMAT_VIDEOINFOHEADER out{};
  ULONG size = 0;
  *status = IntersectVideoRange(&caller.DataRange, &VideoCaptureRange(false, 0).DataRange, selected,
                                sizeof out, &out, &size);
  EXPECT_EQ(size, sizeof out);
  return out;
}

// --- intersection -------------------------------------------------------------

TEST(VideoIntersection, AFieldRateDoublesTheHeightAndTheStandardPicksTheFrameRate) {
  NTSTATUS status;
  // 200000 (100 ns units) is a field time. The answer doubles it to a 400000 frame time (25 frames
  // a second) and doubles the 288 lines to 576, so biSizeImage is 720 x 2 x 576 and dwBitRate
  // 829440 x 25.
  KS_DATAFORMAT_VIDEOINFOHEADER r = Intersect(CallerRange(720, 288, 200000), 0, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  const KS_VIDEOINFOHEADER& h = r.VideoInfoHeader;
  // 152 is the KS_DATAFORMAT_VIDEOINFOHEADER form; the header-2 form would give 176.
  EXPECT_EQ(r.DataFormat.FormatSize, 152u);
  EXPECT_EQ(h.bmiHeader.biWidth, 720);
  EXPECT_EQ(h.bmiHeader.biHeight, 576);
  EXPECT_EQ(h.rcTarget.right, 720);
  EXPECT_EQ(h.rcTarget.bottom, 576);
  EXPECT_EQ(h.rcSource.bottom, 576);
  EXPECT_EQ(h.AvgTimePerFrame, 400000);
  EXPECT_EQ(h.bmiHeader.biSizeImage, kPalFrame);
  EXPECT_EQ(r.DataFormat.SampleSize, kPalFrame);
  EXPECT_EQ(h.dwBitRate, kPalFrame * 25);
  // The selected standard wins over the requested rate.
  r = Intersect(CallerRange(720, 240, 166833), 0x10, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(r.VideoInfoHeader.AvgTimePerFrame, 400000);
  EXPECT_EQ(r.VideoInfoHeader.bmiHeader.biHeight, 480);
  // Standard 0x1 gives 333667 although 400000 was asked. The rate then follows 30 frames: 720 x 2
  // x 480 x 30.
  r = Intersect(CallerRange(720, 480, 400000), 0x1, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(r.VideoInfoHeader.AvgTimePerFrame, 333667);
  EXPECT_EQ(r.VideoInfoHeader.dwBitRate, 720u * 2 * 480 * 30);
}

TEST(VideoIntersection, SizeRulesAndMismatches) {
  const KS_DATARANGE_VIDEO caller = CallerRange(720, 576, 400000);
  const KSDATARANGE* own = &VideoCaptureRange(false, 0).DataRange;
  KS_DATAFORMAT_VIDEOINFOHEADER out{};
  ULONG size = 0;
  // The zero-size probe still reports the size needed (152), so the caller can allocate and ask
  // again.
  EXPECT_EQ(IntersectVideoRange(&caller.DataRange, own, 0, 0, &out, &size), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 152u);
  // A buffer size with no buffer is refused outright, before any matching.
  EXPECT_EQ(IntersectVideoRange(&caller.DataRange, own, 0, 152, nullptr, &size), STATUS_UNSUCCESSFUL);
  // One byte short of 152 is enough to refuse.
  EXPECT_EQ(IntersectVideoRange(&caller.DataRange, own, 0, 151, &out, &size), STATUS_BUFFER_TOO_SMALL);

  // Each case edits one field of an otherwise matching caller range; every one must end in
  // STATUS_NO_MATCH, whether from a plain mismatch or from an image size that cannot be stated.
  struct Case {
    const char* what;
    void (*edit)(KS_DATARANGE_VIDEO*);
  };
  const Case cases[] = {
      {"other caps", [](KS_DATARANGE_VIDEO* r) { r->ConfigCaps.MaxOutputSize.cx = 1920; }},
      {"other sample size", [](KS_DATARANGE_VIDEO* r) { r->DataRange.SampleSize = 1; }},
      {"other flags word", [](KS_DATARANGE_VIDEO* r) { r->StreamDescriptionFlags = 1; }},
      {"no bits", [](KS_DATARANGE_VIDEO* r) { r->VideoInfoHeader.bmiHeader.biBitCount = 0; }},
      {"negative width", [](KS_DATARANGE_VIDEO* r) { r->VideoInfoHeader.bmiHeader.biWidth = -720; }},
      {"INT_MIN height", [](KS_DATARANGE_VIDEO* r) { r->VideoInfoHeader.bmiHeader.biHeight = INT32_MIN; }},
      {"doubling overflows",
       [](KS_DATARANGE_VIDEO* r) {
         // A field time makes the height double: 2^30 lines doubled is 2^31, past INT32_MAX.
         r->VideoInfoHeader.AvgTimePerFrame = 200000;
         r->VideoInfoHeader.bmiHeader.biHeight = INT32_MAX / 2 + 1;
       }},
      {"image of 4 GB",
       [](KS_DATARANGE_VIDEO* r) {
         // 65536 x 2 bytes x 32768 lines is exactly 2^32 bytes, one past what a 32-bit image size
         // holds.
         r->VideoInfoHeader.bmiHeader.biWidth = 65536;
         r->VideoInfoHeader.bmiHeader.biHeight = 32768;
       }},
      {"other frame time", [](KS_DATARANGE_VIDEO* r) { r->VideoInfoHeader.AvgTimePerFrame = 500000; }},
      {"other specifier",
       [](KS_DATARANGE_VIDEO* r) { r->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE; }},
      {"second header form",
       [](KS_DATARANGE_VIDEO* r) { r->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO2; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so edits never stack up.
    KS_DATARANGE_VIDEO edited = caller;
    c.edit(&edited);
    EXPECT_EQ(IntersectVideoRange(&edited.DataRange, own, 0, sizeof out, &out, &size), STATUS_NO_MATCH)
        << c.what;
  }

  // Any other bit count is answered with the image it gives: only a set
  // format hands it to the channel.
  KS_DATARANGE_VIDEO wide = caller;
  // 24 bits a pixel still matches, and the image is recomputed from it: 720 x 3 x 576 = 1244160
  // bytes in both biSizeImage and SampleSize.
  wide.VideoInfoHeader.bmiHeader.biBitCount = 24;
  ASSERT_EQ(IntersectVideoRange(&wide.DataRange, own, 0, sizeof out, &out, &size), STATUS_SUCCESS);
  EXPECT_EQ(out.VideoInfoHeader.bmiHeader.biSizeImage, 720u * 3 * 576);
  EXPECT_EQ(out.DataFormat.SampleSize, 720u * 3 * 576);
}

TEST(VideoIntersection, ACallerRangeIsReadNoFurtherThanItReaches) {
  // A bare KSDATARANGE naming the video-info specifier: nothing after it is
  // read (the block ends there).
  auto bare = std::make_unique<KSDATARANGE>(VideoCaptureRange(false, 0).DataRange);
  bare->FormatSize = sizeof(KSDATARANGE);
  KS_DATAFORMAT_VIDEOINFOHEADER out{};
  ULONG size = 0;
  EXPECT_EQ(
      IntersectVideoRange(bare.get(), &VideoCaptureRange(false, 0).DataRange, 0, sizeof out, &out, &size),
      STATUS_NO_MATCH);
}

// --- set format -------------------------------------------------------------

TEST(VideoSetFormat, AZeroTargetIsTakenFromTheHeader) {
  // A default 720 x 576 format with its target rectangle cleared.
  KS_DATAFORMAT_VIDEOINFOHEADER f = VideoFormat(720, 576);
  f.VideoInfoHeader.rcTarget = {};
  uint32_t image = 0;
  // The zero target is filled from biWidth x biHeight (720, 576) and written back into the format;
  // the image size is then one PAL frame.
  ASSERT_EQ(CheckVideoFormat(&f.DataFormat, &VideoCaptureRange(false, 0).DataRange, &image), STATUS_SUCCESS);
  EXPECT_EQ(image, kPalFrame);
  EXPECT_EQ(f.VideoInfoHeader.rcTarget.right, 720);
  EXPECT_EQ(f.VideoInfoHeader.rcTarget.bottom, 576);
}

TEST(VideoSetFormat, RefusesWhatTheChannelCouldNotWriteSafely) {
  // A copy of the range with a horizontal grid of 8: 720 and 168 (21 x 8) lie on it, 724 does not.
  KS_DATARANGE_VIDEO gridded = VideoCaptureRange(false, 0);
  gridded.ConfigCaps.OutputGranularityX = 8;
  struct Case {
    const char* what;
    void (*edit)(KS_DATAFORMAT_VIDEOINFOHEADER*);
    bool gridRange;
    NTSTATUS expected;
  };
  // Each case edits a 720 x 576 format. A case names whether it is checked against the gridded
  // range and which status it must give.
  const Case cases[] = {
      {"fits", [](KS_DATAFORMAT_VIDEOINFOHEADER*) {}, false, STATUS_SUCCESS},
      {"off the width grid",
       [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->VideoInfoHeader.rcTarget.right = 724; }, true,
       STATUS_NO_MATCH},
      {"on the width grid",
       [](KS_DATAFORMAT_VIDEOINFOHEADER* f) {
         // Narrowing the target alone would fail; biWidth shrinks with it so the stride still
         // holds the target.
         f->VideoInfoHeader.rcTarget.right = 168;
         f->VideoInfoHeader.bmiHeader.biWidth = 168;
       },
       true, STATUS_SUCCESS},
      {"wider than the range",
       [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->VideoInfoHeader.rcTarget.right = 770; }, false,
       STATUS_NO_MATCH},
      {"target wider than the stride",
       [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->VideoInfoHeader.bmiHeader.biWidth = 640; }, false,
       STATUS_NO_MATCH},
      {"target taller than the image",
       [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->VideoInfoHeader.bmiHeader.biHeight = 480; }, false,
       STATUS_NO_MATCH},
      {"top-down header",
       [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->VideoInfoHeader.bmiHeader.biHeight = -576; }, false,
       STATUS_SUCCESS},
      {"INT_MIN height",
       [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->VideoInfoHeader.bmiHeader.biHeight = INT32_MIN; }, false,
       STATUS_NO_MATCH},
      {"32 bits: lines wider than the port's",
       [](KS_DATAFORMAT_VIDEOINFOHEADER* f) {
         // Twice the bits per pixel with twice the image is accepted: the lines are wider than
         // what the port writes, so the channel stays inside each line.
         f->VideoInfoHeader.bmiHeader.biBitCount = 32;
         f->VideoInfoHeader.bmiHeader.biSizeImage *= 2;
       },
       false, STATUS_SUCCESS},
      {"8 bits: lines narrower than the port's",
       [](KS_DATAFORMAT_VIDEOINFOHEADER* f) {
         // Below 16 bits a pixel is refused even with a matching image size.
         f->VideoInfoHeader.bmiHeader.biBitCount = 8;
         f->VideoInfoHeader.bmiHeader.biSizeImage /= 2;
       },
       false, STATUS_NO_MATCH},
      {"image below the header's",
       [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->VideoInfoHeader.bmiHeader.biSizeImage -= 1; }, false,
       STATUS_NO_MATCH},
      {"width wrapping the stride",
       [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->VideoInfoHeader.bmiHeader.biWidth = INT32_MAX; }, false,
       STATUS_NO_MATCH},
      {"short format", [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->DataFormat.FormatSize = 151; }, false,
       STATUS_UNSUCCESSFUL},
      {"other specifier",
       [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_NONE; }, false,
       STATUS_NO_MATCH},
  };
  // Every case starts again from an unedited format.
  for (const Case& c : cases) {
    KS_DATAFORMAT_VIDEOINFOHEADER f = VideoFormat(720, 576);
    c.edit(&f);
    uint32_t image = 0;
    const KSDATARANGE* range = c.gridRange ? &gridded.DataRange : &VideoCaptureRange(false, 0).DataRange;
    EXPECT_EQ(CheckVideoFormat(&f.DataFormat, range, &image), c.expected) << c.what;
  }
}

// --- format query and windows ---------------------------------------------------

TEST(VideoFormatQuery, FlagsFrameTimeAndVbiLinesByFormat) {
  struct Case {
    int32_t width, height;
    bool fifty;
    uint32_t flags;
    int64_t frameTime;
    uint32_t vbiLines;
  };
  // Flags follow the table: 0x47 for 576 lines at 50 Hz and 0x87 for 480 at 60 Hz. Lines that fit
  // one field drop the both-fields bit (0x47 to 0x45, 0x87 to 0x85), and wide formats add 0x20
  // (0x67, 0xA7, and 0xA3 for 1440 x 525). The 17 VBI lines passed in are kept only for narrow 50
  // Hz formats: 60 Hz gives 12 and wide formats 0.
  const Case cases[] = {
      {720, 576, true, 0x47, 400000, 17},  {720, 288, true, 0x45, 400000, 17},
      {720, 480, false, 0x87, 333667, 12}, {720, 240, false, 0x85, 333667, 12},
      {720, -576, true, 0x47, 400000, 17}, {1440, 525, false, 0xA3, 333667, 0},
      {1920, 1080, true, 0x67, 400000, 0}, {1920, 1080, false, 0xA7, 333667, 0},
  };
  for (const Case& c : cases) {
    KS_DATAFORMAT_VIDEOINFOHEADER f = VideoFormat(c.width, c.height);
    VideoCaptureFormat q{};
    // 17 is passed as the pin's 50 Hz VBI count in every case.
    ASSERT_TRUE(
        QueryVideoCaptureFormat(f.VideoInfoHeader.rcTarget, &f.VideoInfoHeader.bmiHeader, c.fifty, 17, &q))
        << c.width << "x" << c.height;
    EXPECT_EQ(q.captureFlags, c.flags) << c.width << "x" << c.height;
    EXPECT_EQ(q.frameTime, c.frameTime);
    EXPECT_EQ(q.vbiLines, c.vbiLines) << c.width << "x" << c.height;
    EXPECT_EQ(q.stride, uint32_t(c.width) * 2);
    // frameSize uses the absolute height, so -576 gives the same 829440 bytes as 576.
    EXPECT_EQ(q.frameSize, uint32_t(c.width) * 2 * uint32_t(c.height < 0 ? -c.height : c.height));
  }
}

TEST(VideoWindows, CapturePortAndLineChoice) {
  KS_DATAFORMAT_VIDEOINFOHEADER f = VideoFormat(720, 576);
  VideoCaptureFormat q{};
  ASSERT_TRUE(
      QueryVideoCaptureFormat(f.VideoInfoHeader.rcTarget, &f.VideoInfoHeader.bmiHeader, true, 17, &q));
  VideoOutputFormat w = CaptureWindow(true, q, 7);
  EXPECT_EQ(w.y0, 22);
  EXPECT_EQ(w.x1, 720);
  EXPECT_EQ(w.y1, 22 + 288);
  EXPECT_EQ(w.outputLines, 288);  // one field of the two
  EXPECT_EQ(w.outputPixels, 720);
  EXPECT_EQ(w.secondWindowEnable, 1u);
  EXPECT_EQ(w.scalingOn, 1u);
  EXPECT_EQ(w.secondY0, 5);
  EXPECT_EQ(w.secondY1, 21);
  EXPECT_EQ(w.secondOutputPixels, 1440);
  f = VideoFormat(720, 240, 333667);
  ASSERT_TRUE(
      QueryVideoCaptureFormat(f.VideoInfoHeader.rcTarget, &f.VideoInfoHeader.bmiHeader, false, 17, &q));
  w = CaptureWindow(false, q, 7);
  EXPECT_EQ(w.y0, 17);
  EXPECT_EQ(w.y1, 17 + 240);
  EXPECT_EQ(w.outputLines, 240);
  EXPECT_EQ(w.secondY0, 5);
  // A top-down target asks the decoder for as many lines as an upright one.
  f = VideoFormat(720, -576);
  ASSERT_TRUE(
      QueryVideoCaptureFormat(f.VideoInfoHeader.rcTarget, &f.VideoInfoHeader.bmiHeader, true, 17, &q));
  EXPECT_EQ(q.height, -576);
  w = CaptureWindow(true, q, 7);
  EXPECT_EQ(w.outputLines, 288);

  // The port window neither scales nor opens a second window. Its secondY0 is the VBI first line
  // passed in (6), and secondY1 (23) is the line before the picture starts at 24.
  w = VideoPortWindow(true, 6);
  EXPECT_EQ(w.y0, 24);
  EXPECT_EQ(w.y1, 24 + 288);
  EXPECT_EQ(w.outputLines, 288);
  EXPECT_EQ(w.outputPixels, 720);
  EXPECT_EQ(w.secondWindowEnable, 0u);
  EXPECT_EQ(w.scalingOn, 0u);
  EXPECT_EQ(w.secondY0, 6);
  EXPECT_EQ(w.secondY1, 23);
  w = VideoPortWindow(false, 6);
  EXPECT_EQ(w.y0, 22);
  EXPECT_EQ(w.outputLines, 240);
  EXPECT_EQ(w.secondY0, 10);

  // The application's standard decides when set: 0x10 gives 625 lines and 0x1 gives 525, whatever
  // the code and field rate say.
  EXPECT_TRUE(VideoPortLines625(0x10, 2, 1));
  EXPECT_FALSE(VideoPortLines625(0x1, 1, 0));
  // Without one, decoder codes 1, 3, 5 and 6 give 625 lines and 2, 4 and 7 give 525, even against
  // the field rate passed.
  for (uint32_t code : {1u, 3u, 5u, 6u}) EXPECT_TRUE(VideoPortLines625(0, code, 1)) << code;
  for (uint32_t code : {2u, 4u, 7u}) EXPECT_FALSE(VideoPortLines625(0, code, 0)) << code;
  // Codes 0 and 9 fall through to the field rate: 0 gives 625 lines, 1 gives 525.
  EXPECT_TRUE(VideoPortLines625(0, 0, 0));
  EXPECT_FALSE(VideoPortLines625(0, 9, 1));
}

// --- the pins on a card -------------------------------------------------------

class VideoPinTest : public KsTest {
 protected:
  // The bed is stopped before the base fixture's own teardown runs.
  void TearDown() override {
    bed.Stop();
    KsTest::TearDown();
  }

  static void Yield() { video_bed::Bed::Yield(); }

  // A running capture pin with `frames` buffers of `extent` bytes queued.
  KsPinHandle* RunPin(const KS_DATAFORMAT_VIDEOINFOHEADER& format, uint32_t frames, uint32_t extent) {
    NTSTATUS status;
    KsPinHandle* pin = bed.CreatePin(video_bed::kVideoPin, Bytes(format), &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // Status was already checked; a null pin ends here so callers can assert on it.
    if (pin == nullptr) return nullptr;
    EXPECT_EQ(pin->AssignClock(), STATUS_SUCCESS);
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (uint32_t i = 0; i < frames; ++i) {
      // The second argument is 64 x i, so no two queued frames share it.
      KsFrame* frame = pin->NewFrame(extent, 64 * i, kFrameHeaderSize);
      EXPECT_EQ(pin->Submit(frame), STATUS_PENDING);
    }
    Yield();
    return pin;
  }

  struct Delivered {
    KSSTREAM_HEADER header;
    KS_FRAME_INFO info;
    uint32_t firstWord;
    bool uniform;  // every word of the extent equals the first
  };
  // Finishes `count` frames, taking each completed frame and queueing it
  // again.
  std::vector<Delivered> Stream(KsPinHandle* pin, uint32_t count, std::function<void(uint32_t)> before = {}) {
    std::vector<Delivered> out;
    for (uint32_t k = 0; k < count; ++k) {
      if (before) before(k);
      bed.Finish(1);
      Yield();
      while (KsFrame* frame = pin->TakeCompleted()) {
        Delivered d{};
        d.header = *frame->header;
        d.info = video_bed::FrameInfo(frame);
        std::memcpy(&d.firstWord, frame->data, 4);
        // Uniform: the frame equals itself shifted by one word.
        d.uniform =
            frame->extent < 8 || std::memcmp(frame->data, frame->data + 4, (frame->extent & ~3u) - 4) == 0;
        out.push_back(d);
        EXPECT_EQ(frame->status, STATUS_SUCCESS);
        EXPECT_EQ(pin->Submit(frame), STATUS_PENDING);
      }
      Yield();
    }
    return out;
  }

  video_bed::Bed bed;
};

TEST_F(VideoPinTest, FramesCarryTheirInfoAndTheFirst46AfterRunAreEmpty) {
  ASSERT_TRUE(bed.Start());
  KsPinHandle* pin = RunPin(VideoFormat(720, 576), 6, kPalFrame);
  ASSERT_NE(pin, nullptr);
  // The channel runs PAL at 50 Hz with the VBI lines before the picture.
  const DmaChannelFormat& format = bed.Channel().format;
  EXPECT_EQ(format.words[0], 16u);
  EXPECT_EQ(format.words[1], 720u);
  EXPECT_EQ(format.words[2], 576u);
  EXPECT_EQ(format.words[3], 1440u);
  EXPECT_EQ(format.words[4], 17u);
  EXPECT_EQ(format.flags, 0x47u);
  EXPECT_EQ(format.streamType, DmaStreamType::Video);
  EXPECT_TRUE(bed.Channel().running);
  EXPECT_EQ(bed.FrontEnd().decoderOutputState & kVideoOutputRunning, kVideoOutputRunning);
  EXPECT_EQ(bed.FrontEnd().captureWidth, 720u);
  EXPECT_EQ(*bed.FrontEnd().captureFlags, 0x47u);

  // Only the first frame carries the start flags 0x4C on top of 0x111. Picture numbers count from
  // 0 with no drops. Frames 0 to 45 (46 in all) come back with no data used, the channel-change
  // mute of the default 45 frames. Each frame is still filled: the first five with the 0x80008000
  // fill, later ones with the channel's own word.
  std::vector<Delivered> frames = Stream(pin, 50);
  ASSERT_EQ(frames.size(), 50u);
  for (uint32_t k = 0; k < frames.size(); ++k) {
    const Delivered& d = frames[k];
    const uint32_t startFlags = k == 0 ? kStartFlags : 0;
    EXPECT_EQ(d.header.OptionsFlags, kBufferFlags | startFlags) << k;
    EXPECT_EQ(d.header.Duration, 400000) << k;
    EXPECT_EQ(d.header.PresentationTime.Numerator, 1u);
    EXPECT_EQ(d.info.ExtendedHeaderSize, kFrameInfoSize);
    EXPECT_EQ(d.info.PictureNumber, int64_t(k)) << k;
    EXPECT_EQ(d.info.DropCount, 0);
    EXPECT_EQ(d.info.dwFrameFlags, 0u);
    EXPECT_EQ(d.header.DataUsed, k <= 45 ? 0u : kPalFrame) << k;
    // The first five are muted; later ones hold the picture.
    EXPECT_TRUE(d.uniform) << k;
    EXPECT_EQ(d.firstWord, k < 5 ? kDefaultFillData : bed.Channel().fillWord) << k;
    if (k > 0) {
      EXPECT_GT(d.header.PresentationTime.Time, frames[k - 1].header.PresentationTime.Time);
    }
  }
  EXPECT_FALSE(bed.Channel().overrun);
  // Stop closes the channel once and clears the video-output bit in the front end's decoder output
  // state.
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(bed.bridge->closes, 1u);
  EXPECT_EQ(bed.FrontEnd().decoderOutputState & kVideoOutputRunning, 0u);
}

TEST_F(VideoPinTest, EarlyMuteFillsDarkFramesInTheCheckWindowAndForceMuteFillsAll) {
  ASSERT_TRUE(bed.Start());
  KsPinHandle* pin = RunPin(VideoFormat(720, 576), 6, kPalFrame);
  ASSERT_NE(pin, nullptr);
  // 1000 frames since the last tune keeps the channel-change mute out of the way, so every frame
  // carries its full size.
  bed.FrontEnd().channelChangeFrames = 1000;  // long after the last tune
  // Odd frames dark (all zero words), even ones not; one mostly-dark frame
  // with every other word zero.
  auto fill = [&](uint32_t k) { bed.Channel().fillWord = k == 6 ? 0x00001080 : (k % 2 ? 0 : 0x10801080); };
  std::vector<Delivered> frames = Stream(pin, 26, fill);
  ASSERT_EQ(frames.size(), 26u);
  for (uint32_t k = 0; k < frames.size(); ++k) {
    const bool dark = k % 2 == 1 || k == 6;
    const bool filled = k < 5 || (k < 20 && dark);
    const uint32_t written = k == 6 ? 0x00001080 : (k % 2 ? 0 : 0x10801080);
    EXPECT_EQ(frames[k].header.DataUsed, kPalFrame) << k;
    EXPECT_EQ(frames[k].firstWord, filled ? kDefaultFillData : written) << k;
  }
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);

  // ForceMute, and a fill value of the card's own.
  bed.Card()->registry->WriteDword("ForceMute", 1, "AnlgVideoCap");
  bed.Card()->registry->WriteDword("VideoFillData", 0x10801080, "AnlgVideoCap");
  bed.pins.clear();
  pin = RunPin(VideoFormat(720, 576), 4, kPalFrame);
  ASSERT_NE(pin, nullptr);
  bed.FrontEnd().channelChangeFrames = 1000;
  frames = Stream(pin, 30, [&](uint32_t) { bed.Channel().fillWord = 0x20202020; });
  ASSERT_EQ(frames.size(), 30u);
  for (uint32_t k = 0; k < frames.size(); ++k) EXPECT_EQ(frames[k].firstWord, 0x10801080u) << k;
}

TEST_F(VideoPinTest, BadBufferMarksAndBlankingFillTheFrame) {
  ASSERT_TRUE(bed.Start());
  KsPinHandle* pin = RunPin(VideoFormat(720, 576), 6, kPalFrame);
  ASSERT_NE(pin, nullptr);
  bed.FrontEnd().channelChangeFrames = 1000;
  std::vector<Delivered> frames = Stream(pin, 30, [&](uint32_t k) {
    // Two bad buffers from frame 22 give frames 22 and 23 the 0x800A800A fill. Blanking set before
    // frame 26 and cleared before 27 fills 26 alone. dwFrameFlags stays 0, so the channel's
    // bad-buffer mark never reaches the client.
    if (k == 22) bed.Channel().badBuffers = 2;
    if (k == 26) bed.FrontEnd().videoAdapter->Blank(1, 32);
    if (k == 27) bed.FrontEnd().videoAdapter->Blank(0, 32);
  });
  ASSERT_EQ(frames.size(), 30u);
  // Starts at 20 so the early-mute window does not colour the results.
  for (uint32_t k = 20; k < frames.size(); ++k) {
    const bool bad = k == 22 || k == 23 || k == 26;
    EXPECT_EQ(frames[k].firstWord, bad ? kBadBufferFill : bed.Channel().fillWord) << k;
    EXPECT_TRUE(frames[k].uniform) << k;
    EXPECT_EQ(frames[k].info.dwFrameFlags, 0u) << k;
  }
}

TEST_F(VideoPinTest, DataUsedAndFillsStayWithinTheFrame) {
  ASSERT_TRUE(bed.Start());
  // A header claiming more image than the frames hold.
  KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat(720, 576);
  // biSizeImage 64 KB beyond the frames' extent. DataUsed is held to the extent, 829440, and the
  // forced fill covers that extent evenly without running past it.
  format.VideoInfoHeader.bmiHeader.biSizeImage = kPalFrame + 65536;
  bed.Card()->registry->WriteDword("ForceMute", 1, "AnlgVideoCap");
  KsPinHandle* pin = RunPin(format, 4, kPalFrame);
  ASSERT_NE(pin, nullptr);
  bed.FrontEnd().channelChangeFrames = 1000;
  const std::vector<Delivered> frames = Stream(pin, 8);
  ASSERT_EQ(frames.size(), 8u);
  for (const Delivered& d : frames) {
    EXPECT_EQ(d.header.DataUsed, kPalFrame);
    EXPECT_TRUE(d.uniform);
  }
}

TEST_F(VideoPinTest, BuffersTheChannelCannotTakeGoBackEmptyAtOnce) {
  ASSERT_TRUE(bed.Start());
  NTSTATUS status;
  KsPinHandle* pin = bed.CreatePin(video_bed::kVideoPin, Bytes(VideoFormat(720, 576)), &status);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // Two bytes short of a frame (the channel would write past it), and more
  // mappings than two page tables hold (page-aligned: one per page).
  // Each comes back failed, so a client tells it from a mute frame (success
  // with no data) and does not hand it in again for ever.
  KsFrame* small = pin->NewFrame(kPalFrame - 2, 0, kFrameHeaderSize);
  KsFrame* huge = pin->NewFrame(1025 * video_bed::kPage, 0, kFrameHeaderSize);
  for (auto [frame, why] : {std::pair{small, Unfillable::Short}, std::pair{huge, Unfillable::Scattered}}) {
    EXPECT_EQ(pin->Submit(frame), STATUS_PENDING);
    Yield();
    ASSERT_TRUE(pin->WaitCompleted(1, 1000));
    KsFrame* back = pin->TakeCompleted();
    EXPECT_EQ(back, frame);
    EXPECT_EQ(back->status, why);
    EXPECT_EQ(back->header->DataUsed, 0u);
  }
  EXPECT_EQ(bed.Stream()->RingCount(), 0u);
  EXPECT_EQ(bed.Channel().starts, 0u);
  EXPECT_EQ(bed.VideoContext(pin)->refusedCount, 2u);
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_FALSE(bed.Channel().overrun);
}

// Another processor stops the pin while its Process maps a frame: Process
// looks at the stream again under the pin lock and hands the frame to no
// stream that is being taken down or is gone. The stream stops where its
// deferred calls can be waited for.
TEST_F(VideoPinTest, AStopDuringProcessLeavesTheFrameOutOfTheClosedStream) {
  ASSERT_TRUE(bed.Start());
  KsPinHandle* pin = RunPin(VideoFormat(720, 576), 2, kPalFrame);
  ASSERT_NE(pin, nullptr);
  CVideoCapturePin* context = bed.VideoContext(pin);
  ASSERT_NE(context, nullptr);
  // The hooked services call Stop from inside Process when it asks for the frame's next page.
  // Process then finds the stream gone and leaves the frame pending. Own services are put back
  // before the final state change.
  HookedServices hooked(context->services);
  COsServices* own = context->services;
  context->services = &hooked;
  hooked.onNextPage = [&] { EXPECT_EQ(context->Stop(), STATUS_SUCCESS); };
  KsFrame* frame = pin->NewFrame(kPalFrame, 0, kFrameHeaderSize);
  ASSERT_EQ(pin->Submit(frame), STATUS_PENDING);
  // Up to 100 yields for Process to reach the hook; then one more.
  for (int i = 0; i < 100 && hooked.stepsRun == 0; ++i) Yield();
  Yield();
  context->services = own;
  EXPECT_EQ(hooked.stepsRun, 1);
  EXPECT_EQ(bed.bridge->closes, 1u);
  EXPECT_EQ(context->stream, nullptr);
  EXPECT_EQ(frame->status, STATUS_PENDING);  // still the client's, for the next run
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(bed.bridge->dispatcher.skippedFlushes, 0);
}

TEST_F(VideoPinTest, TheStreamStopsWhereItsDeferredCallsCanBeWaitedFor) {
  ASSERT_TRUE(bed.Start());
  KsPinHandle* pin = RunPin(VideoFormat(720, 576), 4, kPalFrame);
  ASSERT_NE(pin, nullptr);
  // A pause and run round trip keeps the stream. Only the final stop closes the channel, once, and
  // no flush is skipped.
  Stream(pin, 2);
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(bed.bridge->closes, 1u);
  EXPECT_EQ(bed.bridge->dispatcher.skippedFlushes, 0);
}

TEST_F(VideoPinTest, StopWithARefusedOutputDisableStillClosesAndTheChannelOpensAgain) {
  ASSERT_TRUE(bed.Start());
  KsPinHandle* pin = RunPin(VideoFormat(720, 576), 4, kPalFrame);
  ASSERT_NE(pin, nullptr);
  Stream(pin, 3);
  ASSERT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  // 19 is the decoder's refusal (kDecoderRefused).
  fake_decoder::Fake().results["Video.EnableOutput"] = 19;
  // Reported as a failure, as the VBI and encoder pins report it: the
  // decoder's own 19 would read as success to kernel streaming.
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(fake_decoder::Fake().CallsOf("Video.EnableOutput").back().args[1], 0);
  EXPECT_EQ(bed.bridge->closes, 1u);
  EXPECT_EQ(bed.Stream(), nullptr);
  CVideoCapturePin* context = bed.VideoContext(pin);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->stream, nullptr);
  EXPECT_EQ(context->clock, nullptr);
  EXPECT_EQ(context->usageHeld, 0u);
  // Every queued frame came back.
  while (KsFrame* frame = pin->TakeCompleted())
    EXPECT_TRUE(frame->status == STATUS_CANCELLED || frame->status == STATUS_SUCCESS);

  fake_decoder::Fake().results.clear();
  // A second stop finds nothing to take down. Running again opens the channel a second time, and
  // the new stream starts over: start flags on the first frame, picture number 0.
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);  // nothing left to take down
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(bed.bridge->opens, 2u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(pin->Submit(pin->NewFrame(kPalFrame, 0, kFrameHeaderSize)), STATUS_PENDING);
  Yield();
  bed.FrontEnd().channelChangeFrames = 1000;
  std::vector<Delivered> frames = Stream(pin, 3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].header.OptionsFlags & kStartFlags, kStartFlags);
  EXPECT_EQ(frames[0].info.PictureNumber, 0);

  // With the VBI output running, Stop leaves the shared output enabled.
  bed.FrontEnd().decoderOutputState |= kVbiOutputRunning;
  auto disables = [] {
    size_t n = 0;
    for (const fake_decoder::Call& c : fake_decoder::Fake().CallsOf("Video.EnableOutput"))
      n += c.args[1] == 0;
    return n;
  };
  const size_t before = disables();
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(disables(), before);
  EXPECT_EQ(bed.FrontEnd().decoderOutputState, kVbiOutputRunning);
}

// A first Acquire that fails once the stream is open leaves the pin in Stop,
// where it is never stopped: closing the pin gives the channel back.
TEST_F(VideoPinTest, ClosingAfterAFailedAcquireGivesTheChannelBack) {
  ASSERT_TRUE(bed.Start());
  NTSTATUS status;
  KsPinHandle* pin = bed.CreatePin(video_bed::kVideoPin, Bytes(VideoFormat(720, 576)), &status);
  ASSERT_NE(pin, nullptr);
  // The pin's own framing (its set format made it) with no frame size.
  auto* ks = static_cast<PKSPIN>(pin->KernelObject());
  auto* framing = const_cast<KSALLOCATOR_FRAMING_EX*>(ks->Descriptor->AllocatorFraming);
  ASSERT_NE(framing, &kVideoCaptureFraming);
  // A zero frame size makes Acquire fail after the channel is open (one open, no close). The pin
  // stays in Stop, and closing it is what gives the channel back.
  framing->FramingItem[0].FramingRange.Range.MinFrameSize = 0;
  EXPECT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(pin->State(), KSSTATE_STOP);
  EXPECT_EQ(bed.bridge->opens, 1u);
  EXPECT_EQ(bed.bridge->closes, 0u);
  bed.pins.clear();
  EXPECT_EQ(bed.bridge->closes, 1u);
}

// The format query reads the decoder's standard and field rate for the
// frame time and capture flags, and the decoder output configuration reads
// them again for its window and the lines the channel skips. The capture
// flags word reads 3 while the query runs.
TEST_F(VideoPinTest, TheDecoderOutputReadsTheFieldRateAgainForItsWindow) {
  ASSERT_TRUE(bed.Start());
  NTSTATUS status;
  KsPinHandle* pin = bed.CreatePin(video_bed::kVideoPin, Bytes(VideoFormat(720, 576)), &status);
  ASSERT_NE(pin, nullptr);
  FrontEndRecord& fe = bed.FrontEnd();
  // The capture flags pointer is aimed at a word the bed can read, starting from 0x55.
  fe.captureFlags = &fe.captureFlagsWord;
  fe.captureFlagsWord = 0x55;
  // With the standard query refused, Acquire fails, leaving the word at 3 as written during the
  // query.
  fake_decoder::Fake().results["Video.GetStandard"] = 19;
  EXPECT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(fe.captureFlagsWord, 3u);
  EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  fake_decoder::Fake().results.clear();

  // 50 Hz at the first read, 60 Hz at the second.
  fake_decoder::Fake().calls.clear();
  // The status reads 0 (50 Hz) on the first GetStatus and 1 (60 Hz) after it, so the two reads
  // disagree.
  fake_decoder::Fake().values["Video.GetStatus"] = 0;
  fake_decoder::Fake().onCall = [](const fake_decoder::Call& c) {
    if (c.entry == "Video.GetStatus") fake_decoder::Fake().values["Video.GetStatus"] = 1;
  };
  ASSERT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  fake_decoder::Fake().onCall = nullptr;
  // Standard and status are each read twice, once by the query and once by the output
  // configuration. The flags (0x47) come from the first read, and the 12 VBI lines the channel
  // skips from the second.
  EXPECT_EQ(fake_decoder::Fake().Count("Video.GetStandard"), 2u);
  EXPECT_EQ(fake_decoder::Fake().Count("Video.GetStatus"), 2u);
  EXPECT_EQ(fe.captureFlagsWord, 0x47u);  // the query's 50 Hz
  EXPECT_EQ(bed.Channel().format.flags, 0x47u);
  EXPECT_EQ(bed.Channel().format.words[4], 12u);  // the second read's 60 Hz
  EXPECT_EQ(fake_decoder::Fake().Count("Video.SetOutputFormat"), 1u);
  EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// Two frames finish before the one deferred call that follows: both come
// back with their pictures, none waits for a later interrupt or goes back
// empty at Stop.
TEST_F(VideoPinTest, EveryFrameFinishedBeforeADeferredCallIsDelivered) {
  ASSERT_TRUE(bed.Start());
  KsPinHandle* pin = RunPin(VideoFormat(720, 576), 4, kPalFrame);
  ASSERT_NE(pin, nullptr);
  bed.FrontEnd().channelChangeFrames = 1000;
  {
    // Attaches to the card's process at dispatch level. Two slots are finished, each with its own
    // interrupt, before a single deferred call on a copy of the handler list.
    KernelAttachScope attach("card");
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    std::vector<IMsiHandler*> handlers = bed.bridge->dispatcher.handlers;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(bed.Channel().FinishSlot());
      for (IMsiHandler* h : handlers) h->OnInterrupt();
    }
    for (IMsiHandler* h : handlers) h->OnDeferred();
    KeLowerIrql(old);
  }
  Yield();
  // Both frames arrive full, numbered 0 and 1, without waiting for a later interrupt.
  ASSERT_TRUE(pin->WaitCompleted(2, 1000));
  for (int i = 0; i < 2; ++i) {
    KsFrame* frame = pin->TakeCompleted();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->status, STATUS_SUCCESS);
    EXPECT_EQ(frame->header->DataUsed, kPalFrame) << i;
    EXPECT_EQ(video_bed::FrameInfo(frame).PictureNumber, i);
  }
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(VideoPinTest, PendingFlagsDropsAndTheDroppedFramesProperty) {
  ASSERT_TRUE(bed.Start());
  KsPinHandle* pin = RunPin(VideoFormat(720, 576), 4, kPalFrame);
  ASSERT_NE(pin, nullptr);
  bed.FrontEnd().channelChangeFrames = 1000;
  CVideoCapturePin* context = bed.VideoContext(pin);
  ASSERT_NE(context, nullptr);
  // The relay's pending flags 0x44 before frames 0 and 2 replace the waiting start flags 0x4C
  // rather than adding to them. Frames 1 and 3 carry only 0x111.
  std::vector<Delivered> frames = Stream(pin, 4, [&](uint32_t k) {
    // A tune ended: the relay of the analog video input marks the next
    // buffer, in place of the start's flags when they still wait.
    if (k == 0 || k == 2) {
      ASSERT_NE(g_videoPinSetPendingFlags, nullptr);
      g_videoPinSetPendingFlags(context, 0x44);
    }
  });
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].header.OptionsFlags, kBufferFlags | 0x44);
  EXPECT_EQ(frames[1].header.OptionsFlags, kBufferFlags);
  EXPECT_EQ(frames[2].header.OptionsFlags, kBufferFlags | 0x44);
  EXPECT_EQ(frames[3].header.OptionsFlags, kBufferFlags);

  // The ring runs on the spare while no buffer waits: the next frames count
  // the drops and the first after them says so.
  while (KsFrame* frame = pin->TakeCompleted()) (void)frame;
  const uint32_t waiting = 8;
  bed.Finish(waiting);  // completes the queued ones and then spares
  Yield();
  std::vector<KsFrame*> back;
  while (KsFrame* frame = pin->TakeCompleted()) back.push_back(frame);
  ASSERT_FALSE(back.empty());
  for (KsFrame* frame : back) EXPECT_EQ(pin->Submit(frame), STATUS_PENDING);
  Yield();
  frames = Stream(pin, 6);
  ASSERT_FALSE(frames.empty());
  bool sawDrop = false;
  // The first frame reporting drops carries the data discontinuity bit.
  for (const Delivered& d : frames) {
    if (d.info.DropCount > 0 && !sawDrop) {
      EXPECT_EQ(d.header.OptionsFlags & kDataDiscontinuity, kDataDiscontinuity);
      sawDrop = true;
    }
  }
  EXPECT_TRUE(sawDrop);

  // The reply layout is a 24-byte KSPROPERTY, picture and drop counts of 8 bytes each, and the
  // 4-byte average frame size plus padding: 48 bytes.
  struct {
    KSPROPERTY property;
    LONGLONG picture;
    LONGLONG drops;
    ULONG average;
    ULONG pad;
  } request{};
  KsRequestResult r = pin->Property(PROPSETID_VIDCAP_DROPPEDFRAMES, 0, KSPROPERTY_TYPE_GET, {}, 48);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.bytes.size(), 48u);
  std::memcpy(&request, r.bytes.data(), 48);
  // Both counts are the stored base plus the last value; the average is one PAL frame.
  EXPECT_EQ(request.picture, LONGLONG(context->pictureBase) + context->pictureLast);
  EXPECT_EQ(request.drops, LONGLONG(context->dropBase) + context->dropLast);
  EXPECT_GT(request.drops, 0);
  EXPECT_EQ(request.average, kPalFrame);
}

TEST_F(VideoPinTest, ANewFormatWhileRunningRestartsTheStream) {
  ASSERT_TRUE(bed.Start());
  KsPinHandle* pin = RunPin(VideoFormat(720, 576), 4, kPalFrame);
  ASSERT_NE(pin, nullptr);
  Stream(pin, 2);
  // Setting 288 lines while running reopens the channel with flags 0x45 and keeps the pin in Run.
  // The framing follows the format: 720 x 2 x 288 = 414720 bytes.
  const KS_DATAFORMAT_VIDEOINFOHEADER half = VideoFormat(720, 288);
  ASSERT_EQ(pin->SetDataFormat(Bytes(half)), STATUS_SUCCESS);
  EXPECT_EQ(pin->State(), KSSTATE_RUN);
  EXPECT_EQ(bed.bridge->opens, 2u);
  EXPECT_EQ(bed.Channel().format.words[2], 288u);
  EXPECT_EQ(bed.Channel().format.flags, 0x45u);
  // The framing follows the format.
  auto* ks = static_cast<PKSPIN>(pin->KernelObject());
  EXPECT_EQ(ks->Descriptor->AllocatorFraming->FramingItem[0].FramingRange.Range.MaxFrameSize, 720u * 2 * 288);
  // A format off the range is refused and the old one stays.
  KS_DATAFORMAT_VIDEOINFOHEADER wrong = VideoFormat(720, 576);
  // An 800-pixel target is off the range; the stream keeps the 288-line format and the pin stays
  // running.
  wrong.VideoInfoHeader.rcTarget.right = 800;
  EXPECT_EQ(pin->SetDataFormat(Bytes(wrong)), STATUS_NO_MATCH);
  EXPECT_EQ(pin->State(), KSSTATE_RUN);
  // Picture numbers run on across the new stream: 0 and 1 before, then 2.
  while (pin->TakeCompleted() != nullptr) {
  }
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(pin->Submit(pin->NewFrame(720 * 2 * 288, 0, kFrameHeaderSize)), STATUS_PENDING);
  Yield();
  // Unlike a stop and run, the format change keeps counting: two pictures before it, so the next
  // are 2 and 3.
  const std::vector<Delivered> after = Stream(pin, 2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].info.PictureNumber, 2);
  EXPECT_EQ(after[1].info.PictureNumber, 3);
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(VideoPinTest, HdFramesUseTheWideFlagsAndNoVbiLines) {
  // The HD variant: 1920 x 1080 frames of 4147200 bytes. The channel flags carry 0x24, and no VBI
  // lines are skipped.
  ASSERT_TRUE(bed.Start({.hd = true}));
  constexpr uint32_t kHdFrame = 1920 * 2 * 1080;
  KsPinHandle* pin = RunPin(VideoFormat(1920, 1080, 400000, true), 3, kHdFrame);
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(bed.Channel().format.flags & 0x24u, 0x24u);
  EXPECT_EQ(bed.Channel().format.words[4], 0u);
  std::vector<fake_decoder::Call> windows = fake_decoder::Fake().CallsOf("Video.SetOutputFormat");
  ASSERT_FALSE(windows.empty());
  // The window goes to decoder output 1, the video output.
  EXPECT_EQ(windows.back().args[0], 1);  // the video output
  bed.FrontEnd().channelChangeFrames = 1000;
  std::vector<Delivered> frames = Stream(pin, 3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames.back().header.DataUsed, kHdFrame);
  EXPECT_FALSE(bed.Channel().overrun);
}

TEST_F(VideoPinTest, TheIntersectionGoesThroughTheFilter) {
  ASSERT_TRUE(bed.Start());
  // The intersection property through the filter. The request is the pin id, a reserved word and a
  // KSMULTIPLE_ITEM whose size covers itself and one range, then the range.
  bed.Settings()->selectedStandard = 0x10;
  struct {
    ULONG pinId;
    ULONG reserved;
    KSMULTIPLE_ITEM list;
    KS_DATARANGE_VIDEO range;
  } request{};
  request.pinId = video_bed::kVideoPin;
  request.list = {ULONG(sizeof(KSMULTIPLE_ITEM) + sizeof(KS_DATARANGE_VIDEO)), 1};
  request.range = CallerRange(720, 288, 166833);
  std::span<const uint8_t> extra(reinterpret_cast<const uint8_t*>(&request), sizeof request);
  KsRequestResult r = bed.filter->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION,
                                           KSPROPERTY_TYPE_GET, extra, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.information, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  KS_DATAFORMAT_VIDEOINFOHEADER answer{};
  std::memcpy(&answer, r.bytes.data(), sizeof answer);
  // Selected standard 0x10 turns the 288-line, 166833 request into 576 lines at 400000, and the
  // decoder is asked for its standard on the way.
  EXPECT_EQ(answer.VideoInfoHeader.AvgTimePerFrame, 400000);
  EXPECT_EQ(answer.VideoInfoHeader.bmiHeader.biHeight, 576);
  // The decoder was asked for its standard.
  EXPECT_GE(fake_decoder::Fake().Count("Video.GetStandard"), 1u);
}

TEST_F(VideoPinTest, TheVideoPortPinPointsTheEncoderFeed) {
  // The decoder reports code 2 and field rate 1. Acquire points output 2 (parameter 1) at 240
  // lines, 525, and leaves the front end's analog standard at 0.
  ASSERT_TRUE(bed.Start({.standardCode = 2, .fieldRate = 1}));
  KSDATAFORMAT format = *kVideoPortRanges[0];
  NTSTATUS status;
  KsPinHandle* port = bed.CreatePin(video_bed::kVideoPortPin, Bytes(format), &status);
  ASSERT_NE(port, nullptr) << std::hex << status;
  ASSERT_EQ(port->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  std::vector<fake_decoder::Call> calls = fake_decoder::Fake().CallsOf("Video.SetOutputFormat");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], 2);    // the encoder-feed output
  EXPECT_EQ(calls[0].args[1], 1);    // its parameter
  EXPECT_EQ(calls[0].args[3], 240);  // 525 lines from the decoder's standard
  EXPECT_EQ(bed.FrontEnd().analogStandard, 0u);

  // With an application standard set, Run configures again: 288 lines for PAL, and the front end
  // records 0x10.
  bed.Settings()->selectedStandard = 0x10;
  ASSERT_EQ(port->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  calls = fake_decoder::Fake().CallsOf("Video.SetOutputFormat");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args[3], 288);  // the application's PAL
  EXPECT_EQ(bed.FrontEnd().analogStandard, 0x10u);
  ASSERT_EQ(port->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  // The port pin never enables a capture output, since it moves no data by DMA.
  EXPECT_EQ(fake_decoder::Fake().Count("Video.EnableOutput"), 0u);  // no DMA, no capture output

  // A refused window makes Acquire fail.
  fake_decoder::Fake().results["Video.SetOutputFormat"] = 19;
  EXPECT_EQ(port->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
}

TEST_F(VideoPinTest, StopCommitsTheCableModeTheTunerFound) {
  ASSERT_TRUE(bed.Start());
  KsPinHandle* pin = RunPin(VideoFormat(720, 576), 2, kPalFrame);
  ASSERT_NE(pin, nullptr);
  // A cable mode the tuner left pending is committed on Stop, cleared, and stored as
  // CableMode_Default under Parameters.
  bed.FrontEnd().pendingCableMode = 2;
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(bed.FrontEnd().cableMode, 2u);
  EXPECT_EQ(bed.FrontEnd().pendingCableMode, 0u);
  uint32_t stored = 0;
  EXPECT_EQ(bed.Card()->registry->ReadDword("CableMode_Default", &stored, "Parameters", 0), Status::Ok);
  EXPECT_EQ(stored, 2u);
}

}  // namespace
