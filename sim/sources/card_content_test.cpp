// The content a card captures, through the card's own DMA engine on a manual
// host: which station's picture lands in the buffers, at which field rate,
// and the sound and transport stream beside it.
#include "sim/sources/card_content.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "sim/bridge/bridge_card.h"
#include "sim/chips/encoder_chip_stream.h"
#include "sim/rf/default_scene.h"
#include "sim/sources/decoder_routes.h"
#include "sim/sources/station_picture.h"
#include "sim/sources/station_sound.h"

namespace sim {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint32_t kSlotPages = 128;

// RAM in one piece: per channel and slot a page table and 512 KB of pages
// that follow each other, so a slot reads as one buffer.
class ContentTest : public ::testing::Test {
 protected:
  ContentTest() {
    host.SetMemory(
        [this](uint64_t a, uint64_t n) -> void* { return a + n <= kRamSize ? ram_.get() + a : nullptr; });
    card = std::make_unique<BridgeCard>(host, CardConfig{.deviceId = 0x7160, .revision = 2});
    card->Dma().SetContent(&content);
  }
  ~ContentTest() override { card->Dma().SetContent(nullptr); }

  // Bus address 0 is no page table to the MMU: RAM starts above it.
  static constexpr uint64_t kRamBase = 1 << 20;
  uint64_t Table(uint32_t channel, uint32_t slot) const {
    return kRamBase + (uint64_t{channel} * 8 + slot) * (kSlotPages + 1) * kPage;
  }
  uint8_t* Slot(uint32_t channel, uint32_t slot) { return ram_.get() + Table(channel, slot) + kPage; }
  // Channel `channel` through MMU sub-block `channel`, its slots mapped.
  void Map(uint32_t channel) {
    for (uint32_t k = 0; k < 8; ++k) {
      auto* t = reinterpret_cast<uint64_t*>(ram_.get() + Table(channel, k));
      for (uint32_t i = 0; i < kSlotPages; ++i) t[i] = Table(channel, k) + kPage * (i + 1);
      card->BarWrite(0x9044 + 0x40 * channel + 8 * k, uint32_t(Table(channel, k)));
      card->BarWrite(0x9044 + 0x40 * channel + 8 * k + 4, uint32_t(Table(channel, k) >> 32));
    }
    card->BarWrite(0x8000 + 36 * channel, 7);
    card->BarWrite(0x9004 + 4 * channel, 7);
    card->BarWrite(0x9004 + 4 * channel, 7 | MmuUnit::kLoadBit);
  }
  void StartVideo(uint32_t lines) {
    Map(0);
    card->BarWrite(0x0304, (720u << 16) | lines);
    card->BarWrite(0x0340, 0);
    card->BarWrite(0x0344, 1440);
    card->BarWrite(0x0354, 0);
    card->BarWrite(0x0000, VipUnit::kVideoRunBits);
  }
  void StartAudio(uint32_t framesPerSlot) {
    Map(10);
    card->BarWrite(0x6014, 10u << 21);
    card->BarWrite(0x601C, framesPerSlot);  // the length word counts stereo frames
    card->BarWrite(0x6004, AiUnit::kRunBit);
  }
  void StartTransport(uint32_t packetsPerSlot) {
    Map(6);
    card->BarWrite(0x200C, packetsPerSlot);
    card->BarWrite(0x2010, 188);
    card->BarWrite(0x2014, 188);
    card->BarWrite(0x2004, 6u << 21);
    card->BarWrite(0x2000, 128 | FgpiUnit::kRunBits);
  }
  // The frame of fields `field` and `field` + 1 (field even) as they lie in
  // their slots.
  std::vector<uint8_t> FrameAt(uint64_t field, uint32_t lines) {
    std::vector<uint8_t> frame(size_t{1440} * 2 * lines);
    for (uint32_t f = 0; f < 2; ++f) {
      const uint8_t* slot = Slot(0, uint32_t((field + f) % 8));
      for (uint32_t l = 0; l < lines; ++l) std::memcpy(&frame[(2 * l + f) * 1440], slot + l * 1440, 1440);
    }
    return frame;
  }
  // The last field filled.
  uint64_t LastField() { return card->Dma().SlotsFilled(0) - 1; }

