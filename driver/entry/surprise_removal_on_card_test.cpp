// The card leaves the bus while its capture pins stream: the driver started
// by the PnP manager on a simulated card, the analog capture filter's video,
// VBI and audio pins (and the transport-stream pin) running through the
// kernel-streaming client, then the PnP manager's surprise removal. Every
// frame the pins hold comes back (unfilled, with the removal's status), new
// frames and requests fail at once, the pins stop and close, and the device
// is removed with nothing left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/entry/testing/analog_capture_rig.h"
#include "driver/filters/analog_vbi_audio_pins.h"
#include "driver/filters/analog_video_pin.h"
#include "driver/filters/digital_capture_filter.h"
#include "driver/filters/testing/capture_formats.h"
#include "driver/filters/testing/transport_card.h"
#include "driver/filters/testing/video_pin_bed.h"
#include "sim/boards/board_images.h"

using namespace analog_capture_rig;

namespace {

constexpr uint32_t kWidth = 720, kHeight = 576;
constexpr uint32_t kVideoFrame = kWidth * 2 * kHeight;
constexpr ULONG kVbiHeader = CVbiCapturePin::kStreamHeaderSize;

// One client pin and the frames it has out.
struct Stream {
  std::unique_ptr<KsPinHandle> pin;
  ULONG bytes = 0;
  ULONG header = sizeof(KSSTREAM_HEADER);
  size_t out = 0;  // submitted, not yet taken back
  size_t filled = 0;

  void Submit(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(pin->Submit(pin->NewFrame(bytes, 0, header)), STATUS_PENDING);
      ++out;
    }
  }
  // Takes what completed; full frames go out again while `requeue`.
  std::vector<NTSTATUS> Take(bool requeue) {
    std::vector<NTSTATUS> statuses;
    while (KsFrame* f = pin->TakeCompleted()) {
      --out;
      statuses.push_back(f->status);
      if (f->status == STATUS_SUCCESS && f->header->DataUsed != 0) ++filled;
      if (requeue) {
        EXPECT_EQ(pin->Submit(f), STATUS_PENDING);
        ++out;
      }
    }
    return statuses;
  }
};

class SurpriseRemovalTest : public AnalogCaptureTest {
 protected:
  void TearDown() override {
    for (Stream* s : {&video, &vbi, &audio, &transport}) s->pin.reset();
    tsFilter.reset();
    tsClient.reset();
    AnalogCaptureTest::TearDown();
  }

  // A card with every picture its own (no mute after Run), its analog
  // capture filter open.
  void StartAnalogCard() {
    rig = std::make_unique<Rig>(World());
    ASSERT_EQ(rig->loadStatus, STATUS_SUCCESS);
    c = rig->Add({sim::boards::ModuleBoard(41)});
    const std::string settings = rig->Pnp().DriverKey(rig->cards[c].pnp) + "\\AnlgVideoCap";
    World().SetRegistryDword(settings, "MuteVideoInChannelChange", 0);
    World().SetRegistryDword(settings, "EarlyMuteNumber", 0);
    World().SetRegistryDword(settings, "EarlyCheckWindow", 0);
    ASSERT_EQ(rig->Start(c), STATUS_SUCCESS);
    Open(c);
  }

  std::vector<uint8_t> VbiFormat() {
    const KSPIN_DESCRIPTOR_EX& d = KsFilter(*filter)->Descriptor->PinDescriptors[1];
    const auto& r = *reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(d.PinDescriptor.DataRanges[2]);
    vbi.bytes = r.VBIInfoHeader.BufferSize;
    return capture_formats::VbiFormat(r);
  }

  void Create(Stream& s, KsFilterHandle& f, ULONG pinId, std::span<const uint8_t> format) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    s.pin = f.CreatePin(pinId, format, &status);
    ASSERT_NE(s.pin, nullptr) << std::hex << status;
    ASSERT_EQ(s.pin->AssignClock(), STATUS_SUCCESS);
    ASSERT_EQ(s.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  }

