// The encoder filters on a simulated card loaded by the PnP manager: the
// output pin's DMA stream runs on a transport-stream port of the real
// bridge, whose DMA engine fills the slots with its numbered packets; what
// leaves the pins is that packet stream, whole and in order. The front end
// runs on the recording stand-ins (its encoder chip offers the program and
// the transport stream and hands program-stream buffers back unchanged).
// A pin whose decoder feed cannot be switched off, or whose card left the
// bus, still takes its stream down and gives the channel back.
#include <gtest/gtest.h>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/msi_dispatcher.h"
#include "driver/core/encoder_filter.h"
#include "driver/core/encoder_pin.h"
#include "driver/core/testing/device_rig.h"
#include "driver/core/testing/encoder_rig.h"
#include "sim/bridge/dma_sources.h"

namespace {

using namespace device_rig;
using sim::DmaSources;

// The board's encoder sits on a transport-stream port here.
constexpr uint8_t kTransportPortChannel = 6;

class EncoderOnCardTest : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    ResetStandIns();
  }
  void TearDown() override {
    pin.reset();
    filter.reset();
    client.reset();
    rig.reset();
    KsTest::TearDown();
  }

  void StartCard() {
    rig = std::make_unique<Rig>(World());
    ASSERT_EQ(rig->loadStatus, STATUS_SUCCESS);
    sim::BoardImage image = sim::boards::EncoderBoard(0);
    for (auto& record : image.records) {
      for (auto& block : record.subBlocks) {
        if (block.bit == sim::board_bits::kEncoder) block.fields[0] = kTransportPortChannel;
      }
    }
    c = rig->Add({image, {.deviceId = 0x7160, .revision = 2}});
    ASSERT_EQ(rig->Start(c), STATUS_SUCCESS);
    ASSERT_EQ(rig->Context(c)->frontEnds[0].encoderDmaChannel, kTransportPortChannel);
    client = std::make_unique<KsClient>("graph");
  }

  std::unique_ptr<KsFilterHandle> Open(const std::string& suffix) {
    for (const std::string& link : client->Interfaces(KSCATEGORY_ENCODER)) {
      auto name = client->InterfaceString(link, "FriendlyName");
      if (name && name->size() >= suffix.size() &&
          name->compare(name->size() - suffix.size(), suffix.size(), suffix) == 0) {
        return client->OpenFilter(link);
      }
    }
    return nullptr;
  }

  // Runs the pin for `ms`, every frame queued again as it comes back; the
  // bytes the frames carried, in order, and how many frames there were.
  std::vector<uint8_t> Capture(uint32_t frameBytes, int64_t ms, uint32_t* frames,
                               std::vector<uint32_t>* used = nullptr) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(pin->Submit(pin->NewFrame(frameBytes, 64 * i)), STATUS_PENDING);
    RunFor(2);
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    *frames = 0;
    for (int64_t t = 0; t < ms; t += 5) {
      RunFor(5);
      while (KsFrame* f = pin->TakeCompleted()) {
        EXPECT_LE(f->header->DataUsed, frameBytes);
        EXPECT_EQ(f->header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY, 0u) << *frames;
        bytes.insert(bytes.end(), f->data, f->data + f->header->DataUsed);
        if (used != nullptr) used->push_back(f->header->DataUsed);
        ++*frames;
        EXPECT_EQ(pin->Submit(pin->NewFrame(frameBytes, 64 * (*frames % 16))), STATUS_PENDING);
      }
    }
    EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    while (pin->TakeCompleted() != nullptr) {
    }
    return bytes;
  }

  // From `start` on, every 188 bytes a packet the port made, numbered on
  // from the first.
  static void ExpectPacketsInOrder(const std::vector<uint8_t>& bytes, size_t start = 0) {
    ASSERT_GE(bytes.size(), start + DmaSources::kPacketSize);
    uint64_t first = 0;
    ASSERT_TRUE(DmaSources::ReadPacket(bytes.data() + start, &first));
    const size_t packets = (bytes.size() - start) / DmaSources::kPacketSize;
    for (size_t i = 0; i < packets; ++i) {
      const uint8_t* p = bytes.data() + start + i * DmaSources::kPacketSize;
      ASSERT_EQ(p[0], DmaSources::kSync) << i;
      uint64_t number = 0;
      ASSERT_TRUE(DmaSources::ReadPacket(p, &number)) << i;
      ASSERT_EQ(number, first + i) << i;
    }
  }

  // A TS pin running with `frames` frames queued.
  void RunTransportPin(int frames) {
    filter = Open(" MPEG TS Encoder");
    ASSERT_NE(filter, nullptr);
    NTSTATUS status = 0;
    pin = filter->CreatePin(0, encoder_test::OutputFormat(EncoderStreamKind::Ts), &status);
    ASSERT_NE(pin, nullptr) << std::hex << status;
    ASSERT_EQ(pin->AssignClock(), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    for (int i = 0; i < frames; ++i)
      ASSERT_EQ(pin->Submit(pin->NewFrame(kEncoderTsFrameBytes, 64 * i)), STATUS_PENDING);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    RunFor(50);
  }
  CMsiDispatcher* Dispatcher() {
    CMsiDispatcher* d = nullptr;
    rig->Context(c)->bridge->GetMsiDispatcher(&d);
    return d;
  }

  std::unique_ptr<Rig> rig;
  size_t c = 0;
  std::unique_ptr<KsClient> client;
  std::unique_ptr<KsFilterHandle> filter;
  std::unique_ptr<KsPinHandle> pin;
};