  ManualCardHost host;
  // Zeroed lazily: only the pages a test touches cost anything.
  static constexpr size_t kRamSize = kRamBase + size_t{12} * 8 * (kSlotPages + 1) * kPage;
  std::unique_ptr<uint8_t, decltype(&std::free)> ram_{static_cast<uint8_t*>(std::calloc(kRamSize, 1)),
                                                      &std::free};
  CardContent content;
  std::unique_ptr<BridgeCard> card;
};

Program StationProgram(uint32_t number) {
  return Program::Of(*DefaultStation(number));
}

TEST_F(ContentTest, AnNtscStationFillsFieldsAt5994HzWithItsPicture) {
  content.RouteVideo(0, [] { return StationProgram(1); });
  StartVideo(240);
  host.Advance(2 * kSecond);
  // Fields end at n x 1001/60000 s: 119 of them by 2 s.
  EXPECT_EQ(card->Dma().SlotsFilled(0), 119u);
  const uint64_t field = LastField() & ~uint64_t{1};
  const auto frame = FrameAt(field - 2, 240);
  EXPECT_EQ(frame, StationPicture::Frame(1, (field - 2) / 2, 720, 480));
  EXPECT_EQ(StationPicture::ReadNumber(frame.data(), 720, 480, 1440), 1u);
  EXPECT_EQ(content.VideoProgram(0).number, 1u);
}

TEST_F(ContentTest, APalStationFillsFiftyFieldsASecondAt576Lines) {
  content.RouteVideo(0, [] { return StationProgram(3); });
  StartVideo(288);
  host.Advance(2 * kSecond);
  EXPECT_EQ(card->Dma().SlotsFilled(0), 100u);
  const auto frame = FrameAt(96, 288);
  EXPECT_EQ(StationPicture::ReadNumber(frame.data(), 720, 576, 1440), 3u);
  EXPECT_TRUE(std::isinf(
      StationPicture::Psnr(frame.data(), StationPicture::Frame(3, 48, 720, 576).data(), frame.size())));
}

// A baseband input routed by a switch that changes mid-stream; nothing on
// the input gives black.
TEST_F(ContentTest, TheRouteDecidesFieldByField) {
  Program now = Program::Baseband(kCompositeNumber + 1, false);
  content.RouteVideo(0, [&now] { return now; });
  StartVideo(288);
  host.Advance(kSecond);
  EXPECT_EQ(StationPicture::ReadNumber(FrameAt(46, 288).data(), 720, 576, 1440), kCompositeNumber + 1);
  now = Program::Baseband(kSVideoNumber + 1, true);
  host.Advance(kSecond);
  const uint64_t last = LastField() & ~uint64_t{1};
  EXPECT_EQ(StationPicture::ReadNumber(FrameAt(last - 2, 288).data(), 720, 576, 1440), kSVideoNumber + 1);
  // The second second ran at 59.94 Hz (one field's period was already set).
  EXPECT_NEAR(double(card->Dma().SlotsFilled(0)), 50 + 59.94, 1.5);
  now = Program::Nothing();
  host.Advance(kSecond / 10);
  const uint8_t* black = Slot(0, uint32_t(LastField() % 8));
  for (uint32_t i = 0; i < 1440 * 288; i += 2) ASSERT_EQ(black[i], 16) << i;
}

// The VBI path alone: lines 7..22 of 1440 samples, each carrying the
// station's number and its index.
TEST_F(ContentTest, VbiLinesCarryTheStationsNumber) {
  content.RouteVideo(0, [] { return StationProgram(4); });
  Map(2);
  card->BarWrite(0x0180, 7);
  card->BarWrite(0x0184, (719u << 16) | 22);
  card->BarWrite(0x0390, 2u << 21);
  card->BarWrite(0x0394, 1440);
  card->BarWrite(0x0000, VipUnit::kVbiRunBits);
  host.Advance(kSecond / 10);
  EXPECT_EQ(card->Dma().SlotsFilled(2), 5u);
  EXPECT_EQ(card->Dma().SlotsFilled(0), 0u);
  for (uint32_t l = 0; l < 16; ++l) {
    uint32_t number = 0, line = 0;
    ASSERT_TRUE(StationPicture::ReadVbiLine(Slot(2, 4) + 1440 * l, 1440, &number, &line)) << l;
    EXPECT_EQ(number, 4u);
    EXPECT_EQ(line, l);
  }
}

TEST_F(ContentTest, SoundCarriesTheStationsTonesAtExactly48kHz) {
  Program now = StationProgram(3);
  content.RouteAudio(0, [&now] { return now; });
  StartAudio(1600);
  host.Advance(10 * kSecond);
  EXPECT_EQ(card->Dma().SlotsFilled(10), 300u);  // 480 000 frames
  auto pcm = [this] {
    return reinterpret_cast<const int16_t*>(Slot(10, uint32_t((card->Dma().SlotsFilled(10) - 1) % 8)));
  };
  EXPECT_GT(StationSound::ToneShare(pcm(), 1600, 0, StationSound::LeftHz(3)), 0.95);
  EXPECT_GT(StationSound::ToneShare(pcm(), 1600, 1, StationSound::RightHz(3)), 0.95);
  now = StationProgram(9);  // the mono FM station: the left tone on both
  host.Advance(kSecond / 10);
  EXPECT_GT(StationSound::ToneShare(pcm(), 1600, 1, StationSound::LeftHz(9)), 0.95);
  now = Program::Nothing();
  host.Advance(kSecond / 10);
  for (uint32_t i = 0; i < 3200; ++i) ASSERT_EQ(pcm()[i], 0);
}

TEST_F(ContentTest, AMultiplexArrivesAtItsRateWithIntactCounters) {
  const Program atsc = StationProgram(12);
  ASSERT_EQ(atsc.kind, Program::Kind::Multiplex);
  EXPECT_EQ(atsc.bitRate, 19'392'658u);
  content.RouteTransport(0, [&atsc] { return atsc; });
  StartTransport(100);  // 100 packets a slot: 7.76 ms at 19.39 Mbit/s
  std::map<uint16_t, int> cc;
  uint32_t errors = 0, packets = 0;
  for (uint64_t seen = 0; seen < 129;) {  // one second of slots
    host.Advance(kSecond / 1000);
    for (; seen < card->Dma().SlotsFilled(6); ++seen) {
      const uint8_t* slot = Slot(6, uint32_t(seen % 8));
      for (uint32_t i = 0; i < 100; ++i, ++packets) {
        const uint8_t* p = slot + 188 * i;
        ASSERT_EQ(p[0], 0x47);
        const uint16_t pid = uint16_t((p[1] & 0x1F) << 8 | p[2]);
        if (pid == 0x1FFF) continue;
        auto it = cc.find(pid);
        if (it != cc.end() && (p[3] & 0xF) != ((it->second + 1) & 0xF)) ++errors;
        cc[pid] = p[3] & 0xF;
      }
    }
  }
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(cc.size(), 5u);  // PAT, PMT, SDT, picture, sound
  // 129 slots of 100 packets at 19.39 Mbit/s end at 1.0005 s.
  EXPECT_NEAR(double(host.Now()) / kSecond, 129 * 100 * 1504.0 / 19'392'658, 0.002);
}

// A chip's stream on a transport port: every packet the chip produced
// arrives once and in order, the port follows the chip's rate (the backlog
// stays bounded), and a stopped chip leaves null packets.
TEST_F(ContentTest, AChipsStreamArrivesWholeAtTheChipsRate) {
  SyntheticAvStream chip(host);
  SyntheticStreamFormat format;
  format.container = StreamContainer::WrappedProgram;
  chip.Start(format);
  content.StreamTransport(1, &chip, 20'000'000);
  Map(7);  // port 1 (at 0x3000): 100 packets a slot
  card->BarWrite(0x300C, 100);
  card->BarWrite(0x3010, 188);
  card->BarWrite(0x3014, 188);
  card->BarWrite(0x3004, 7u << 21);
  card->BarWrite(0x3000, 128 | FgpiUnit::kRunBits);
  std::vector<uint8_t> got;
  size_t nulls = 0, maxBacklog = 0;
  for (uint64_t seen = 0; host.Now() < 20 * kSecond;) {
    host.Advance(kSecond / 1000);
    maxBacklog = std::max(maxBacklog, chip.Available());
    for (; seen < card->Dma().SlotsFilled(7); ++seen) {
      const uint8_t* slot = Slot(7, uint32_t(seen % 8));
      for (uint32_t i = 0; i < 100; ++i) {
        const uint8_t* p = slot + 188 * i;
        ASSERT_EQ(p[0], 0x47);
        if (((p[1] & 0x1F) << 8 | p[2]) == 0x1FFF)
          ++nulls;
        else
          got.insert(got.end(), p, p + 188);
      }
    }
  }
  EXPECT_GT(got.size(), 10'000'000u);  // 20 s at about 7 Mbit/s
  EXPECT_LT(maxBacklog, 3 * CardContent::kStreamSlack);
  EXPECT_EQ(nulls, 0u);
  // Continuity per PID over the whole capture.
  std::map<uint16_t, int> cc;
  uint32_t errors = 0;
  for (size_t at = 0; at < got.size(); at += 188) {
    const uint8_t* p = got.data() + at;
    const uint16_t pid = uint16_t((p[1] & 0x1F) << 8 | p[2]);
    if (!(p[3] & 0x10)) continue;
    auto it = cc.find(pid);
    if (it != cc.end() && (p[3] & 0xF) != ((it->second + 1) & 0xF)) ++errors;
    cc[pid] = p[3] & 0xF;
  }
  EXPECT_EQ(errors, 0u);
  chip.Stop();  // what it produced still drains, then null packets
  const uint64_t before = card->Dma().SlotsFilled(7);
  host.Advance(5 * kSecond);
  ASSERT_GT(card->Dma().SlotsFilled(7), before);
  const uint8_t* last = Slot(7, uint32_t((card->Dma().SlotsFilled(7) - 1) % 8));
  EXPECT_EQ((last[1] & 0x1F) << 8 | last[2], 0x1FFF);
}

// The decoder's output through the DMA engine while its tuner input changes
// station, as a channel change does: the lock goes, comes back on another
// 60 Hz station, and meanwhile the decoder's sync runs free at the rate it
// last locked to. So the fields go on at 59.94 Hz with no gap and no
// field-rate change is raised (which would restart the driver's capture);
// they show noise without lock (black once the IF block blanks), then the
// new station. The sound goes silent while the core is muted and its count
// runs on exactly.
class DecoderOutputTest : public ContentTest {
 protected:
  static constexpr uint8_t kTunerCode = 48;

