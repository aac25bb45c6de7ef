// The program-stream encoder pin with the real variant-5 encoder chip driver
// on its simulated chip: the pin's state changes drive the chip (its
// mailbox log shows the start and the stop), the chip's transport stream
// reaches the pin through the DMA stream's slots, the pin's thread strips it
// with the chip's ProcessBuffer, and what leaves the pin reads as a program
// stream with ffprobe and decodes with ffmpeg.
#include <gtest/gtest.h>

#include <memory>

#include "driver/filters/encoder_pin.h"
#include "driver/filters/testing/encoder_rig.h"
#include "driver/frontend/testing/encoder_bench.h"
#include "sim/chips/encoder_chip5.h"
#include "sim/chips/testing/av_stream_check.h"
#include "tests/support/scoped_temp_dir.h"

namespace {

using encoder_test::EncoderRig;
using encoder_test::RunFor;

constexpr uint8_t kAddress = 0x20;
constexpr uint8_t kResetPin = 11;
constexpr uint32_t kFrame = kEncoderPsFrameBytes;
constexpr uint32_t kFramesOut = 16;

class EncoderPinOnChipTest : public KsTest {
 protected:
  void TearDown() override {
    pin_.reset();
    filter_.reset();
    rig_.reset();
    delete encoder_;
    if (chip_) bus_.Detach(chip_.get());
    chip_.reset();
    delete gpio_;
    delete i2c_;
    KsTest::TearDown();
  }

  sim::KernelClock clock_;
  sim::I2cBus bus_;
  std::unique_ptr<sim::EncoderChip5Model> chip_;
  CSimI2cBus* i2c_ = nullptr;
  CWiredGpio* gpio_ = nullptr;
  IEncoderChip* encoder_ = nullptr;
  std::unique_ptr<EncoderRig> rig_;
  std::unique_ptr<KsFilterHandle> filter_;
  std::unique_ptr<KsPinHandle> pin_;
};

TEST_F(EncoderPinOnChipTest, ProgramStreamFromTheChipLeavesThePinDecodable) {
  rig_ = std::make_unique<EncoderRig>(EncoderStreamKind::Ps | EncoderStreamKind::Ts);
  chip_ = std::make_unique<sim::EncoderChip5Model>(kAddress, clock_, kResetPin);
  bus_.Attach(chip_.get());
  i2c_ = new CSimI2cBus(bus_);
  gpio_ = new CWiredGpio();
  gpio_->onPin = [this](uint8_t pin, bool level) { chip_->OnPin(pin, level); };
  std::vector<uint8_t> config = {0x00, kResetPin, 12};
  EncoderDescriptor descriptor{5, kAddress, 3, config.data()};
  encoder_ = CreateEncoderChip(nullptr, &descriptor, i2c_, gpio_, nullptr, rig_->Card()->services);
  ASSERT_NE(encoder_, nullptr);
  rig_->FrontEnd().encoderChip = encoder_;
  rig_->FrontEnd().analogStandard = 0x10;  // PAL-B: 625 lines

  filter_ = rig_->OpenFilter(EncoderStreamKind::Ps);
  ASSERT_NE(filter_, nullptr);
  pin_ = rig_->CreateOutput(*filter_, EncoderStreamKind::Ps);
  ASSERT_NE(pin_, nullptr);
  ASSERT_EQ(pin_->AssignClock(), STATUS_SUCCESS);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  for (uint32_t i = 0; i < kFramesOut; ++i) ASSERT_EQ(pin_->Submit(pin_->NewFrame(kFrame)), STATUS_PENDING);
  RunFor(2);
  chip_->ClearLog();
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_TRUE(chip_->Encoding(0));
  EXPECT_EQ(chip_->MessagesOf(sim::EncoderChip5Model::kStart).size(), 1u);

  // Four seconds of the chip's output, a transfer at a time as the port
  // takes it; every frame that comes back is queued again.
  std::vector<uint8_t> stream;
  uint32_t buffers = 0, processedBytes = 0;
  sim::ITransportStreamSource& source = chip_->Source(0);
  for (int64_t ms = 0; ms < 4000;) {
    if (source.Available() < kFrame) {
      RunFor(10);
      ms += 10;
      continue;
    }
    std::vector<uint8_t> piece(kFrame);
    ASSERT_EQ(source.Pull(piece.data(), kFrame), kFrame);
    rig_->bridge->channel.content = std::move(piece);
    rig_->Complete(1, kFrame, 1);
    while (KsFrame* f = pin_->TakeCompleted()) {
      ASSERT_LE(f->header->DataUsed, kFrame);
      EXPECT_EQ(f->header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY, 0u) << buffers;
      stream.insert(stream.end(), f->data, f->data + f->header->DataUsed);
      processedBytes += f->header->DataUsed;
      ++buffers;
      ASSERT_EQ(pin_->Submit(pin_->NewFrame(kFrame)), STATUS_PENDING);
    }
  }
  EXPECT_GT(buffers, 100u);
  // The transport packets' headers are gone: less comes out than went in.
  EXPECT_LT(processedBytes, buffers * kFrame);

  chip_->ClearLog();
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_FALSE(chip_->Encoding(0));
  EXPECT_FALSE(chip_->MessagesOf(sim::EncoderChip5Model::kStop).empty());
  while (pin_->TakeCompleted() != nullptr) {
  }

  tvb::testing::ScopedTempDir dir("encoder_pin_ps");
  const std::string path = dir.File("pin.mpg");
  ASSERT_TRUE(sim::testing::WriteFile(path, stream));
  sim::testing::ProbedStreams probed = sim::testing::Probe(path);
  EXPECT_EQ(probed.video, 1) << probed.text;
  EXPECT_EQ(probed.audio, 1) << probed.text;
  EXPECT_EQ(sim::testing::DecodeComplaints(path), "");
  std::vector<uint32_t> counters = sim::testing::DecodeCounters(path, 720, 576);
  EXPECT_TRUE(sim::testing::CountersInOrder(counters)) << ::testing::PrintToString(counters);
  EXPECT_GE(counters.size(), 90u);
}

}  // namespace