TEST_F(EncoderOnCardTest, TransportStreamPinCarriesThePortsPacketsWholeAndInOrder) {
  StartCard();
  filter = Open(" MPEG TS Encoder");
  ASSERT_NE(filter, nullptr);
  NTSTATUS status = 0;
  pin = filter->CreatePin(0, encoder_test::OutputFormat(EncoderStreamKind::Ts), &status);
  ASSERT_NE(pin, nullptr) << std::hex << status;
  ASSERT_EQ(pin->AssignClock(), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  uint32_t frames = 0;
  std::vector<uint8_t> bytes = Capture(kEncoderTsFrameBytes, 500, &frames);
  // 50 Mbit/s: a 58,656-byte transfer every 9.4 ms.
  EXPECT_GE(frames, 40u);
  EXPECT_EQ(bytes.size(), size_t(frames) * kEncoderTsFrameBytes);
  ExpectPacketsInOrder(bytes);
}

TEST_F(EncoderOnCardTest, ProgramStreamPinHandsOnWhatTheChipGaveBack) {
  StartCard();
  filter = Open(" MPEG PS Encoder");
  ASSERT_NE(filter, nullptr);
  NTSTATUS status = 0;
  pin = filter->CreatePin(0, encoder_test::OutputFormat(EncoderStreamKind::Ps), &status);
  ASSERT_NE(pin, nullptr) << std::hex << status;
  ASSERT_EQ(pin->AssignClock(), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  uint32_t frames = 0;
  std::vector<uint32_t> used;
  std::vector<uint8_t> bytes = Capture(kEncoderPsFrameBytes, 300, &frames, &used);
  EXPECT_GE(frames, 40u);
  // The port runs from the stream's start, the chip only after the start's
  // settling time: transfers that complete while the pin is still going to
  // Run pass the chip by and go down empty. From then on each buffer passed
  // the chip, which left it as it was: the port's packets, a transfer
  // beginning with a whole one (the port drops the packet a transfer's end
  // cuts), numbered on across the buffers.
  size_t empty = 0;
  while (empty < used.size() && used[empty] == 0) ++empty;
  EXPECT_LE(empty, 8u);
  const auto& chip = fake_frontend::Fake().encoders.at(0).calls;
  EXPECT_EQ(size_t(std::count(chip.begin(), chip.end(), "ProcessBuffer")), used.size() - empty);
  constexpr uint32_t kWhole = kEncoderPsFrameBytes / DmaSources::kPacketSize;
  uint64_t previous = 0;
  for (size_t i = empty; i < used.size(); ++i) {
    ASSERT_EQ(used[i], kEncoderPsFrameBytes) << i;
    const uint8_t* frame = bytes.data() + (i - empty) * kEncoderPsFrameBytes;
    uint64_t first = 0;
    ASSERT_TRUE(DmaSources::ReadPacket(frame, &first)) << i;
    for (uint32_t k = 1; k < kWhole; ++k) {
      uint64_t number = 0;
      ASSERT_TRUE(DmaSources::ReadPacket(frame + k * DmaSources::kPacketSize, &number)) << i << " " << k;
      ASSERT_EQ(number, first + k) << i << " " << k;
    }
    if (i > empty) {
      EXPECT_EQ(first, previous + kWhole + 1) << i;
    }
    previous = first;
  }
}

// The decoder will not switch its encoder feed off: Stop says so, but takes
// the stream down all the same, so the next pin on the filter gets the
// channel and captures.
TEST_F(EncoderOnCardTest, AStopTheDecoderRefusesStillGivesTheChannelToTheNextPin) {
  StartCard();
  RunTransportPin(16);
  ASSERT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  fake_decoder::Fake().results["Video.EnableOutput"] = Status::I2cWriteFailure;
  EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_UNSUCCESSFUL);
  size_t back = 0;
  while (pin->TakeCompleted() != nullptr) ++back;
  EXPECT_EQ(back, 16u);  // every frame came back
  pin.reset();           // its close asks for Stop once more
  fake_decoder::Fake().results.erase("Video.EnableOutput");

  NTSTATUS status = 0;
  pin = filter->CreatePin(0, encoder_test::OutputFormat(EncoderStreamKind::Ts), &status);
  ASSERT_NE(pin, nullptr) << std::hex << status;
  ASSERT_EQ(pin->AssignClock(), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  uint32_t frames = 0;
  std::vector<uint8_t> bytes = Capture(kEncoderTsFrameBytes, 100, &frames);
  EXPECT_GE(frames, 8u);
  ExpectPacketsInOrder(bytes);
}

// The card leaves the bus during a capture; the decoder is out of reach with
// it. The pin stops (the way down succeeds once the card is gone), every
// frame comes back, and the stream is stopped and closed: its interrupt
// vector is the dispatcher's no more, and nothing of it waits for teardown.
TEST_F(EncoderOnCardTest, RemovalDuringACaptureStopsAndClosesTheStream) {
  StartCard();
  const uint32_t entries = Dispatcher()->EntryCount();
  RunTransportPin(16);
  EXPECT_EQ(Dispatcher()->EntryCount(), entries + 1);
  ASSERT_EQ(rig->SurpriseRemove(c), STATUS_SUCCESS);
  fake_decoder::Fake().results["Video.EnableOutput"] = Status::DeviceGone;
  EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Dispatcher()->EntryCount(), entries);
  size_t back = 0;
  while (pin->TakeCompleted() != nullptr) ++back;
  EXPECT_EQ(back, 16u);
  // A new pin on the channel: the card is gone, so it cannot acquire, and
  // it leaves nothing either.
  pin.reset();
  NTSTATUS status = 0;
  pin = filter->CreatePin(0, encoder_test::OutputFormat(EncoderStreamKind::Ts), &status);
  ASSERT_NE(pin, nullptr) << std::hex << status;
  EXPECT_NE(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(Dispatcher()->EntryCount(), entries);
  pin.reset();
  filter.reset();
  EXPECT_EQ(rig->Remove(c), STATUS_SUCCESS);
}

}  // namespace
