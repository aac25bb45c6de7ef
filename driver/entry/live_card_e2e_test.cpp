// The driver on a live card, end to end through the kernel-streaming client:
// the TV tuner filter tunes a station of the default scene, the real front
// end and decoder layer set the live chip models, and the analog capture
// filter's pins deliver that station's picture and sound; the crossbar
// switches to the baseband inputs; a DVB-T multiplex reaches the transport
// capture filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/adapters/decoder_adapters.h"
#include "driver/device/capture_device.h"
#include "driver/device/front_end_power.h"
#include "driver/device/front_end_record.h"
#include "driver/entry/testing/live_card.h"
#include "driver/filters/analog_capture_filter.h"
#include "driver/filters/analog_capture_tables.h"
#include "driver/filters/analog_vbi_audio_pins.h"
#include "driver/filters/encoder_pin.h"
#include "driver/filters/encoder_ranges.h"
#include "driver/filters/encoder_worker.h"
#include "driver/filters/testing/capture_formats.h"
#include "driver/frontend/front_end_module.h"
#include "platform/ks/bdamedia.h"
#include "platform/ks/bdasup.h"
#include "platform/ks/ksmedia_tv.h"
#include "sim/chips/testing/av_stream_check.h"
#include "sim/sources/station_picture.h"
#include "sim/sources/station_sound.h"
#include "tests/support/scoped_temp_dir.h"

namespace {

using live_card::LiveCard;
using live_card::LiveCardOptions;

template <class T>
std::span<const uint8_t> Bytes(const T& s) {
  return {reinterpret_cast<const uint8_t*>(&s), sizeof(T)};
}

template <class T>
KsRequestResult Set(KsFilterHandle* f, const GUID& set, ULONG id, const T& s) {
  // The property's own structure carries its KSPROPERTY header: send the
  // fields after it as the request's extra and the whole as data.
  return f->Property(set, id, KSPROPERTY_TYPE_SET,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s) + sizeof(KSPROPERTY),
                                              sizeof(T) - sizeof(KSPROPERTY)),
                     sizeof(T), Bytes(s));
}

template <class T>
KsRequestResult Get(KsFilterHandle* f, const GUID& set, ULONG id, const T& s) {
  return f->Property(set, id, KSPROPERTY_TYPE_GET,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s) + sizeof(KSPROPERTY),
                                              sizeof(T) - sizeof(KSPROPERTY)),
                     sizeof(T), Bytes(s));
}

KsRequestResult Node(KsFilterHandle* f, const GUID& set, ULONG id, ULONG flags, ULONG node,
                     uint32_t value = 0) {
  const ULONG extra[2] = {node, 0};
  return f->Property(set, id, flags | KSPROPERTY_TYPE_TOPOLOGY,
                     {reinterpret_cast<const uint8_t*>(extra), sizeof extra}, 4,
                     {reinterpret_cast<const uint8_t*>(&value), 4});
}

class LiveCardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    pins.clear();
    filters.clear();
    if (card) {
      for (const std::string& p : card->Shutdown()) ADD_FAILURE() << p;
      card.reset();
    }
  }

  void StartCard(LiveCardOptions options = {}) {
    options.traceToStderr = std::getenv("LIVE_CARD_TRACE") != nullptr;
    card = std::make_unique<LiveCard>(std::move(options));
    ASSERT_EQ(card->LoadStatus(), STATUS_SUCCESS);
    ASSERT_EQ(card->Start(), STATUS_SUCCESS);
  }

  KsFilterHandle* Open(const GUID& category, std::string_view suffix = {}) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto f = card->Open(category, suffix, &status);
    EXPECT_NE(f, nullptr) << "open: status " << std::hex << status;
    if (!f) return nullptr;
    filters.push_back(std::move(f));
    return filters.back().get();
  }

  // The standard-definition analog capture filter.
  KsFilterHandle* OpenAnalogCapture() {
    for (const std::string& link : card->Links(KSCATEGORY_VIDEO)) {
      const std::string name = card->Client().InterfaceString(link, "FriendlyName").value_or("");
      if (name.size() >= 15 && name.compare(name.size() - 15, 15, " Analog Capture") == 0 &&
          name.find(" HD ") == std::string::npos) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto f = card->Client().OpenFilter(link, &status);
        EXPECT_NE(f, nullptr) << std::hex << status;
        if (!f) return nullptr;
        filters.push_back(std::move(f));
        return filters.back().get();
      }
    }
    ADD_FAILURE() << "no analog capture filter";
    return nullptr;
  }

  // Tunes the TV tuner filter to `station` in television mode.
  void TuneTv(KsFilterHandle* tuner, const sim::Station& station, ULONG standard) {
    KSPROPERTY_TUNER_MODE_S mode{};
    mode.Mode = KSPROPERTY_TUNER_MODE_TV;
    ASSERT_EQ(Set(tuner, PROPSETID_TUNER, KSPROPERTY_TUNER_MODE, mode).status, STATUS_SUCCESS);
    KSPROPERTY_TUNER_STANDARD_S std{};
    std.Standard = standard;
    EXPECT_EQ(Set(tuner, PROPSETID_TUNER, KSPROPERTY_TUNER_STANDARD, std).status, STATUS_SUCCESS);
    KSPROPERTY_TUNER_FREQUENCY_S f{};
    f.Frequency = ULONG(station.frequencyHz);
    f.TuningFlags = KS_TUNER_TUNING_EXACT;
    ASSERT_EQ(Set(tuner, PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, f).status, STATUS_SUCCESS);
  }

  // Waits (virtual time) until the IF block holds lock on `station`.
  bool WaitLocked(const sim::Station* station, int64_t ms = 3000) {
    for (int64_t t = 0; t < ms; t += 10) {
      if (card->Board().LockedStation() == station) return true;
      card->RunFor(10);
    }
    return card->Board().LockedStation() == station;
  }

  // Runs the video pin until `count` filled frames came back; the number
  // each shows (none when unreadable).
  std::vector<std::optional<uint32_t>> CaptureVideo(KsPinHandle* pin, uint32_t width, uint32_t height,
                                                    size_t count) {
    const ULONG frameBytes = width * 2 * height;
    std::vector<std::optional<uint32_t>> numbers;
    for (uint32_t i = 0; i < 4; ++i)
      EXPECT_EQ(pin->Submit(pin->NewFrame(frameBytes, 0, live_card::kVideoFrameHeader)), STATUS_PENDING);
    for (int round = 0; round < 100 && numbers.size() < count; ++round) {
      pin->WaitCompleted(1, 200);
      while (KsFrame* frame = pin->TakeCompleted()) {
        EXPECT_EQ(frame->status, STATUS_SUCCESS);
        if (frame->header->DataUsed == frameBytes) {
          auto n = sim::StationPicture::ReadNumber(frame->data, width, height, width * 2);
          numbers.push_back(n);
        }
        EXPECT_EQ(pin->Submit(frame), STATUS_PENDING);
      }
    }
    return numbers;
  }

  // Starts a pin of the analog capture filter in `format`, clocked, running.
  KsPinHandle* RunPin(KsFilterHandle* capture, ULONG id, const std::vector<uint8_t>& format) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto pin = capture->CreatePin(id, format, &status);
    EXPECT_NE(pin, nullptr) << "pin " << id << ": status " << std::hex << status;
    if (!pin) return nullptr;
    EXPECT_EQ(pin->AssignClock(), STATUS_SUCCESS);
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    pins.push_back(std::move(pin));
    return pins.back().get();
  }

  // Captures `count` audio buffers: the share of each channel's power at
  // the station's tones, over all buffers after the first `skip`.
  struct Tones {
    double left = 0, right = 0;
    size_t buffers = 0;
  };
  Tones CaptureTones(KsPinHandle* pin, uint32_t number, size_t count, size_t skip = 2) {
    constexpr ULONG kBuffer = 5120;  // 1280 stereo frames
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pin->Submit(pin->NewFrame(kBuffer)), STATUS_PENDING);
    std::vector<int16_t> pcm;
    Tones t;
    size_t seen = 0;
    for (int round = 0; round < 200 && seen < count; ++round) {
      pin->WaitCompleted(1, 100);
      while (KsFrame* frame = pin->TakeCompleted()) {
        EXPECT_EQ(frame->status, STATUS_SUCCESS);
        if (frame->header->DataUsed > 0 && seen++ >= skip) {
          const auto* samples = reinterpret_cast<const int16_t*>(frame->data);
          pcm.insert(pcm.end(), samples, samples + frame->header->DataUsed / 2);
        }
        EXPECT_EQ(pin->Submit(frame), STATUS_PENDING);
      }
    }
    t.buffers = seen;
    const uint32_t frames = uint32_t(pcm.size() / 2);
    if (frames == 0) return t;
    t.left = sim::StationSound::ToneShare(pcm.data(), frames, 0, sim::StationSound::LeftHz(number));
    t.right = sim::StationSound::ToneShare(pcm.data(), frames, 1, sim::StationSound::RightHz(number));
    return t;
  }

  // Routes the crossbar's input of connector type `type` to the video
  // output (and its related audio pin to the audio output).
  void Route(KsFilterHandle* crossbar, ULONG type) {
    KSPROPERTY_CROSSBAR_CAPS_S caps{};
    KsRequestResult r = Get(crossbar, PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAPS, caps);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    std::memcpy(&caps, r.bytes.data(), sizeof caps);
    for (ULONG i = 0; i < caps.NumberOfInputs; ++i) {
      KSPROPERTY_CROSSBAR_PININFO_S info{};
      info.Direction = KSPIN_DATAFLOW_IN;
      info.Index = i;
      r = Get(crossbar, PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_PININFO, info);
      ASSERT_EQ(r.status, STATUS_SUCCESS);
      std::memcpy(&info, r.bytes.data(), sizeof info);
      if (info.PinType != type) continue;
      KSPROPERTY_CROSSBAR_ROUTE_S route{};
      route.IndexInputPin = i;
      route.IndexOutputPin = 0;
      ASSERT_EQ(Set(crossbar, PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, route).status,
                STATUS_SUCCESS);
      if (info.RelatedPinIndex != 0xFFFFFFFF) {
        route.IndexInputPin = info.RelatedPinIndex;
        route.IndexOutputPin = 1;
        EXPECT_EQ(Set(crossbar, PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, route).status,
                  STATUS_SUCCESS);
      }
      return;
    }
    FAIL() << "no crossbar input of type " << type;
  }

  // The analog capture filter's VBI range for 625 lines, as a format; its
  // info header in `info`.
  static std::vector<uint8_t> VbiFormat625(KsFilterHandle* capture, KS_VBIINFOHEADER* info) {
    const KSPIN_DESCRIPTOR_EX& pin =
        static_cast<PKSFILTER>(capture->KernelObject())->Descriptor->PinDescriptors[live_card::kVbiPin];
    for (ULONG i = 0; i < pin.PinDescriptor.DataRangesCount; ++i) {
      const auto& r = *reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(pin.PinDescriptor.DataRanges[i]);
      if ((r.VBIInfoHeader.VideoStandard & AnalogStandard::Lines625Mask) == 0) continue;
      *info = r.VBIInfoHeader;
      return capture_formats::VbiFormat(r);
    }
    ADD_FAILURE() << "no 625-line VBI range";
    return {};
  }

  std::unique_ptr<LiveCard> card;
  std::vector<std::unique_ptr<KsFilterHandle>> filters;
  std::vector<std::unique_ptr<KsPinHandle>> pins;
};