  DecoderOutputTest() {
    AddDefaultStations(scene);
    chip.Host(&block);
    chip.Host(&audio);
    inputs.tuner = {Saa7136Video::AnalogInput(kTunerCode)};
    const Route picture = DecoderPicture(video, inputs, LockedAnalogStation(block), &block);
    content.RouteVideo(0, picture);
    content.RouteAudio(0, DecoderSound(audio, picture, {}));
    signals =
        std::make_unique<DecoderSignals>(video, &audio, inputs, [this] { return block.LockedStation(); });
    signals->Watch(host, 5'000'000);
    video.Write(Saa7136Video::kInputMode, kTunerCode);
  }
  // The tuner puts `hz` at the IF the block expects for NTSC-M.
  void Aim(Hz hz) {
    block.Write(AnalogIfBlock::kStandardMode, 1);
    path.SetLocalOscillator(hz + *block.ExpectedIf(), host.Now());
  }
  // Fields of 59.94 Hz that end within `ns` of the start.
  static uint64_t FieldsWithin(SimTime ns) {
    uint64_t n = 0;
    for (SimTime end = CardContent::SixtyHzField(0); end <= ns; end += CardContent::SixtyHzField(++n)) {
    }
    return n;
  }
  const uint8_t* LastVideoSlot() { return Slot(0, uint32_t(LastField() % 8)); }
  const int16_t* LastAudioSlot() {
    return reinterpret_cast<const int16_t*>(Slot(10, uint32_t((card->Dma().SlotsFilled(10) - 1) % 8)));
  }
  // Distinct luma values along a line of the last field.
  size_t LumaValues() {
    std::set<uint8_t> seen;
    for (uint32_t i = 0; i < 1440; i += 2) seen.insert(LastVideoSlot()[100 * 1440 + i]);
    return seen.size();
  }

