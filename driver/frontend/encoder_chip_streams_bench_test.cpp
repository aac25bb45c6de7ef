// Ten seconds of what each encoder chip delivers while its driver has it
// encoding, taken off the chip's transport-stream source the way a port
// takes it (variant 5 through the driver's packet stripping over randomly
// cut buffers), then read back by ffprobe and decoded by ffmpeg.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "driver/frontend/encoder_chip_type0.h"
#include "driver/frontend/encoder_chip_type5.h"
#include "driver/frontend/testing/encoder_bench.h"
#include "sim/chips/encoder_chip0.h"
#include "sim/chips/encoder_chip5.h"
#include "sim/chips/testing/av_stream_check.h"
#include "tests/support/scoped_temp_dir.h"

namespace {

// The I2C address both the chip model is attached at and the descriptor names.
constexpr uint8_t kAddress = 0x20;
constexpr int64_t kSeconds = 10;
// Each test pulls from the chip every 100 ms of simulated time, so a run is 100 pulls.
constexpr int64_t kPullMs = 100;

// What ffprobe and ffmpeg made of one captured stream: probed streams, decoder complaints, and the
// counters read from the decoded pictures.
struct ReadBack {
  sim::testing::ProbedStreams probed;
  std::string complaints;
  std::vector<uint32_t> counters;
};

// Writes the bytes to a file in a scoped temporary directory and runs all three checks on that
// file; a failed write is reported but the checks still run.
ReadBack Check(const std::vector<uint8_t>& bytes, const std::string& name, uint32_t width, uint32_t height) {
  tvb::testing::ScopedTempDir dir("encoder_stream");
  std::string path = dir.File(name);
  EXPECT_TRUE(sim::testing::WriteFile(path, bytes));
  ReadBack r;
  r.probed = sim::testing::Probe(path);
  r.complaints = sim::testing::DecodeComplaints(path);
  r.counters = sim::testing::DecodeCounters(path, width, height);
  return r;
}

class EncoderStreamTest : public EncoderBench {};

TEST_F(EncoderStreamTest, Variant0ProgramAndTransportStreamsDecode) {
  // The same bring-up runs twice: once in the driver's default program-stream format (1), and once
  // switched to transport format (2).
  for (bool transport : {false, true}) {
    SCOPED_TRACE(transport ? "transport stream" : "program stream");
    sim::EncoderChip0Model chip(kAddress, clock);
    // Version 87 makes the driver apply its firmware patch. With config byte 0 set, it also sends
    // the extra 0xF6 write in the program-stream run.
    chip.Encoder().version = 87;
    bus.Attach(&chip);
    std::vector<uint8_t> config = {1, 1};
    // Type code 0 selects the type-0 driver. Config byte 0 picks the power-pin pattern, and byte 1
    // lets the driver drive the power pins.
    EncoderDescriptor descriptor{0, kAddress, 2, config.data()};
    IEncoderChip* encoder = CreateEncoderChip(nullptr, &descriptor, i2c, gpio, nullptr, services);
    ASSERT_NE(encoder, nullptr);
    uint32_t major = 0, version = 0;
    ASSERT_EQ(encoder->GetVersion(&major, &version), Status::Ok);
    if (transport) {
      uint32_t format = 2;
      ASSERT_EQ(encoder->SetParameter(kEncoderParamStreamFormats, 4, &format), Status::Ok);
    }
    ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);
    std::vector<uint8_t> bytes;
    for (int64_t t = 0; t < kSeconds * 1000; t += kPullMs) {
      RunFor(kPullMs);
      std::vector<uint8_t> piece(chip.Source().Available());
      // Pull may return fewer bytes than Available reported, so the piece is trimmed to what
      // arrived.
      piece.resize(chip.Source().Pull(piece.data(), piece.size()));
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    // 7,000 kbit/s for the whole stream, as configured.
    EXPECT_NEAR(double(bytes.size()), 7'000'000.0 / 8 * kSeconds, 7'000'000.0 / 8 * 0.1);
    // Stopped, the chip finishes its last picture.
    ASSERT_EQ(encoder->SetState(kEncoderStopped2), Status::Ok);
    // Bytes the chip produced while stopping are kept, so the last picture is decodable.
    std::vector<uint8_t> rest(chip.Source().Available());
    rest.resize(chip.Source().Pull(rest.data(), rest.size()));
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    // The driver is deleted before detaching, so its watchdog timer is gone before the chip model
    // leaves the bus.
    delete encoder;
    bus.Detach(&chip);
    if (transport) {
      // A transport stream must end on a whole 188-byte packet.
      EXPECT_EQ(bytes.size() % 188, 0u);
    }
    ReadBack r = Check(bytes, transport ? "variant0.ts" : "variant0.mpg", 720, 576);
    EXPECT_EQ(r.probed.video, 1) << r.probed.text;
    EXPECT_EQ(r.probed.audio, 1) << r.probed.text;
    EXPECT_EQ(r.complaints, "");
    EXPECT_TRUE(sim::testing::CountersInOrder(r.counters)) << ::testing::PrintToString(r.counters);
    EXPECT_GE(r.counters.size(), 248u);
  }
}

TEST_F(EncoderStreamTest, Variant5StrippedOverRandomlyCutBuffersDecodes) {
  sim::EncoderChip5Model chip(kAddress, clock, 11);
  bus.Attach(&chip);
  // Forwards the driver's pin writes to the model so it sees the control levels.
  gpio->onPin = [&chip](uint8_t pin, bool level) { chip.OnPin(pin, level); };
  std::vector<uint8_t> config = {0x00, 11, 12};
  EncoderDescriptor descriptor{5, kAddress, 3, config.data()};
  IEncoderChip* encoder = CreateEncoderChip(nullptr, &descriptor, i2c, gpio, nullptr, services);
  ASSERT_NE(encoder, nullptr);
  ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);  // waits for the start-up
  // A fixed seed makes the cuts reproducible, and the trace prints it with any failure.
  constexpr uint64_t seed = 5029;
  SCOPED_TRACE(::testing::Message() << "cut seed " << seed);
  std::mt19937_64 random(seed);
  std::vector<uint8_t> pending;  // what the port holds, cut into buffers of random size
  std::vector<uint8_t> stream;
  size_t pulled = 0;
  // Passes the first size bytes of pending through the driver and keeps only the record's
  // resultBytes of the stripped output.
  auto deliver = [&](size_t size) {
    std::vector<uint8_t> buffer(pending.begin(), pending.begin() + long(size));
    pending.erase(pending.begin(), pending.begin() + long(size));
    EncoderBufferRecord record{uint32_t(buffer.size()), 0, buffer.data(), 0};
    ASSERT_EQ(encoder->ProcessBuffer(&record), Status::Ok);
    stream.insert(stream.end(), buffer.begin(), buffer.begin() + record.resultBytes);
  };
  for (int64_t t = 0; t < kSeconds * 1000; t += kPullMs) {
    RunFor(kPullMs);
    std::vector<uint8_t> piece(chip.Source(0).Available());
    piece.resize(chip.Source(0).Pull(piece.data(), piece.size()));
    pulled += piece.size();
    pending.insert(pending.end(), piece.begin(), piece.end());
    for (;;) {
      // Most cuts fall between 189 and 131,224 bytes and rarely land on a packet boundary. One
      // draw in six is replaced by whole packets, from 188 up to 188 × 698 = 131,224 bytes.
      size_t size = std::uniform_int_distribution<size_t>(189, 131'224)(random);
      if (random() % 6 == 0) size = 188 * (1 + random() % 698);
      // A cut larger than what is held waits for the next pull; the draw is discarded.
      if (size > pending.size()) break;
      deliver(size);
    }
  }
  ASSERT_EQ(encoder->SetState(kEncoderStopped64), Status::Ok);  // the chip finishes its last picture
  std::vector<uint8_t> rest(chip.Source(0).Available());
  rest.resize(chip.Source(0).Pull(rest.data(), rest.size()));
  pending.insert(pending.end(), rest.begin(), rest.end());
  pulled += rest.size();
  // The source itself only ever hands over whole packets.
  EXPECT_EQ(pulled % 188, 0u);
  // The program stream at (7,000,000 + 224,000) x 1.05 bit/s, in 188-byte
  // packets of 184 payload bytes.
  EXPECT_NEAR(double(pulled), 7'224'000.0 * 1.05 / 8 * 188 / 184 * kSeconds, 100'000.0);
  // The tail, whatever its size, goes through as one last buffer.
  if (!pending.empty()) deliver(pending.size());
  delete encoder;
  bus.Detach(&chip);
  ReadBack r = Check(stream, "variant5.mpg", 720, 576);
  EXPECT_EQ(r.probed.video, 1) << r.probed.text;
  EXPECT_EQ(r.probed.audio, 1) << r.probed.text;
  EXPECT_EQ(r.complaints, "");
  EXPECT_TRUE(sim::testing::CountersInOrder(r.counters)) << ::testing::PrintToString(r.counters);
  EXPECT_GE(r.counters.size(), 248u);
}

}  // namespace