// The station every frame after the first `skip` shows.
::testing::AssertionResult AllShow(const std::vector<std::optional<uint32_t>>& numbers, uint32_t number,
                                   size_t skip = 0) {
  if (numbers.size() <= skip) return ::testing::AssertionFailure() << "only " << numbers.size() << " frames";
  for (size_t i = skip; i < numbers.size(); ++i) {
    if (!numbers[i] || *numbers[i] != number)
      return ::testing::AssertionFailure()
             << "frame " << i << " shows " << (numbers[i] ? std::to_string(*numbers[i]) : "nothing")
             << ", not " << number;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(LiveCardTest, APalStationTunedOnModule41ReachesTheVideoPin) {
  StartCard();
  const sim::Station* e5 = card->Board().StationOn("E5");
  ASSERT_NE(e5, nullptr);
  KsFilterHandle* tuner = Open(KSCATEGORY_TVTUNER);
  ASSERT_NE(tuner, nullptr);
  TuneTv(tuner, *e5, KS_AnalogVideo_PAL_B);
  ASSERT_TRUE(WaitLocked(e5)) << "IF block locked on "
                              << (card->Board().LockedStation() ? card->Board().LockedStation()->number : 0);

  KsFilterHandle* capture = OpenAnalogCapture();
  ASSERT_NE(capture, nullptr);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto pin = capture->CreatePin(live_card::kVideoPin, live_card::VideoFormat(720, 576, 400000), &status);
  ASSERT_NE(pin, nullptr) << std::hex << status;
  ASSERT_EQ(pin->AssignClock(), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  auto numbers = CaptureVideo(pin.get(), 720, 576, 10);
  ASSERT_GE(numbers.size(), 10u);
  EXPECT_TRUE(AllShow(numbers, e5->number, 2));
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  pins.push_back(std::move(pin));
}

// The VBI pin on the stock live board: each field's lines carry the tuned
// station's number and their own line index, in order.
TEST_F(LiveCardTest, ThePalStationsNumberReachesTheVbiPinsLines) {
  StartCard();
  const sim::Station* e5 = card->Board().StationOn("E5");
  ASSERT_NE(e5, nullptr);
  KsFilterHandle* tuner = Open(KSCATEGORY_TVTUNER);
  ASSERT_NE(tuner, nullptr);
  TuneTv(tuner, *e5, KS_AnalogVideo_PAL_B);
  ASSERT_TRUE(WaitLocked(e5));

  KsFilterHandle* capture = OpenAnalogCapture();
  ASSERT_NE(capture, nullptr);
  KS_VBIINFOHEADER info{};
  const std::vector<uint8_t> format = VbiFormat625(capture, &info);
  ASSERT_FALSE(format.empty());
  const uint32_t lines = info.EndLine - info.StartLine + 1;
  ASSERT_GE(info.BufferSize, lines * info.StrideInBytes);
  KsPinHandle* vbi = RunPin(capture, live_card::kVbiPin, format);
  ASSERT_NE(vbi, nullptr);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(vbi->Submit(vbi->NewFrame(info.BufferSize, 0, CVbiCapturePin::kStreamHeaderSize)),
              STATUS_PENDING);
  size_t fields = 0;
  for (int round = 0; round < 100 && fields < 20; ++round) {
    vbi->WaitCompleted(1, 200);
    while (KsFrame* frame = vbi->TakeCompleted()) {
      EXPECT_EQ(frame->status, STATUS_SUCCESS);
      if (frame->header->DataUsed == info.BufferSize && fields++ >= 2) {
        for (uint32_t l = 0; l < lines; ++l) {
          uint32_t number = 0, line = 0;
          ASSERT_TRUE(sim::StationPicture::ReadVbiLine(frame->data + size_t{l} * info.StrideInBytes,
                                                       info.SamplesPerLine, &number, &line))
              << "field " << fields << " line " << l;
          EXPECT_EQ(number, e5->number) << "field " << fields << " line " << l;
          EXPECT_EQ(line, l) << "field " << fields;
        }
      }
      EXPECT_EQ(vbi->Submit(frame), STATUS_PENDING);
    }
  }
  EXPECT_GE(fields, 20u);
  ASSERT_EQ(vbi->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// The analog side powered down at any moment of a tune (its last wait
// included: the tune's thread is stopped there) leaves the picture
// unblanked, and powered up again the capture shows the station at once.
TEST_F(LiveCardTest, ATuneCutShortByAPowerChangeLeavesThePictureShown) {
  StartCard();
  const sim::Station* e5 = card->Board().StationOn("E5");
  ASSERT_NE(e5, nullptr);
  KsFilterHandle* tuner = Open(KSCATEGORY_TVTUNER);
  ASSERT_NE(tuner, nullptr);
  FrontEndRecord& fe = card->Context()->frontEnds[0];
  ASSERT_NE(fe.module, nullptr);
  ASSERT_NE(fe.videoAdapter, nullptr);
  auto blanked = [&] {
    uint32_t blank = 1;
    EXPECT_EQ(fe.videoAdapter->GetSetting(kVideoLastBlank, &blank), Status::Ok);
    return blank != 0;
  };
  size_t cutWhileBlanked = 0;
  for (int64_t at = 0; at <= 800; at += 20) {
    TuneTv(tuner, *e5, KS_AnalogVideo_PAL_B);
    card->RunFor(at);
    if (blanked()) ++cutWhileBlanked;
    ASSERT_EQ(fe.module->SetPowerState(3, 1), Status::Ok);
    EXPECT_FALSE(blanked()) << "powered down " << at << " ms into the tune";
    ASSERT_EQ(fe.module->SetPowerState(0, 1), Status::Ok);  // tunes the kept request again
    EXPECT_FALSE(blanked()) << "powered up after " << at << " ms";
  }
  EXPECT_GE(cutWhileBlanked, 10u);  // the cuts did land inside the tunes
  ASSERT_TRUE(WaitLocked(e5));

  KsFilterHandle* capture = OpenAnalogCapture();
  ASSERT_NE(capture, nullptr);
  KsPinHandle* video = RunPin(capture, live_card::kVideoPin, live_card::VideoFormat(720, 576, 400000));
  ASSERT_NE(video, nullptr);
  auto numbers = CaptureVideo(video, 720, 576, 10);
  EXPECT_TRUE(AllShow(numbers, e5->number, 2));
  EXPECT_EQ(video->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// A capture started on a tuned channel shows the station from its first
// frame: with power saving off nothing is powered again; with it on, once
// the idle tick has taken the tuner and decoder down (the tuner filter
// closed), opening the capture filter powers them up and tunes the kept
// request again before its pin runs.
TEST_F(LiveCardTest, ACaptureStartedOnATunedChannelShowsItAtOnce) {
  for (uint32_t saving : {0u, 1u}) {
    SCOPED_TRACE(saving != 0 ? "power saving" : "no power saving");
    LiveCardOptions o;
    o.settings = {{"Parameters", "PowerSaveMode", saving}};
    StartCard(o);
    const sim::Station* e5 = card->Board().StationOn("E5");
    ASSERT_NE(e5, nullptr);
    {
      std::unique_ptr<KsFilterHandle> tuner = card->Open(KSCATEGORY_TVTUNER);
      ASSERT_NE(tuner, nullptr);
      TuneTv(tuner.get(), *e5, KS_AnalogVideo_PAL_B);
      ASSERT_TRUE(WaitLocked(e5));
    }
    card->RunFor(25'000);  // two idle ticks
    CFrontEndPower* power = card->Context()->frontEnds[0].power;
    ASSERT_NE(power, nullptr);
    // With power saving off the arbiter keeps no account of what is powered.
    if (saving != 0) {
      EXPECT_EQ(power->powered & kUsageModuleAnalog, 0u);
    }
    KsFilterHandle* capture = OpenAnalogCapture();
    ASSERT_NE(capture, nullptr);
    if (saving != 0) {
      EXPECT_NE(power->powered & kUsageModuleAnalog, 0u);
    }
    KsPinHandle* video = RunPin(capture, live_card::kVideoPin, live_card::VideoFormat(720, 576, 400000));
    ASSERT_NE(video, nullptr);
    auto numbers = CaptureVideo(video, 720, 576, 10);
    EXPECT_TRUE(AllShow(numbers, e5->number));
    EXPECT_EQ(video->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    TearDown();
  }
}

TEST_F(LiveCardTest, AnNtscStationGivesItsPictureAtSixtyHzAndItsTonesOnTheAudioPin) {
  StartCard();
  const sim::Station* us3 = card->Board().StationOn("US 3");
  ASSERT_NE(us3, nullptr);
  KsFilterHandle* tuner = Open(KSCATEGORY_TVTUNER);
  ASSERT_NE(tuner, nullptr);
  TuneTv(tuner, *us3, KS_AnalogVideo_NTSC_M);
  ASSERT_TRUE(WaitLocked(us3));

  KsFilterHandle* capture = OpenAnalogCapture();
  ASSERT_NE(capture, nullptr);
  KsPinHandle* video = RunPin(capture, live_card::kVideoPin, live_card::VideoFormat(720, 480, 333667));
  KsPinHandle* audio = RunPin(capture, live_card::kAudioPin, live_card::PcmFormat());
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  auto numbers = CaptureVideo(video, 720, 480, 10);
  ASSERT_GE(numbers.size(), 10u);
  EXPECT_TRUE(AllShow(numbers, us3->number, 2));
  const Tones tones = CaptureTones(audio, us3->number, 12);
  EXPECT_GE(tones.buffers, 12u);
  EXPECT_GT(tones.left, 0.9);
  EXPECT_GT(tones.right, 0.9);
  EXPECT_EQ(video->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(audio->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(card->Board().Card().Card().Dma().FaultCount(), 0u);
}

TEST_F(LiveCardTest, TheCrossbarSwitchesTheCaptureToCompositeAndSVideo) {
  StartCard();
  KsFilterHandle* crossbar = Open(KSCATEGORY_CROSSBAR);
  ASSERT_NE(crossbar, nullptr);
  KsFilterHandle* capture = OpenAnalogCapture();
  ASSERT_NE(capture, nullptr);
  Route(crossbar, PhysConn_Video_Composite);
  KsPinHandle* video = RunPin(capture, live_card::kVideoPin, live_card::VideoFormat(720, 480, 333667));
  ASSERT_NE(video, nullptr);
  auto numbers = CaptureVideo(video, 720, 480, 6);
  EXPECT_TRUE(AllShow(numbers, sim::LiveInputs::kCompositePicture, 2));

  Route(crossbar, PhysConn_Video_SVideo);
  card->RunFor(100);
  numbers = CaptureVideo(video, 720, 480, 8);
  EXPECT_TRUE(AllShow(numbers, sim::LiveInputs::kSVideoPicture, 4));
  EXPECT_EQ(video->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// The board's baseband inputs as the decoder layer selects them (what the
// crossbar's route does): composite and S-Video pictures, then the tuner's
// station again.
TEST_F(LiveCardTest, TheDecodersInputSelectionGivesTheBasebandPictures) {
  StartCard();
  const sim::Station* e5 = card->Board().StationOn("E5");
  KsFilterHandle* tuner = Open(KSCATEGORY_TVTUNER);
  ASSERT_NE(tuner, nullptr);
  TuneTv(tuner, *e5, KS_AnalogVideo_PAL_B);
  ASSERT_TRUE(WaitLocked(e5));
  CCaptureDevice* device = card->Context();
  ASSERT_NE(device, nullptr);
  CVideoDecoderAdapter* video = device->frontEnds[0].videoAdapter;
  ASSERT_NE(video, nullptr);
  KsFilterHandle* capture = OpenAnalogCapture();
  ASSERT_NE(capture, nullptr);
  KsPinHandle* pin = RunPin(capture, live_card::kVideoPin, live_card::VideoFormat(720, 576, 400000));
  ASSERT_NE(pin, nullptr);
  struct Step {
    uint32_t input;
    uint32_t number;
  };
  for (const Step& step : {Step{sim::LiveInputs::kCompositeInput, sim::LiveInputs::kCompositePicture},
                           Step{sim::LiveInputs::kSVideoInput, sim::LiveInputs::kSVideoPicture},
                           Step{sim::LiveInputs::kTunerInput, e5->number}}) {
    SCOPED_TRACE(step.input);
    ASSERT_EQ(video->SetInput(step.input), Status::Ok);
    auto numbers = CaptureVideo(pin, 720, 576, 8);
    ASSERT_GE(numbers.size(), 8u);
    EXPECT_TRUE(AllShow(numbers, step.number, 4));
  }
  EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(LiveCardTest, ADvbtMultiplexReachesTheTransportCaptureFilterWithItsContinuityIntact) {
  StartCard();
  const sim::Station* t25 = card->Board().StationOn("T25");
  ASSERT_NE(t25, nullptr);
  KsFilterHandle* bda = Open(KSCATEGORY_BDA_NETWORK_TUNER);
  ASSERT_NE(bda, nullptr);
  ASSERT_EQ(bda->Method(KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_START_CHANGES, KSMETHOD_TYPE_NONE).status,
            STATUS_SUCCESS);
  ASSERT_EQ(Node(bda, KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY, KSPROPERTY_TYPE_SET,
                 0, uint32_t(t25->frequencyHz / 1000))
                .status,
            STATUS_SUCCESS);
  ASSERT_EQ(Node(bda, KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_BANDWIDTH, KSPROPERTY_TYPE_SET,
                 0, t25->bandwidthHz / 1'000'000)
                .status,
            STATUS_SUCCESS);
  ASSERT_EQ(bda->Method(KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_CHECK_CHANGES, KSMETHOD_TYPE_NONE).status,
            STATUS_SUCCESS);
  for (int i = 0; i < 100 && !card->Board().Tda10046()->Locked(); ++i) card->RunFor(10);
  ASSERT_TRUE(card->Board().Tda10046()->Locked());

  KsFilterHandle* capture = Open(KSCATEGORY_BDA_RECEIVER_COMPONENT, " Digital Capture DVBT");
  ASSERT_NE(capture, nullptr);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto pin = capture->CreatePin(live_card::kTransportPin, live_card::TransportFormat(), &status);
  ASSERT_NE(pin, nullptr) << std::hex << status;
  ASSERT_EQ(pin->AssignClock(), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(pin->Submit(pin->NewFrame(live_card::kTransportFrameBytes)), STATUS_PENDING);

  // Per-PID continuity over every packet of every frame; the PAT names the
  // station's multiplex.
  std::map<uint16_t, int> cc;
  uint64_t packets = 0, breaks = 0, programPackets = 0;
  int tsid = -1;
  size_t frames = 0;
  for (int round = 0; round < 200 && frames < 12; ++round) {
    pin->WaitCompleted(1, 100);
    while (KsFrame* frame = pin->TakeCompleted()) {
      ASSERT_EQ(frame->status, STATUS_SUCCESS);
      ASSERT_EQ(frame->header->DataUsed % 188, 0u);
      const bool discontinuity = frame->header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
      if (discontinuity) cc.clear();
      for (ULONG at = 0; at < frame->header->DataUsed; at += 188) {
        const uint8_t* p = frame->data + at;
        ASSERT_EQ(p[0], 0x47) << "frame " << frames << " packet " << at / 188;
        ++packets;
        const uint16_t pid = uint16_t((p[1] & 0x1F) << 8 | p[2]);
        if (pid == 0x1FFF || !(p[3] & 0x10)) continue;
        ++programPackets;
        const int counter = p[3] & 0x0F;
        auto it = cc.find(pid);
        if (it != cc.end() && counter != (it->second + 1) % 16) ++breaks;
        cc[pid] = counter;
        if (pid == 0 && (p[1] & 0x40)) tsid = p[5 + p[4] + 3] << 8 | p[5 + p[4] + 4];
      }
      ++frames;
      ASSERT_EQ(pin->Submit(frame), STATUS_PENDING);
    }
  }
  EXPECT_GE(frames, 12u);
  EXPECT_GT(programPackets, 0u);
  EXPECT_EQ(breaks, 0u) << "of " << packets << " packets";
  EXPECT_EQ(tsid, int(t25->number));
  EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  pins.push_back(std::move(pin));
}

TEST_F(LiveCardTest, AnFmStationReachesTheAudioPinInRadioMode) {
  LiveCardOptions options;
  options.image = sim::boards::ModuleBoard(138);  // TDA18271 with the radio path
  StartCard(std::move(options));
  const sim::Station* fm = card->Board().StationOn("FM 94.2");
  ASSERT_NE(fm, nullptr);
  KsFilterHandle* tuner = Open(KSCATEGORY_TVTUNER);
  ASSERT_NE(tuner, nullptr);
  // A client reads the caps first: they say radio is there.
  KSPROPERTY_TUNER_CAPS_S caps{};
  KsRequestResult r = Get(tuner, PROPSETID_TUNER, KSPROPERTY_TUNER_CAPS, caps);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  std::memcpy(&caps, r.bytes.data(), sizeof caps);
  ASSERT_NE(caps.ModesSupported & KSPROPERTY_TUNER_MODE_FM_RADIO, 0u);
  KSPROPERTY_TUNER_MODE_S mode{};
  mode.Mode = KSPROPERTY_TUNER_MODE_FM_RADIO;
  ASSERT_EQ(Set(tuner, PROPSETID_TUNER, KSPROPERTY_TUNER_MODE, mode).status, STATUS_SUCCESS);
  KSPROPERTY_TUNER_FREQUENCY_S f{};
  f.Frequency = ULONG(fm->frequencyHz);
  f.TuningFlags = KS_TUNER_TUNING_EXACT;
  ASSERT_EQ(Set(tuner, PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, f).status, STATUS_SUCCESS);
  for (int i = 0; i < 200 && card->Board().ReceivedFmStation() != fm; ++i) card->RunFor(10);
  ASSERT_EQ(card->Board().ReceivedFmStation(), fm);

  KsFilterHandle* capture = OpenAnalogCapture();
  ASSERT_NE(capture, nullptr);
  KsPinHandle* audio = RunPin(capture, live_card::kAudioPin, live_card::PcmFormat());
  ASSERT_NE(audio, nullptr);
  const Tones tones = CaptureTones(audio, fm->number, 12);
  EXPECT_GE(tones.buffers, 12u);
  EXPECT_GT(tones.left, 0.9);
  EXPECT_GT(tones.right, 0.9);
  EXPECT_EQ(audio->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// The sound flows from the audio pin's first buffer on, on the radio path
// (stereo 94.2 and mono 101.1, board 138) as for a TV station: each buffer
// starts where the one before ended, nothing is flagged lost, and the capture
// filter's worker never restarts the pin. (The field-rate change the decoder
// latched while device start switched its inputs used to reach the first
// pin's subscription as a fresh change: the restart lost 47 ms of sound
// 50 ms after Run.)
struct SoundCase {
  const char* name;
  uint16_t module;
  const char* channel;
  bool radio;
  ULONG standard;  // TV stations
};
std::ostream& operator<<(std::ostream& o, const SoundCase& c) {
  return o << c.name;
}

class LiveSoundFlow : public LiveCardTest, public ::testing::WithParamInterface<SoundCase> {};

TEST_P(LiveSoundFlow, TheAudioPinsSoundRunsWithoutABreakFromItsFirstBuffer) {
  const SoundCase& c = GetParam();
  LiveCardOptions options;
  options.image = sim::boards::ModuleBoard(c.module);
  StartCard(std::move(options));
  const sim::Station* station = card->Board().StationOn(c.channel);
  ASSERT_NE(station, nullptr);
  KsFilterHandle* tuner = Open(KSCATEGORY_TVTUNER);
  ASSERT_NE(tuner, nullptr);
  if (c.radio) {
    // A client reads the tuner's caps before it picks a mode.
    KSPROPERTY_TUNER_CAPS_S caps{};
    ASSERT_EQ(Get(tuner, PROPSETID_TUNER, KSPROPERTY_TUNER_CAPS, caps).status, STATUS_SUCCESS);
    KSPROPERTY_TUNER_MODE_S mode{};
    mode.Mode = KSPROPERTY_TUNER_MODE_FM_RADIO;
    ASSERT_EQ(Set(tuner, PROPSETID_TUNER, KSPROPERTY_TUNER_MODE, mode).status, STATUS_SUCCESS);
    KSPROPERTY_TUNER_FREQUENCY_S f{};
    f.Frequency = ULONG(station->frequencyHz);
    f.TuningFlags = KS_TUNER_TUNING_EXACT;
    ASSERT_EQ(Set(tuner, PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, f).status, STATUS_SUCCESS);
    for (int i = 0; i < 200 && card->Board().ReceivedFmStation() != station; ++i) card->RunFor(10);
    ASSERT_EQ(card->Board().ReceivedFmStation(), station);
  } else {
    TuneTv(tuner, *station, c.standard);
    ASSERT_TRUE(WaitLocked(station));
    // The tuner mutes the sound until its tune has settled, some time after
    // the IF block locked: the capture starts once it has.
    card->RunFor(1000);
  }

  KsFilterHandle* capture = OpenAnalogCapture();
  ASSERT_NE(capture, nullptr);
  CEncoderWorker* worker =
      AnalogCaptureFilterOf(static_cast<PKSFILTER>(capture->KernelObject()))->GetEncoderWorker();
  ASSERT_NE(worker, nullptr);
  KsPinHandle* audio = RunPin(capture, live_card::kAudioPin, live_card::PcmFormat());
  ASSERT_NE(audio, nullptr);
  constexpr ULONG kBuffer = 5120;            // 1280 stereo frames
  constexpr LONGLONG kBufferTime = 266'667;  // 26.7 ms in 100 ns units
  constexpr LONGLONG kSlack = 5'000;         // the times are rounded
  constexpr size_t kBuffers = 60;            // 1.6 s
  for (int i = 0; i < 8; ++i) ASSERT_EQ(audio->Submit(audio->NewFrame(kBuffer)), STATUS_PENDING);
  std::vector<int16_t> pcm;
  std::vector<LONGLONG> times;
  for (int round = 0; round < 400 && times.size() < kBuffers; ++round) {
    audio->WaitCompleted(1, 100);
    while (KsFrame* frame = audio->TakeCompleted()) {
      ASSERT_EQ(frame->status, STATUS_SUCCESS);
      ASSERT_EQ(frame->header->DataUsed, kBuffer);
      ASSERT_NE(frame->header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID, 0u);
      if (!times.empty()) {
        EXPECT_EQ(frame->header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY, 0u)
            << "buffer " << times.size();
        EXPECT_NEAR(frame->header->PresentationTime.Time - times.back(), kBufferTime, kSlack)
            << "buffer " << times.size() << " after " << times.size() * kBufferTime / 10'000 << " ms";
      }
      times.push_back(frame->header->PresentationTime.Time);
      const auto* samples = reinterpret_cast<const int16_t*>(frame->data);
      // Sound in every buffer, the first included (not silence).
      int peak = 0;
      for (ULONG i = 0; i < kBuffer / 2; ++i) peak = std::max(peak, std::abs(int(samples[i])));
      EXPECT_GT(peak, sim::StationSound::kAmplitude * 9 / 10) << "buffer " << times.size();
      pcm.insert(pcm.end(), samples, samples + kBuffer / 2);
      ASSERT_EQ(audio->Submit(frame), STATUS_PENDING);
    }
  }
  ASSERT_EQ(times.size(), kBuffers);
  EXPECT_EQ(worker->restarts, 0u);
  // The station's tones from the first buffer: both on a stereo station,
  // the left one on both channels of a mono one.
  const uint32_t frames = uint32_t(pcm.size() / 2);
  const double rightHz = station->kind == sim::RfKind::Fm && !station->fmStereo
                             ? sim::StationSound::LeftHz(station->number)
                             : sim::StationSound::RightHz(station->number);
  EXPECT_GT(sim::StationSound::ToneShare(pcm.data(), frames, 0, sim::StationSound::LeftHz(station->number)),
            0.9);
  EXPECT_GT(sim::StationSound::ToneShare(pcm.data(), frames, 1, rightHz), 0.9);
  EXPECT_EQ(audio->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Stations, LiveSoundFlow,
                         ::testing::Values(SoundCase{"Fm942Stereo", 138, "FM 94.2", true, 0},
                                           SoundCase{"Fm1011Mono", 138, "FM 101.1", true, 0},
                                           SoundCase{"TvE5", 41, "E5", false, KS_AnalogVideo_PAL_B}),
                         [](const ::testing::TestParamInfo<SoundCase>& info) { return info.param.name; });

// Every module type on its live board: the driver starts, the analog
// station is tuned through the TV tuner filter and the IF block locks on
// it, and the board's digital multiplex is tuned through the BDA tuner
// filter and the demodulator locks on it.
struct BoardCase {
  uint16_t module;
  const char* analog;     // channel of the station the TV tuner tunes (null: none)
  ULONG standard;         // its analog video standard
  const char* multiplex;  // channel of the multiplex the BDA tuner tunes (null: none)
};
std::ostream& operator<<(std::ostream& o, const BoardCase& c) {
  return o << "module " << c.module;
}

class LiveBoardTypes : public LiveCardTest, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(LiveBoardTypes, TheDriverStartsTunesAndLocks) {
  const BoardCase& c = GetParam();
  LiveCardOptions options;
  options.image = sim::boards::ModuleBoard(c.module);
  StartCard(std::move(options));
  if (c.analog != nullptr) {
    const sim::Station* station = card->Board().StationOn(c.analog);
    ASSERT_NE(station, nullptr);
    KsFilterHandle* tuner = Open(KSCATEGORY_TVTUNER);
    ASSERT_NE(tuner, nullptr);
    TuneTv(tuner, *station, c.standard);
    EXPECT_TRUE(WaitLocked(station)) << "IF block locked on "
                                     << (card->Board().LockedStation() ? card->Board().LockedStation()->number
                                                                       : 0);
  }
  if (c.multiplex != nullptr) {
    const sim::Station* mux = card->Board().StationOn(c.multiplex);
    ASSERT_NE(mux, nullptr);
    KsFilterHandle* bda = Open(KSCATEGORY_BDA_NETWORK_TUNER);
    ASSERT_NE(bda, nullptr);
    ASSERT_EQ(bda->Method(KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_START_CHANGES, KSMETHOD_TYPE_NONE).status,
              STATUS_SUCCESS);
    // Frequencies in kHz, as a network provider sets them.
    EXPECT_EQ(Node(bda, KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER,
                   KSPROPERTY_TYPE_SET, 0, 1000)
                  .status,
              STATUS_SUCCESS);
    // An ATSC channel is tuned by its lower edge's analog-style carrier,
    // 1.75 MHz below its centre.
    const sim::Hz tuned = mux->kind == sim::RfKind::Dvbt ? mux->frequencyHz : mux->frequencyHz - 1'750'000;
    EXPECT_EQ(Node(bda, KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY,
                   KSPROPERTY_TYPE_SET, 0, uint32_t(tuned / 1000))
                  .status,
              STATUS_SUCCESS);
    if (mux->kind == sim::RfKind::Dvbt) {
      EXPECT_EQ(Node(bda, KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_BANDWIDTH,
                     KSPROPERTY_TYPE_SET, 0, mux->bandwidthHz / 1'000'000)
                    .status,
                STATUS_SUCCESS);
    }
    EXPECT_EQ(bda->Method(KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_CHECK_CHANGES, KSMETHOD_TYPE_NONE).status,
              STATUS_SUCCESS);
    for (int i = 0; i < 300 && !card->Board().DigitalLocked(); ++i) card->RunFor(10);
    ASSERT_TRUE(card->Board().DigitalLocked());
    auto locked = card->Board().LockedMultiplex();
    ASSERT_TRUE(locked.has_value());
    EXPECT_EQ(locked->number, mux->number);
  }
}

TEST_F(LiveCardTest, TheSatelliteBoardLocksOnItsDvbsTransponder) {
  LiveCardOptions options;
  options.image = sim::boards::ModuleBoard(137);
  StartCard(std::move(options));
  const sim::Station* mux = card->Board().StationOn("S11494H");
  ASSERT_NE(mux, nullptr);
  KsFilterHandle* bda = Open(KSCATEGORY_BDA_NETWORK_TUNER);
  ASSERT_NE(bda, nullptr);
  struct NodeSet {
    const GUID* set;
    ULONG id, node;
    uint32_t value;
  };
  // A universal LNB; the transponder's frequency in kHz, horizontal, QPSK
  // at its symbol rate.
  const NodeSet sets[] = {
      {&KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER, 0, 1000},
      {&KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY, 0,
       uint32_t(mux->frequencyHz / 1000)},
      {&KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_POLARITY, 0, 1},
      {&KSPROPSETID_BdaLNBInfo, 0, 0, 9'750'000},
      {&KSPROPSETID_BdaLNBInfo, 1, 0, 10'600'000},
      {&KSPROPSETID_BdaLNBInfo, 2, 0, 11'700'000},
      {&KSPROPSETID_BdaDigitalDemodulator, 0, 1, 20},
      {&KSPROPSETID_BdaDigitalDemodulator, 5, 1, mux->symbolRate},
  };
  ASSERT_EQ(bda->Method(KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_START_CHANGES, KSMETHOD_TYPE_NONE).status,
            STATUS_SUCCESS);
  for (const NodeSet& s : sets)
    EXPECT_EQ(Node(bda, *s.set, s.id, KSPROPERTY_TYPE_SET, s.node, s.value).status, STATUS_SUCCESS) << s.id;
  EXPECT_EQ(bda->Method(KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_CHECK_CHANGES, KSMETHOD_TYPE_NONE).status,
            STATUS_SUCCESS);
  for (int i = 0; i < 300 && !card->Board().DigitalLocked(); ++i) card->RunFor(10);
  ASSERT_TRUE(card->Board().DigitalLocked());
  auto locked = card->Board().LockedMultiplex();
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->number, mux->number);
}

// The hardware encoder on its live board: the program-stream encoder
// filter's pin starts the chip through its driver, the chip's stream comes
// in on the card's transport port, the pin strips its packets, and what
// comes out reads as a program stream with one video and one audio stream.
TEST_F(LiveCardTest, TheHardwareEncodersProgramStreamReachesItsPin) {
  LiveCardOptions options;
  options.image = sim::boards::EncoderBoard(5);
  StartCard(std::move(options));
  KsFilterHandle* encoder = Open(KSCATEGORY_ENCODER, " MPEG PS Encoder");
  ASSERT_NE(encoder, nullptr);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto pin = encoder->CreatePin(
      0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&kEncoderPsRange), sizeof kEncoderPsRange),
      &status);
  ASSERT_NE(pin, nullptr) << std::hex << status;
  ASSERT_EQ(pin->AssignClock(), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(pin->Submit(pin->NewFrame(kEncoderPsFrameBytes, 64 * i)), STATUS_PENDING);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<uint8_t> stream;
  for (int t = 0; t < 4000; t += 10) {
    card->RunFor(10);
    while (KsFrame* f = pin->TakeCompleted()) {
      ASSERT_EQ(f->status, STATUS_SUCCESS);
      stream.insert(stream.end(), f->data, f->data + f->header->DataUsed);
      ASSERT_EQ(pin->Submit(f), STATUS_PENDING);
    }
  }
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  pins.push_back(std::move(pin));
  ASSERT_GT(stream.size(), 1'000'000u);  // about 4 s at 7 Mbit/s
  ASSERT_GE(stream.size(), 4u);
  EXPECT_EQ(stream[0], 0x00);
  EXPECT_EQ(stream[3], 0xBA);  // a pack header first
  tvb::testing::ScopedTempDir dir;
  const std::string path = dir.File("encoder.mpg");
  ASSERT_TRUE(sim::testing::WriteFile(path, stream));
  const sim::testing::ProbedStreams probed = sim::testing::Probe(path);
  EXPECT_EQ(probed.video, 1) << probed.text;
  EXPECT_EQ(probed.audio, 1) << probed.text;
}

// The other board types start on their live boards and publish what their
// chips give them; the chip drivers reach their models.
TEST_F(LiveCardTest, EncoderAuxiliaryAndTwoFrontEndBoardsStart) {
  struct Case {
    sim::BoardImage image;
    bool (*check)(LiveCard&);
  };
  const Case cases[] = {
      {sim::boards::EncoderBoard(0),
       [](LiveCard& c) {
         return !c.Links(KSCATEGORY_ENCODER).empty() && c.Board().EncoderChip0() != nullptr;
       }},
      {sim::boards::EncoderBoard(5),
       [](LiveCard& c) {
         return !c.Links(KSCATEGORY_ENCODER).empty() && c.Board().EncoderChip5() != nullptr;
       }},
      {sim::boards::AuxVideoChipBoard(),
       [](LiveCard& c) {
         return c.Board().AuxVideoChip() != nullptr && c.Board().AuxVideoChip()->Resets() > 0;
       }},
      {sim::boards::TwoFrontEndBoard(),
       [](LiveCard& c) {
         return c.Board().Tda10048(1) != nullptr && c.Links(KSCATEGORY_BDA_NETWORK_TUNER).size() == 2;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image.name);
    LiveCardOptions options;
    options.image = c.image;
    StartCard(std::move(options));
    EXPECT_TRUE(c.check(*card));
    for (const std::string& p : card->Shutdown()) ADD_FAILURE() << p;
    card.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, LiveBoardTypes,
                         ::testing::Values(BoardCase{41, "E21", KS_AnalogVideo_PAL_G, "T25"},
                                           BoardCase{48, "E5", KS_AnalogVideo_PAL_B, "T25"},
                                           BoardCase{134, nullptr, 0, "T25"},
                                           BoardCase{135, "US 10", KS_AnalogVideo_NTSC_M, "ATSC 33"},
                                           BoardCase{136, "US 3", KS_AnalogVideo_NTSC_M, "T25"},
                                           BoardCase{138, "E5", KS_AnalogVideo_PAL_B, "T25"},
                                           BoardCase{139, "US 3", KS_AnalogVideo_NTSC_M, "T25"}),
                         [](const ::testing::TestParamInfo<BoardCase>& info) {
                           return "Module" + std::to_string(info.param.module);
                         });

}  // namespace