  // The three analog pins running with frames out; returns once each has
  // delivered a few full ones.
  void StreamAnalogPins() {
    const KS_DATAFORMAT_VIDEOINFOHEADER format = video_bed::VideoFormat(kWidth, kHeight);
    video.bytes = kVideoFrame;
    video.header = AnalogVideo::kFrameHeaderSize;
    ASSERT_NO_FATAL_FAILURE(Create(video, *filter, 0, video_bed::Bytes(format)));
    ASSERT_NO_FATAL_FAILURE(Create(vbi, *filter, 1, VbiFormat()));
    vbi.header = kVbiHeader;
    audio.bytes = CAudioCapturePin::kBufferBytes;
    ASSERT_NO_FATAL_FAILURE(Create(audio, *filter, 2, capture_formats::PcmFormat()));
    video.Submit(6);
    vbi.Submit(8);
    audio.Submit(8);
    for (int round = 0; round < 100 && (video.filled < 4 || vbi.filled < 4 || audio.filled < 4); ++round) {
      RunFor(10);
      for (Stream* s : {&video, &vbi, &audio}) {
        for (NTSTATUS st : s->Take(true)) EXPECT_EQ(st, STATUS_SUCCESS);
      }
    }
    ASSERT_GE(video.filled, 4u);
    ASSERT_GE(vbi.filled, 4u);
    ASSERT_GE(audio.filled, 4u);
  }

  // After the removal: every frame out comes back, those not filled before
  // the card went with STATUS_DEVICE_REMOVED; a frame queued now fails at
  // once.
  void ExpectHandedBack(Stream& s, const char* name) {
    SCOPED_TRACE(name);
    const size_t out = s.out;
    ASSERT_GT(out, 0u);
    ASSERT_TRUE(s.pin->WaitCompleted(out, 1000)) << s.pin->CompletedWaiting() << " of " << out;
    size_t removed = 0;
    for (NTSTATUS st : s.Take(false)) {
      if (st == STATUS_DEVICE_REMOVED) {
        ++removed;
      } else {
        EXPECT_EQ(st, STATUS_SUCCESS);
      }
    }
    EXPECT_EQ(s.out, 0u);
    EXPECT_GE(removed, out - 1) << "at most one frame completed as the card went";
    s.Submit(1);
    ASSERT_TRUE(s.pin->WaitCompleted(1, 100));
    EXPECT_EQ(s.Take(false), std::vector<NTSTATUS>{STATUS_DEVICE_REMOVED});
  }

  Stream video, vbi, audio, transport;
  std::unique_ptr<KsClient> tsClient;
  std::unique_ptr<KsFilterHandle> tsFilter;
};

