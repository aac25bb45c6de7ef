// The analog capture filter's pins with the real decoder layer on a live
// card: the driver started by the PnP manager, a PAL station tuned through
// the TV tuner filter, and the video, VBI and audio pins run together. The
// simulated SAA7136's scaler window and output enables follow each pin's
// window record and Stop; when the decoder sees the field rate change
// (decoder event 1 from its interrupt), the filter's worker restarts the
// running pins and the window follows the new line system.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/device/capture_device.h"
#include "driver/entry/testing/live_card.h"
#include "driver/filters/analog_capture_filter.h"
#include "driver/filters/analog_capture_tables.h"
#include "driver/filters/analog_vbi_audio_pins.h"
#include "driver/filters/encoder_worker.h"
#include "driver/filters/testing/capture_formats.h"
#include "platform/ks/ksmedia_tv.h"
#include "sim/sources/station_picture.h"

namespace {

using live_card::LiveCard;
using live_card::LiveCardOptions;

// The SAA7136's registers as the chip names them: the scaler's first (video)
// and second (VBI) window, its output size, its control byte, and the output
// enables (a set bit turns an output off).
namespace chip {
constexpr uint16_t kControl = 0x180;
constexpr uint8_t kControlSecondWindow = 0x20;
constexpr uint16_t kVerticalStart = 0x198, kVerticalEnd = 0x19A;
constexpr uint16_t kHorizontalOutput = 0x19C, kVerticalOutput = 0x19E;
constexpr uint16_t kSecondTop = 0x1C8, kSecondBottom = 0x1CA, kSecondOutput = 0x1CC, kSecondLines = 0x1CE;
constexpr uint16_t kEndMarker = 0x8000;
constexpr uint16_t kOutputDisable = 0x4D5;
}  // namespace chip

template <class T>
KsRequestResult Set(KsFilterHandle* f, const GUID& set, ULONG id, const T& s) {
  return f->Property(set, id, KSPROPERTY_TYPE_SET,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s) + sizeof(KSPROPERTY),
                                              sizeof(T) - sizeof(KSPROPERTY)),
                     sizeof(T), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s), sizeof(T)));
}

class AnalogCaptureLiveTest : public ::testing::Test {
 protected:
  void TearDown() override {
    video.reset();
    vbi.reset();
    audio.reset();
    capture.reset();
    tuner.reset();
    if (card) {
      for (const std::string& p : card->Shutdown()) ADD_FAILURE() << p;
      card.reset();
    }
  }

  void StartCard() {
    LiveCardOptions options;
    options.settings = {{"AnlgVideoCap", "MuteVideoInChannelChange", 0},
                        {"AnlgVideoCap", "EarlyMuteNumber", 0},
                        {"AnlgVideoCap", "EarlyCheckWindow", 0}};
    card = std::make_unique<LiveCard>(std::move(options));
    ASSERT_EQ(card->LoadStatus(), STATUS_SUCCESS);
    ASSERT_EQ(card->Start(), STATUS_SUCCESS);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    tuner = card->Open(KSCATEGORY_TVTUNER, {}, &status);
    ASSERT_NE(tuner, nullptr) << std::hex << status;
    for (const std::string& link : card->Links(KSCATEGORY_VIDEO)) {
      const std::string name = card->Client().InterfaceString(link, "FriendlyName").value_or("");
      if (name.size() >= 15 && name.compare(name.size() - 15, 15, " Analog Capture") == 0 &&
          name.find(" HD ") == std::string::npos) {
        capture = card->Client().OpenFilter(link, &status);
      }
    }
    ASSERT_NE(capture, nullptr) << std::hex << status;
  }