  RfScene scene;
  SignalPath path{scene};
  Saa7136 chip{0x42};
  AnalogIfBlock block{host, path};
  Saa7136Video video{chip, host};
  Saa7136Audio audio;
  DecoderInputs inputs;
  std::unique_ptr<DecoderSignals> signals;
};

TEST_F(DecoderOutputTest, FieldsRunOnAtTheLockedRateAcrossARetune) {
  Aim(DefaultStation("US 3")->CarrierHz());
  host.Advance(50'000'000);
  ASSERT_TRUE(video.SdLocked());
  const SimTime start = host.Now();
  StartVideo(240);
  StartAudio(1600);
  host.Advance(kSecond);
  EXPECT_EQ(StationPicture::ReadNumber(FrameAt((LastField() & ~uint64_t{1}) - 2, 240).data(), 720, 480, 1440),
            1u);
  EXPECT_GT(StationSound::ToneShare(LastAudioSlot(), 1600, 0, StationSound::LeftHz(1)), 0.95);

  // The driver mutes the sound and the tuner leaves the station.
  video.ClearRaised();
  audio.Write(Saa7136Audio::kMute, Saa7136Audio::kMuteBits);
  Aim(100'000'000);  // nothing there
  host.Advance(kSecond / 2);
  EXPECT_FALSE(video.SdLocked());
  EXPECT_TRUE(video.FieldsAtSixtyHz());
  EXPECT_EQ(content.VideoProgram(0).kind, Program::Kind::NoSignal);
  EXPECT_GT(LumaValues(), 100u);  // noise
  for (uint32_t i = 0; i < 3200; ++i) ASSERT_EQ(LastAudioSlot()[i], 0) << i;
  // With auto-blank on, the block blanks its output while it has no lock.
  block.Write(AnalogIfBlock::kVideoOutput, AnalogIfBlock::kAutoBlank);
  host.Advance(kSecond / 10);
  EXPECT_EQ(LumaValues(), 1u);
  EXPECT_EQ(LastVideoSlot()[100 * 1440], 16);

  // The new station locks; the driver unmutes.
  Aim(DefaultStation("US 10")->CarrierHz());
  host.Advance(kSecond / 10);
  EXPECT_TRUE(video.SdLocked());
  audio.Write(Saa7136Audio::kMute, 0);
  host.Advance(kSecond);
  EXPECT_EQ(StationPicture::ReadNumber(FrameAt((LastField() & ~uint64_t{1}) - 2, 240).data(), 720, 480, 1440),
            2u);
  EXPECT_GT(StationSound::ToneShare(LastAudioSlot(), 1600, 0, StationSound::LeftHz(2)), 0.95);
  // The lock went and came back; the field rate never changed.
  for (const auto& raised : video.Raised()) EXPECT_NE(raised, (std::pair<uint32_t, uint32_t>{4, 6}));
  EXPECT_FALSE(video.Raised().empty());

  // Not a field or a sample missing: the counts are those of the time.
  const SimTime elapsed = host.Now() - start;
  EXPECT_EQ(card->Dma().SlotsFilled(0), FieldsWithin(elapsed));
  EXPECT_EQ(card->Dma().SlotsFilled(10), uint64_t(elapsed * 48 / 1'000'000 / 1600));

  // The IF block's video mute blacks out even a locked station.
  block.Write(AnalogIfBlock::kVideoOutput, AnalogIfBlock::kVideoMute | AnalogIfBlock::kAutoBlank);
  host.Advance(kSecond / 10);
  EXPECT_EQ(LumaValues(), 1u);
  EXPECT_TRUE(content.VideoProgram(0).blanked);
}

}  // namespace
}  // namespace sim