TEST_F(SurpriseRemovalTest, AnalogPinsHandBackEveryFrameAndTheDeviceGoesWithNothingLeft) {
  ASSERT_NO_FATAL_FAILURE(StartAnalogCard());
  ASSERT_NO_FATAL_FAILURE(StreamAnalogPins());
  auto& dma = Board().Card().Card().Dma();
  const uint64_t phases = Board().AddressPhases();

  ASSERT_EQ(rig->SurpriseRemove(c), STATUS_SUCCESS);
  ExpectHandedBack(video, "video");
  ExpectHandedBack(vbi, "vbi");
  ExpectHandedBack(audio, "audio");
  EXPECT_EQ(dma.FaultCount(), 0u);

  // The card's filters are no longer offered; requests that need the card
  // fail without reaching it.
  EXPECT_TRUE(FindLink(*admin, rig->cards[c].pciDevice, " Analog Capture").empty());
  KsUserBuffer config(256), sub(8), data(16);
  EXPECT_FALSE(NT_SUCCESS(
      Extension(*filter, 52, KSPROPERTY_TYPE_GET, 40, {{24, 0}, {28, config.Address32()}, {32, 4}}).status));
  std::vector<uint8_t> e = Extra(48);
  e[At(24)] = sim::boards::kDecoderAddress;
  Put32(e, At(28), sub.Address32());
  Put32(e, At(32), 2);
  Put32(e, At(36), data.Address32());
  Put32(e, At(40), 1);
  EXPECT_FALSE(
      NT_SUCCESS(filter->Property(KSPROPSETID_CaptureRegisters, 0, KSPROPERTY_TYPE_GET, e, 8).status));
  EXPECT_EQ(Board().AddressPhases(), phases);

  // A pin made now cannot start: no stream opens on a card that is gone.
  Stream late;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(video.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(video.pin->CompletedWaiting(), 0u);
  video.pin.reset();
  const KS_DATAFORMAT_VIDEOINFOHEADER format = video_bed::VideoFormat(kWidth, kHeight);
  late.pin = filter->CreatePin(0, video_bed::Bytes(format), &status);
  ASSERT_NE(late.pin, nullptr) << std::hex << status;
  EXPECT_FALSE(NT_SUCCESS(late.pin->SetState(KSSTATE_RUN)));
  EXPECT_EQ(late.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  late.pin.reset();

  // The application stops and closes; then the PnP manager removes the
  // device (the fixture's verifier pass finds nothing left).
  EXPECT_EQ(vbi.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(audio.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(vbi.pin->CompletedWaiting(), 0u);
  EXPECT_EQ(audio.pin->CompletedWaiting(), 0u);
  vbi.pin.reset();
  audio.pin.reset();
  CloseFilters();
  EXPECT_EQ(rig->Remove(c), STATUS_SUCCESS);
  rig->Unplug(c);
}

TEST_F(SurpriseRemovalTest, PinsClosedWithoutAStopStillGiveEverythingBack) {
  ASSERT_NO_FATAL_FAILURE(StartAnalogCard());
  ASSERT_NO_FATAL_FAILURE(StreamAnalogPins());
  ASSERT_EQ(rig->SurpriseRemove(c), STATUS_SUCCESS);
  // Closed in Run, frames still out: the close walks the pins down.
  for (Stream* s : {&video, &vbi, &audio}) s->pin.reset();
  CloseFilters();
  EXPECT_EQ(rig->Remove(c), STATUS_SUCCESS);
}

TEST_F(SurpriseRemovalTest, APausedPinsFramesFailOnceItRuns) {
  ASSERT_NO_FATAL_FAILURE(StartAnalogCard());
  const KS_DATAFORMAT_VIDEOINFOHEADER format = video_bed::VideoFormat(kWidth, kHeight);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  video.pin = filter->CreatePin(0, video_bed::Bytes(format), &status);
  ASSERT_NE(video.pin, nullptr);
  video.bytes = kVideoFrame;
  video.header = AnalogVideo::kFrameHeaderSize;
  ASSERT_EQ(video.pin->AssignClock(), STATUS_SUCCESS);
  ASSERT_EQ(video.pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  video.Submit(4);
  RunFor(100);
  ASSERT_EQ(rig->SurpriseRemove(c), STATUS_SUCCESS);
  RunFor(100);
  EXPECT_EQ(video.pin->CompletedWaiting(), 0u);
  // The pin processes in Run only: its frames wait at the leading edge.
  // Run starts nothing (the pin stays in Run without data, as after any
  // failed start), and every frame, the waiting ones first, fails at once.
  video.pin->SetState(KSSTATE_RUN);
  video.Submit(1);
  ASSERT_TRUE(video.pin->WaitCompleted(5, 100));
  EXPECT_EQ(video.Take(false), std::vector<NTSTATUS>(5, STATUS_DEVICE_REMOVED));
  EXPECT_EQ(video.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(video.pin->CompletedWaiting(), 0u);
  EXPECT_EQ(video.out, 0u);
  video.pin.reset();
  CloseFilters();
  EXPECT_EQ(rig->Remove(c), STATUS_SUCCESS);
}

TEST_F(SurpriseRemovalTest, TheTransportStreamPinHandsBackEveryFrame) {
  rig = std::make_unique<Rig>(World());
  c = rig->Add({sim::boards::ModuleBoard(41)});
  ASSERT_EQ(rig->Start(c), STATUS_SUCCESS);
  tsClient = std::make_unique<KsClient>("graph");
  std::vector<std::string> links = tsClient->Interfaces(KSCATEGORY_BDA_RECEIVER_COMPONENT);
  ASSERT_EQ(links.size(), 1u);
  tsFilter = tsClient->OpenFilter(links[0]);
  ASSERT_NE(tsFilter, nullptr);
  transport.bytes = transport_bed::kFrameBytes;
  ASSERT_NO_FATAL_FAILURE(Create(transport, *tsFilter, 1, transport_bed::OutputFormat()));
  transport.Submit(6);
  for (int round = 0; round < 100 && transport.filled < 6; ++round) {
    RunFor(10);
    for (NTSTATUS st : transport.Take(true)) EXPECT_EQ(st, STATUS_SUCCESS);
  }
  ASSERT_GE(transport.filled, 6u);

  ASSERT_EQ(rig->SurpriseRemove(c), STATUS_SUCCESS);
  ExpectHandedBack(transport, "transport");
  EXPECT_TRUE(tsClient->Interfaces(KSCATEGORY_BDA_RECEIVER_COMPONENT).empty());
  EXPECT_EQ(transport.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  transport.pin.reset();
  tsFilter.reset();
  tsClient.reset();
  EXPECT_EQ(rig->Remove(c), STATUS_SUCCESS);
}

}  // namespace