  // `capturing`: the running pins are served while the lock is awaited.
  void Tune(const char* channel, ULONG standard, bool capturing = false) {
    station = card->Board().StationOn(channel);
    ASSERT_NE(station, nullptr) << channel;
    KSPROPERTY_TUNER_MODE_S mode{};
    mode.Mode = KSPROPERTY_TUNER_MODE_TV;
    ASSERT_EQ(Set(tuner.get(), PROPSETID_TUNER, KSPROPERTY_TUNER_MODE, mode).status, STATUS_SUCCESS);
    KSPROPERTY_TUNER_STANDARD_S s{};
    s.Standard = standard;
    EXPECT_EQ(Set(tuner.get(), PROPSETID_TUNER, KSPROPERTY_TUNER_STANDARD, s).status, STATUS_SUCCESS);
    KSPROPERTY_TUNER_FREQUENCY_S f{};
    f.Frequency = ULONG(station->frequencyHz);
    f.TuningFlags = KS_TUNER_TUNING_EXACT;
    ASSERT_EQ(Set(tuner.get(), PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, f).status, STATUS_SUCCESS);
    for (int64_t t = 0; t < 3000 && card->Board().LockedStation() != station; t += 10) {
      if (capturing)
        Capture(10);
      else
        card->RunFor(10);
    }
    ASSERT_EQ(card->Board().LockedStation(), station) << channel;
  }

  // The VBI range of the filter's pin for 625 or 525 lines, as a format.
  std::vector<uint8_t> VbiFormat(bool lines625) {
    const KSPIN_DESCRIPTOR_EX& pin =
        static_cast<PKSFILTER>(capture->KernelObject())->Descriptor->PinDescriptors[1];
    const uint32_t mask = lines625 ? AnalogStandard::Lines625Mask : AnalogStandard::Lines525Mask;
    for (ULONG i = pin.PinDescriptor.DataRangesCount; i-- > 0;) {
      const auto& r = *reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(pin.PinDescriptor.DataRanges[i]);
      if ((r.VBIInfoHeader.VideoStandard & mask) == 0) continue;
      vbiInfo = r.VBIInfoHeader;
      return capture_formats::VbiFormat(r);
    }
    ADD_FAILURE() << "no VBI range";
    return {};
  }

  std::unique_ptr<KsPinHandle> MakeRunning(ULONG pinId, const std::vector<uint8_t>& format, ULONG frameBytes,
                                           ULONG headerSize) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::unique_ptr<KsPinHandle> pin = capture->CreatePin(pinId, format, &status);
    EXPECT_NE(pin, nullptr) << "pin " << pinId << " status " << std::hex << status;
    if (pin == nullptr) return nullptr;
    EXPECT_EQ(pin->AssignClock(), STATUS_SUCCESS);
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS) << "pin " << pinId << "\n" << TraceText();
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(pin->Submit(pin->NewFrame(frameBytes, 0, headerSize)), STATUS_PENDING);
    return pin;
  }

  // `ms` of virtual time, every completed buffer counted (and the pictures'
  // station numbers read) and queued again.
  void Capture(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 10) {
      card->RunFor(10);
      if (video) {
        while (KsFrame* f = video->TakeCompleted()) {
          EXPECT_EQ(f->status, STATUS_SUCCESS);
          if (f->header->DataUsed == videoBytes) {
            pictures.push_back(
                sim::StationPicture::ReadNumber(f->data, videoWidth, videoHeight, videoWidth * 2));
            times.push_back(f->header->PresentationTime.Time);
            blanks.push_back(BlankFilled(f->data, videoBytes));
          }
          EXPECT_EQ(video->Submit(f), STATUS_PENDING);
        }
      }
      if (vbi) {
        while (KsFrame* f = vbi->TakeCompleted()) {
          EXPECT_EQ(f->status, STATUS_SUCCESS);
          if (f->header->DataUsed == vbiInfo.BufferSize) ++vbiBuffers;
          EXPECT_EQ(vbi->Submit(f), STATUS_PENDING);
        }
      }
      if (audio) {
        while (KsFrame* f = audio->TakeCompleted()) {
          EXPECT_EQ(f->status, STATUS_SUCCESS);
          if (f->header->DataUsed == CAudioCapturePin::kBufferBytes) ++audioBuffers;
          EXPECT_EQ(audio->Submit(f), STATUS_PENDING);
        }
      }
    }
  }

  // A picture the driver filled with its blank value (0x800A800A) while the
  // decoder was blanked.
  static bool BlankFilled(const uint8_t* data, uint32_t bytes) {
    for (uint32_t i = 0; i + 1 < bytes; i += 2)
      if (data[i] != 0x0A || data[i + 1] != 0x80) return false;
    return bytes != 0;
  }

  std::string TraceText() {
    std::string text;
    for (const std::string& line : card->Trace()) text += line + "\n";
    card->ClearTrace();
    return text;
  }
  uint16_t Reg16(uint16_t reg) {
    sim::Saa7136& c = *card->Board().Decoder7136();
    return uint16_t(c.Reg(reg) | c.Reg(uint16_t(reg + 1)) << 8);
  }
  bool OutputOn(uint8_t output) {
    return (card->Board().Decoder7136()->Reg(chip::kOutputDisable) >> output & 1) == 0;
  }
  FrontEndRecord& FrontEnd() { return card->Context()->frontEnds[0]; }
  CEncoderWorker* Worker() {
    return AnalogCaptureFilterOf(static_cast<PKSFILTER>(capture->KernelObject()))->GetEncoderWorker();
  }
  // The scaler's first window: first and last line, output lines and pixels.
  void ExpectVideoWindow(uint16_t first, uint16_t last, uint16_t lines, uint16_t pixels, const char* what) {
    EXPECT_EQ(Reg16(chip::kVerticalStart), first) << what;
    EXPECT_EQ(Reg16(chip::kVerticalEnd), last | chip::kEndMarker) << what;
    EXPECT_EQ(Reg16(chip::kVerticalOutput), lines) << what;
    EXPECT_EQ(Reg16(chip::kHorizontalOutput), pixels) << what;
  }

  std::unique_ptr<LiveCard> card;
  std::unique_ptr<KsFilterHandle> tuner, capture;
  std::unique_ptr<KsPinHandle> video, vbi, audio;
  const sim::Station* station = nullptr;
  KS_VBIINFOHEADER vbiInfo{};
  uint32_t videoWidth = 0, videoHeight = 0, videoBytes = 0;
  std::vector<std::optional<uint32_t>> pictures;
  std::vector<int64_t> times;
  std::vector<bool> blanks;
  size_t vbiBuffers = 0, audioBuffers = 0;
};

TEST_F(AnalogCaptureLiveTest, TheDecodersWindowAndEnablesFollowThePinsAndStop) {
  StartCard();
  Tune("E5", KS_AnalogVideo_PAL_B);
  const uint8_t videoOut = FrontEnd().videoOutput, vbiOut = FrontEnd().vbiOutput;

  // Video alone, 320 x 240 at 25 frames: one field a frame, the scaler's
  // first window the 288 active lines from line 22 scaled to 240 x 320.
  videoWidth = 320, videoHeight = 240, videoBytes = 320 * 2 * 240;
  video = MakeRunning(live_card::kVideoPin, live_card::VideoFormat(320, 240, 400000), videoBytes,
                      live_card::kVideoFrameHeader);
  ASSERT_NE(video, nullptr);
  Capture(400);
  ExpectVideoWindow(22, 22 + 288, 240, 320, "320 x 240");
  EXPECT_TRUE(OutputOn(videoOut));
  EXPECT_GE(pictures.size(), 5u);
  ASSERT_EQ(video->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_FALSE(OutputOn(videoOut)) << "Stop disables the video output";

  // All three at 720 x 576: both fields, 288 output lines a field; the VBI
  // pin's record adds the second window over lines 5..21 (17 lines of 1440
  // samples) and keeps the video pin's first window.
  while (video->TakeCompleted() != nullptr) {
  }
  video.reset();
  pictures.clear();
  times.clear();
  videoWidth = 720, videoHeight = 576, videoBytes = 720 * 2 * 576;
  video = MakeRunning(live_card::kVideoPin, live_card::VideoFormat(720, 576, 400000), videoBytes,
                      live_card::kVideoFrameHeader);
  const std::vector<uint8_t> vbiFormat = VbiFormat(true);
  vbi = MakeRunning(live_card::kVbiPin, vbiFormat, vbiInfo.BufferSize, CVbiCapturePin::kStreamHeaderSize);
  audio = MakeRunning(live_card::kAudioPin, live_card::PcmFormat(), CAudioCapturePin::kBufferBytes,
                      sizeof(KSSTREAM_HEADER));
  ASSERT_TRUE(video && vbi && audio);
  Capture(1000);
  ExpectVideoWindow(22, 22 + 288, 288, 720, "720 x 576 with VBI");
  EXPECT_EQ(Reg16(chip::kSecondTop), 5);
  EXPECT_EQ(Reg16(chip::kSecondBottom), 21 | chip::kEndMarker);
  EXPECT_EQ(Reg16(chip::kSecondLines), 17);
  EXPECT_EQ(Reg16(chip::kSecondOutput), 1440);
  EXPECT_NE(card->Board().Decoder7136()->Reg(chip::kControl) & chip::kControlSecondWindow, 0);
  EXPECT_TRUE(OutputOn(videoOut));
  EXPECT_TRUE(OutputOn(vbiOut));
  ASSERT_GE(pictures.size(), 20u);
  // The first pictures are blank while the decoder's outputs start behind
  // the three pins' set-up on the bus (a few pictures, depending on how the
  // set-up and the frame edges fall); from the first picture of the station
  // on, every one shows it.
  size_t first = 0;
  while (first < pictures.size() && pictures[first] != station->number) ++first;
  EXPECT_LE(first, 4u);
  for (size_t i = first; i < pictures.size(); ++i) {
    EXPECT_EQ(pictures[i], station->number) << "picture " << i;
  }
  for (size_t i = 1; i < pictures.size(); ++i) {
    EXPECT_NEAR(double(times[i] - times[i - 1]), 400000.0, 20000.0) << "picture " << i;
  }
  EXPECT_GE(vbiBuffers, 45u);
  EXPECT_GE(audioBuffers, 33u);

  // Video stops first: the VBI pin still uses the decoder's output; then
  // the VBI pin stops and the decoder's outputs go off.
  ASSERT_EQ(video->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  while (video->TakeCompleted() != nullptr) {
  }
  video.reset();
  EXPECT_TRUE(OutputOn(vbiOut)) << "the VBI pin still runs";
  const size_t vbiBefore = vbiBuffers;
  Capture(200);
  EXPECT_GE(vbiBuffers, vbiBefore + 8);
  ASSERT_EQ(vbi->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(audio->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_FALSE(OutputOn(vbiOut));
  EXPECT_FALSE(OutputOn(videoOut));
  EXPECT_EQ(FrontEnd().decoderOutputState & 3, 0);
  EXPECT_EQ(card->Board().Card().Card().Dma().FaultCount(), 0u);
  EXPECT_EQ(Worker()->PinCount(), 0u);
}

TEST_F(AnalogCaptureLiveTest, AFieldRateChangeRestartsTheRunningPinsOnTheNewLineSystem) {
  StartCard();
  Tune("E5", KS_AnalogVideo_PAL_B);
  videoWidth = 720, videoHeight = 480, videoBytes = 720 * 2 * 480;
  video = MakeRunning(live_card::kVideoPin, live_card::VideoFormat(720, 480, 400000), videoBytes,
                      live_card::kVideoFrameHeader);
  const std::vector<uint8_t> vbiFormat = VbiFormat(true);
  vbi = MakeRunning(live_card::kVbiPin, vbiFormat, vbiInfo.BufferSize, CVbiCapturePin::kStreamHeaderSize);
  ASSERT_TRUE(video && vbi);
  Capture(400);
  ExpectVideoWindow(22, 22 + 288, 240, 720, "PAL");
  const uint32_t before = Worker()->restarts;
  const size_t picturesBefore = pictures.size();
  ASSERT_GE(picturesBefore, 5u);

  // A 60 Hz station: the decoder's field-rate interrupt reaches the worker,
  // which pauses and runs both pins again; their window records now have
  // the 525-line system's 240 lines from line 17.
  Tune("US 3", KS_AnalogVideo_NTSC_M);
  for (int t = 0; t < 200 && Worker()->restarts == before; ++t) Capture(10);
  EXPECT_GT(Worker()->restarts, before);
  Capture(1500);
  ExpectVideoWindow(17, 17 + 240, 240, 720, "NTSC");
  EXPECT_EQ(Reg16(chip::kSecondTop), 5);
  EXPECT_EQ(Reg16(chip::kSecondBottom), 16 | chip::kEndMarker);
  EXPECT_EQ(Reg16(chip::kSecondLines), 12);
  ASSERT_GE(pictures.size(), picturesBefore + 10);
  std::string shown;
  for (const auto& p : pictures) shown += (p ? std::to_string(*p) : "-") + " ";
  for (size_t i = pictures.size() - 5; i < pictures.size(); ++i) {
    EXPECT_EQ(pictures[i], station->number) << "picture " << i << ": " << shown;
  }
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << "picture " << i;

  ASSERT_EQ(video->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(vbi->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_FALSE(OutputOn(FrontEnd().vbiOutput));
  EXPECT_FALSE(OutputOn(FrontEnd().videoOutput));
  EXPECT_EQ(Worker()->PinCount(), 0u);
}

// A retune between two 60 Hz stations (the channel-change mute off): the
// decoder runs free at the rate it had, so no field-rate change restarts the
// pins; the pictures keep coming one a frame (but the one the driver hands
// back empty at the change), the old station's, then those the driver
// blanks while the tuner tunes, then the new station's.
TEST_F(AnalogCaptureLiveTest, ARetuneAtTheSameFieldRateKeepsThePicturesComing) {
  StartCard();
  Tune("US 3", KS_AnalogVideo_NTSC_M);
  const uint32_t old = station->number;
  videoWidth = 720, videoHeight = 480, videoBytes = 720 * 2 * 480;
  video = MakeRunning(live_card::kVideoPin, live_card::VideoFormat(720, 480, 333667), videoBytes,
                      live_card::kVideoFrameHeader);
  ASSERT_TRUE(video);
  // The tune request holds this thread for a while: enough buffers queued
  // that none runs short meanwhile (a graph's streaming thread would go on).
  for (int i = 0; i < 18; ++i)
    EXPECT_EQ(video->Submit(video->NewFrame(videoBytes, 0, live_card::kVideoFrameHeader)), STATUS_PENDING);
  Capture(1000);  // the first tune's blanking ends
  pictures.clear();
  times.clear();
  blanks.clear();
  Capture(500);
  const uint32_t before = Worker()->restarts;
  Tune("US 10", KS_AnalogVideo_NTSC_M, true);
  Capture(1000);
  EXPECT_EQ(Worker()->restarts, before);

  std::string shown;
  size_t oldPictures = 0, blanked = 0, others = 0, lastOld = 0, firstNew = pictures.size();
  for (size_t i = 0; i < pictures.size(); ++i) {
    if (blanks[i]) {
      ++blanked;
      shown += "b ";
      continue;
    }
    shown += (pictures[i] ? std::to_string(*pictures[i]) : "-") + " ";
    if (pictures[i] == old) {
      ++oldPictures;
      lastOld = i;
    } else if (pictures[i] == station->number) {
      firstNew = std::min(firstNew, i);
    } else {
      ++others;
    }
  }
  EXPECT_GE(oldPictures, 10u) << shown;
  EXPECT_GE(blanked, 1u) << shown;
  EXPECT_LE(others, 2u) << shown;  // captured unlocked, handed back after the unblank
  EXPECT_LT(lastOld, firstNew) << shown;
  ASSERT_LT(firstNew + 10, pictures.size()) << shown;
  for (size_t i = firstNew; i < pictures.size(); ++i) EXPECT_EQ(pictures[i], station->number) << shown;
  // One picture a frame, except the one the driver hands back empty after
  // the tune (its channel-change mute count is 0 here).
  size_t skipped = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    const int64_t frames = (times[i] - times[i - 1] + 333667 / 2) / 333667;
    EXPECT_LE(frames, 2) << "picture " << i << ": " << shown;
    if (frames == 2) {
      ++skipped;
      EXPECT_EQ(i, lastOld + 1) << shown;
    }
  }
  EXPECT_EQ(skipped, 1u) << shown;
  ASSERT_EQ(video->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

}  // namespace
