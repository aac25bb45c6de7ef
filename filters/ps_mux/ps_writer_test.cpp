#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "filters/common/mce_sync.h"
#include "filters/ps_mux/mce_multiplexer.h"
#include "filters/ps_mux/testing/ps_test_support.h"

namespace {

using psmux_test::MakeAudioFrame;
using psmux_test::MakePicture;
using psmux_test::ParsedPack;
using psmux_test::ParsePack;

constexpr std::int64_t kFirstIReportTime = 10'000'000;  // report time of the first I picture (100 ns)

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_ = std::make_unique<CMceMultiplexer>();
    out_.Attach(mux_.get());
  }

  // Every buffer the engine took comes back, delivered or not.
  void TearDown() override {
    mux_.reset();
    EXPECT_EQ(out_.Outstanding(), 0);
  }

  void StartClock(std::int32_t videoRate = 2500, bool audio = true) {
    ASSERT_EQ(mux_->SetStreamInfo(MCESYNC_VIDEO, videoRate, 6'000'000), MCE_S_OK);
    ASSERT_EQ(mux_->SetStreamInfo(MCESYNC_AUDIO, 48000, 192'000), MCE_S_OK);
    ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_VIDEO, 1, kFirstIReportTime, 1), MCE_S_OK);
    if (audio) {
      ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_AUDIO, 480, kFirstIReportTime, 0), MCE_S_OK);
    }
  }

  MceResult Video(int type, int tref, std::size_t bytes = 500, bool gop = false) {
    const auto picture = MakePicture(type, tref, bytes, gop);
    return mux_->PacketizeVideo(picture.data(), static_cast<std::int32_t>(picture.size()));
  }

  MceResult Audio(std::size_t bytes = 576, int layer = 2) {
    const auto frame = MakeAudioFrame(layer, bytes);
    return mux_->PacketizeAudio(frame.data(), static_cast<std::int32_t>(frame.size()));
  }

  std::vector<ParsedPack> Delivered() const {
    std::vector<ParsedPack> packs;
    for (const auto& bytes : out_.Delivered()) packs.push_back(ParsePack(bytes));
    return packs;
  }

  psmux_test::TestOutput out_;
  std::unique_ptr<CMceMultiplexer> mux_;
};

TEST_F(WriterTest, FirstPackIsOnePackSizeWithSystemHeaderAndPadding) {
  StartClock();
  ASSERT_EQ(Video(1, 0), MCE_S_OK);
  ASSERT_EQ(Audio(), MCE_S_OK);
  ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
  ASSERT_GE(out_.Delivered().size(), 1u);
  const std::vector<std::uint8_t>& first = out_.Delivered()[0];
  ASSERT_EQ(first.size(), 2048u);
  const std::vector<std::uint8_t> head = {
      0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8,  // SCR 0, 25200
      0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0xC4, 0xE1, 0x05, 0xE1, 0x7F,              // system header
      0xE0, 0xE0, 0xE8, 0xC0, 0xC0, 0x20,                                                  // P-STD bounds
      0x00, 0x00, 0x01, 0xBE, 0x07, 0xDA};                                                 // padding 2010
  EXPECT_TRUE(std::equal(head.begin(), head.end(), first.begin()));
  EXPECT_EQ(std::count(first.begin() + 38, first.end(), 0xFF), 2048 - 38);
}

TEST_F(WriterTest, LargePictureSplitsIntoPacksOnlyFirstCarriesTimeStamps) {
  StartClock();
  const auto picture = MakePicture(1, 0, 5000);
  ASSERT_EQ(mux_->PacketizeVideo(picture.data(), 5000), MCE_S_OK);
  ASSERT_EQ(Audio(), MCE_S_OK);
  ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
  const auto packs = Delivered();
  ASSERT_EQ(packs.size(), 5u);  // first pack, three video packs, the audio pack
  const std::size_t sizes[] = {2048, 2048, 1003};
  const std::size_t payloads[] = {2015, 2015, 970};
  std::vector<std::uint8_t> reassembled;
  for (int i = 0; i < 3; ++i) {
    const ParsedPack& p = packs[1 + i];
    SCOPED_TRACE(i);
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.streamId, 0xE0);
    EXPECT_EQ(p.totalBytes, sizes[i]);
    EXPECT_EQ(p.payloadBytes, payloads[i]);
    EXPECT_EQ(p.pesHeaderBytes, 19u);
    EXPECT_EQ(p.ptsDtsFlags, i == 0 ? 3 : 0);
    EXPECT_EQ(p.scr, 135'000);
    const auto& bytes = out_.Delivered()[1 + i];
    reassembled.insert(reassembled.end(), bytes.begin() + static_cast<long>(p.payloadOffset),
                       bytes.begin() + static_cast<long>(p.payloadOffset + p.payloadBytes));
  }
  EXPECT_EQ(reassembled, picture);
  EXPECT_EQ(packs[4].streamId, 0xC0);
  EXPECT_EQ(packs[4].scr, 270'000);
}

struct PaddingCase {
  std::size_t pictureBytes;
  std::size_t lastPayload;
  std::size_t paddingPacket;  // 0: the room went into stuffing
  int lastHeaderDataLength;
};

class WriterPaddingTest : public WriterTest, public ::testing::WithParamInterface<PaddingCase> {};

TEST_P(WriterPaddingTest, EveryPackFilledToPackSize) {
  const PaddingCase& c = GetParam();
  ASSERT_EQ(mux_->SetPadding(1), 1);
  ASSERT_EQ(mux_->SetStreamMode(kMceStreamModeVideoOnly), 1);
  StartClock(2500, false);
  ASSERT_EQ(Video(1, 0, c.pictureBytes), MCE_S_OK);
  ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
  const auto packs = Delivered();
  ASSERT_GE(packs.size(), 2u);
  for (const ParsedPack& p : packs) {
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.totalBytes, 2048u);
  }
  EXPECT_EQ(packs.back().payloadBytes, c.lastPayload);
  EXPECT_EQ(packs.back().paddingPacketBytes, c.paddingPacket);
  EXPECT_EQ(packs.back().headerDataLength, c.lastHeaderDataLength);
}

INSTANTIATE_TEST_SUITE_P(Fill, WriterPaddingTest,
                         ::testing::Values(PaddingCase{5000, 970, 1045, 10},  // padding packet
                                           PaddingCase{2015 * 2 + 2000, 2000, 0,
                                                       10 + 15},                 // stuffing instead
                                           PaddingCase{1983, 1983, 0, 10 + 32},  // 32 bytes still stuffing
                                           PaddingCase{1982, 1982, 33, 10},      // 33 need a packet
                                           PaddingCase{2015, 2015, 0, 10}));     // exactly full

TEST_F(WriterTest, SettersRefuseBadValuesAndLockAfterFirstPack) {
  for (std::int32_t bad : {1024, 9000, 0, -1, 2047, 8193, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(mux_->SetPackSize(bad), 0) << bad;
    EXPECT_EQ(mux_->PackSize(), 2048);
  }
  EXPECT_FALSE(MceIsValidPackSize(0));
  EXPECT_EQ(mux_->SetStreamMode(4), 0);
  EXPECT_EQ(mux_->SetStreamMode(0xFFFFFFFFu), 0);
  EXPECT_EQ(mux_->SetPackSize(8192), 1);
  EXPECT_EQ(mux_->SetPackSize(2048), 1);
  EXPECT_EQ(mux_->WriteFirstPack(), 1);  // a pack written by hand does not lock
  StartClock();
  ASSERT_EQ(Video(1, 0), MCE_S_OK);
  ASSERT_EQ(Audio(), MCE_S_OK);
  ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
  EXPECT_EQ(mux_->SetPackSize(4096), 0);
  EXPECT_EQ(mux_->SetPadding(1), 0);
  EXPECT_EQ(mux_->SetStreamMode(1), 0);
  EXPECT_EQ(mux_->PackSize(), 2048);
}

TEST_F(WriterTest, FirstInterleaveSendsVideoUpToFirstAudioScr) {
  StartClock(2997);  // Dv = 900,900: video SCRs 135,000 and 1,035,900
  ASSERT_EQ(Video(1, 0), MCE_S_OK);
  ASSERT_EQ(Video(2, 3), MCE_S_OK);
  ASSERT_EQ(Audio(), MCE_S_OK);  // SCR 270,000
  ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
  const auto packs = Delivered();
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_TRUE(packs[0].systemHeader);
  EXPECT_EQ(packs[1].scr, 135'000);
  EXPECT_EQ(packs[1].streamId, 0xE0);
  EXPECT_EQ(packs[2].scr, 270'000);
  EXPECT_EQ(packs[2].streamId, 0xC0);
  EXPECT_EQ(mux_->QueuedVideoPacks(), 1u);
  // Later calls take the smaller SCR while both queues hold packs.
  ASSERT_EQ(Audio(), MCE_S_OK);  // 918,000
  ASSERT_EQ(Audio(), MCE_S_OK);  // 1,566,000
  ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
  const auto later = Delivered();
  ASSERT_EQ(later.size(), 5u);
  EXPECT_EQ(later[3].scr, 918'000);
  EXPECT_EQ(later[4].scr, 1'035'900);
  EXPECT_EQ(mux_->QueuedAudioPacks(), 1u);
}

TEST_F(WriterTest, NothingDeliveredUntilBothStreamsHavePacks) {
  StartClock();
  ASSERT_EQ(Video(1, 0), MCE_S_OK);
  EXPECT_EQ(mux_->Interleave(), MCE_S_FALSE);
  EXPECT_TRUE(out_.Delivered().empty());
  EXPECT_FALSE(mux_->FirstPackWritten());
}

// Coded-order pictures (type, temporal reference, GOP header) and the
// display position each must get: PTS = first PTS + position x frame.
struct PatternCase {
  const char* name;
  std::vector<std::tuple<int, int, bool, int>> pictures;
};

class WriterPatternTest : public WriterTest, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(WriterPatternTest, TimeStampsFollowDisplayOrder) {
  ASSERT_EQ(mux_->SetStreamMode(kMceStreamModeVideoOnly), 1);
  StartClock(2500, false);
  for (const auto& [type, tref, gop, display] : GetParam().pictures)
    ASSERT_EQ(Video(type, tref, 200, gop), MCE_S_OK);
  ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
  const auto packs = Delivered();
  ASSERT_EQ(packs.size(), GetParam().pictures.size() + 1);
  for (std::size_t i = 0; i < GetParam().pictures.size(); ++i) {
    const auto& [type, tref, gop, display] = GetParam().pictures[i];
    const ParsedPack& p = packs[1 + i];
    SCOPED_TRACE(i);
    const std::int64_t dts = 45'000 + static_cast<std::int64_t>(i) * 3600;
    EXPECT_EQ(p.ptsDtsFlags, type == 3 ? 2 : 3);
    if (type != 3) {
      EXPECT_EQ(p.dts, dts);
    }
    EXPECT_EQ(p.pts, 48'600 + display * 3600);
    EXPECT_GE(p.pts, dts);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, WriterPatternTest,
    ::testing::Values(
        // Two B pictures after every anchor, open GOPs: the fixed rule.
        PatternCase{"OpenGopTwoB",
                    {{1, 0, true, 0},
                     {2, 3, false, 3},
                     {3, 1, false, 1},
                     {3, 2, false, 2},
                     {2, 6, false, 6},
                     {3, 4, false, 4},
                     {3, 5, false, 5},
                     {1, 2, true, 9},
                     {3, 0, false, 7},
                     {3, 1, false, 8},
                     {2, 5, false, 12},
                     {3, 3, false, 10},
                     {3, 4, false, 11}}},
        // M = 1: every picture shown one frame after it is decoded.
        PatternCase{"OnlyAnchors",
                    {{1, 0, true, 0},
                     {2, 1, false, 1},
                     {2, 2, false, 2},
                     {2, 3, false, 3},
                     {1, 0, true, 4},
                     {2, 1, false, 5}}},
        // M = 2.
        PatternCase{
            "OneB",
            {{1, 0, true, 0}, {2, 2, false, 2}, {3, 1, false, 1}, {2, 4, false, 4}, {3, 3, false, 3}}},
        // A closed GOP: the last anchor before the I picture has one B.
        PatternCase{"ClosedGop",
                    {{1, 0, true, 0},
                     {2, 3, false, 3},
                     {3, 1, false, 1},
                     {3, 2, false, 2},
                     {2, 5, false, 5},
                     {3, 4, false, 4},
                     {1, 0, true, 6},
                     {2, 3, false, 9},
                     {3, 1, false, 7},
                     {3, 2, false, 8}}},
        // A scene cut: an I picture with one B before it.
        PatternCase{"SceneCut",
                    {{1, 0, true, 0},
                     {2, 3, false, 3},
                     {3, 1, false, 1},
                     {3, 2, false, 2},
                     {1, 1, true, 5},
                     {3, 0, false, 4},
                     {2, 4, false, 8},
                     {3, 2, false, 6},
                     {3, 3, false, 7}}}),
    [](const ::testing::TestParamInfo<PatternCase>& info) { return std::string(info.param.name); });

TEST_F(WriterTest, TimeStampsAndScrWrapAt33Bits) {
  // At 1 Hz an audio frame lasts 31,104,000,000 ticks: the SCR base passes
  // 2^33 after 83 frames.
  ASSERT_EQ(mux_->SetStreamMode(kMceStreamModeAudioOnly), 1);
  ASSERT_EQ(mux_->SetStreamInfo(MCESYNC_AUDIO, 1, 1), MCE_S_OK);
  ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_AUDIO, 1, 0, 0), MCE_S_OK);
  const std::int64_t da = 31'104'000'000;
  for (int k = 0; k < 100; ++k) {
    ASSERT_EQ(Audio(), MCE_S_OK);
    ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
  }
  const auto packs = Delivered();
  ASSERT_EQ(packs.size(), 101u);
  bool wrapped = false;
  for (int k = 0; k < 100; ++k) {
    const ParsedPack& p = packs[1 + static_cast<std::size_t>(k)];
    const std::int64_t scr = da + k * da;
    const std::int64_t pts = (5'400'000 + k * da) / 300;
    EXPECT_EQ(p.scr, scr % (300LL << 33)) << k;
    EXPECT_EQ(p.pts, pts % (1LL << 33)) << k;
    wrapped = wrapped || scr >= (300LL << 33);
  }
  EXPECT_TRUE(wrapped);
}

// Header bytes as ISO/IEC 13818-1 lays them out, markers and prefixes
// included (the pack reader above skips those): a P picture at 23.976 fps,
// whose SCR has a non-zero extension (SCR 1,261,408 = base 4204 x 300 + 208;
// DTS 48,754, PTS 60,018).
TEST_F(WriterTest, VideoPackHeaderBytes) {
  ASSERT_EQ(mux_->SetStreamMode(kMceStreamModeVideoOnly), 1);
  StartClock(2397, false);
  ASSERT_EQ(Video(1, 0, 200), MCE_S_OK);
  ASSERT_EQ(Video(2, 3, 200), MCE_S_OK);
  ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
  ASSERT_EQ(out_.Delivered().size(), 3u);
  const std::vector<std::uint8_t> expected = {
      0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x83, 0x65, 0xA1, 0x01, 0x89, 0xC3, 0xF8,  // pack header
      0x00, 0x00, 0x01, 0xE0, 0x00, 0xD5, 0x81, 0xC0, 0x0A,                                // PES, length 213
      0x31, 0x00, 0x03, 0xD4, 0xE5,                                                        // PTS, prefix 0011
      0x11, 0x00, 0x03, 0x7C, 0xE5};                                                       // DTS, prefix 0001
  const std::vector<std::uint8_t>& pack = out_.Delivered()[2];
  ASSERT_EQ(pack.size(), 14u + 19u + 200u);
  EXPECT_EQ(std::vector<std::uint8_t>(pack.begin(), pack.begin() + 33), expected);
}

// An audio pack past the 33-bit wrap, with bit 32 of the SCR base and of the
// PTS set and a non-zero SCR extension: at 7 Hz an audio frame lasts
// 4,443,428,571 ticks; pack 1500 has SCR 1501 x that, which wraps to base
// 5,052,085,099 and extension 171; its PTS wraps to 5,037,291,671.
TEST_F(WriterTest, AudioPackHeaderBytesPastTheWrap) {
  ASSERT_EQ(mux_->SetStreamMode(kMceStreamModeAudioOnly), 1);
  ASSERT_EQ(mux_->SetStreamInfo(MCESYNC_AUDIO, 7, 1), MCE_S_OK);
  ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_AUDIO, 1, 0, 0), MCE_S_OK);
  out_.SetKeepBytes(false);
  for (int k = 0; k < 1500; ++k) {
    ASSERT_EQ(Audio(), MCE_S_OK);
    ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
  }
  out_.SetKeepBytes(true);
  ASSERT_EQ(Audio(), MCE_S_OK);
  ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
  ASSERT_EQ(out_.Delivered().size(), 1u);
  const std::vector<std::uint8_t> expected = {
      0x00, 0x00, 0x01, 0xBA, 0x66, 0xD2, 0x0D, 0x9B, 0x5D, 0x57, 0x01, 0x89, 0xC3, 0xF8,  // pack header
      0x00, 0x00, 0x01, 0xC0, 0x02, 0x48, 0x81, 0x80, 0x05,                                // PES, length 584
      0x29, 0xB0, 0xFB, 0xF1, 0x2F};                                                       // PTS, prefix 0010
  const std::vector<std::uint8_t>& pack = out_.Delivered()[0];
  ASSERT_EQ(pack.size(), 28u + 576u);
  EXPECT_EQ(std::vector<std::uint8_t>(pack.begin(), pack.begin() + 28), expected);
}

TEST_F(WriterTest, NoBufferLeavesNothingQueuedAndPositionUnchanged) {
  StartClock();
  const std::int64_t dts = mux_->Clock().videoPosition;
  out_.SetAvailable(2);  // a 5000-byte picture needs three
  EXPECT_EQ(Video(1, 0, 5000), MCE_E_FAIL);
  EXPECT_EQ(mux_->QueuedVideoPacks(), 0u);
  EXPECT_EQ(mux_->Clock().videoPosition, dts);
  EXPECT_EQ(out_.Outstanding(), 0);
  out_.SetAvailable(0);
  EXPECT_EQ(Audio(), MCE_E_FAIL);
  EXPECT_EQ(mux_->Clock().audioPosition, mux_->Clock().audioSync);
  out_.SetAvailable(-1);
  EXPECT_EQ(Video(1, 0, 5000), MCE_S_OK);
  EXPECT_EQ(mux_->QueuedVideoPacks(), 3u);
}

TEST_F(WriterTest, BufferSmallerThanPackSizeIsNotUsed) {
  StartClock();
  out_.SetBufferSize(2047);
  EXPECT_EQ(Video(1, 0), MCE_E_FAIL);
  EXPECT_EQ(Audio(), MCE_E_FAIL);
  EXPECT_EQ(mux_->WriteFirstPack(), MCE_E_FAIL);
  EXPECT_EQ(out_.Outstanding(), 0);
}

TEST_F(WriterTest, BadPicturesRefused) {
  const auto picture = MakePicture(1, 0, 100);
  EXPECT_EQ(mux_->PacketizeVideo(picture.data(), 100), MCE_S_FALSE);  // clock not started
  StartClock();
  const std::uint8_t noStartCode[] = {0x00, 0x00, 0x01, 0xB3, 0x16, 0x01, 0x20, 0x13, 0x00, 0x00, 0x01};
  EXPECT_EQ(mux_->PacketizeVideo(noStartCode, sizeof(noStartCode)), MCE_E_FAIL);
  EXPECT_EQ(mux_->PacketizeVideo(picture.data(), 5), MCE_E_FAIL);  // cut inside the header
  EXPECT_EQ(mux_->PacketizeVideo(nullptr, 100), MCE_E_FAIL);
  EXPECT_EQ(mux_->PacketizeVideo(picture.data(), -1), MCE_E_FAIL);
  EXPECT_EQ(Video(0, 0), MCE_E_FAIL);  // coding type 0
  EXPECT_EQ(mux_->PacketizeAudio(nullptr, 10), MCE_E_FAIL);
  EXPECT_EQ(mux_->PacketizeAudio(picture.data(), 0), MCE_E_FAIL);
  EXPECT_EQ(mux_->PacketizeAudio(picture.data(), -1), MCE_E_FAIL);
  EXPECT_EQ(mux_->QueuedVideoPacks() + mux_->QueuedAudioPacks(), 0u);
  EXPECT_EQ(mux_->Clock().videoPosition, 13'500'000);
  EXPECT_EQ(mux_->Clock().audioPosition, mux_->Clock().audioSync);
}

// Audio captured more than half a second and a frame before the first I
// picture would start before the program clock's zero, its PTS wrapping round
// 2^33: it is refused. The first I picture is entered at 25,920,000 ticks
// (B = 12,420,000): audio reported at 100 ns (2 ticks) is refused, audio
// reported at B itself is stamped 0.
TEST_F(WriterTest, AudioBeforeTheProgramClocksZeroNeverWrapsItsTimeStamp) {
  ASSERT_EQ(mux_->SetStreamInfo(MCESYNC_VIDEO, 2500, 6'000'000), MCE_S_OK);
  ASSERT_EQ(mux_->SetStreamInfo(MCESYNC_AUDIO, 48000, 192'000), MCE_S_OK);
  ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_VIDEO, 1, kFirstIReportTime, 1), MCE_S_OK);
  EXPECT_EQ(mux_->AddTimeStamp(MCESYNC_AUDIO, 480, 1, 0), MCE_S_FALSE);
  ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_AUDIO, 480, 4'600'000, 0), MCE_S_OK);
  ASSERT_EQ(mux_->Clock().audioPosition, 0);
  ASSERT_EQ(Video(1, 0), MCE_S_OK);
  ASSERT_EQ(Audio(), MCE_S_OK);
  ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
  const auto packs = Delivered();
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(packs[2].streamId, 0xC0);
  EXPECT_EQ(packs[2].scr, 270'000);
  EXPECT_EQ(packs[2].pts, 0);
}

// A length near the top of the 32-bit range: the count of packs must not
// overflow on the way (no buffer is available, so nothing past the picture
// header is read).
TEST_F(WriterTest, LengthNearTheTopOfTheRangeCountsPacksWithoutOverflow) {
  StartClock();
  out_.SetAvailable(0);
  const auto picture = MakePicture(1, 0, 100);
  EXPECT_EQ(mux_->PacketizeVideo(picture.data(), INT32_MAX), MCE_E_FAIL);
  const auto frame = MakeAudioFrame(2, 100);
  EXPECT_EQ(mux_->PacketizeAudio(frame.data(), INT32_MAX), MCE_E_FAIL);
  EXPECT_EQ(mux_->QueuedVideoPacks() + mux_->QueuedAudioPacks(), 0u);
}

TEST_F(WriterTest, AudioFrameLargerThanOnePackIsSplit) {
  ASSERT_EQ(mux_->SetStreamMode(kMceStreamModeAudioOnly), 1);
  ASSERT_EQ(mux_->SetStreamInfo(MCESYNC_AUDIO, 48000, 192'000), MCE_S_OK);
  ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_AUDIO, 480, kFirstIReportTime, 0), MCE_S_OK);
  ASSERT_EQ(Audio(3000), MCE_S_OK);
  ASSERT_EQ(mux_->Interleave(), MCE_S_OK);  // first call: first pack and one audio pack
  ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
  const auto packs = Delivered();
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(packs[1].payloadBytes, 2020u);
  EXPECT_EQ(packs[1].ptsDtsFlags, 2);
  EXPECT_EQ(packs[2].payloadBytes, 980u);
  EXPECT_EQ(packs[2].ptsDtsFlags, 0);
  for (const ParsedPack& p : packs) {
    EXPECT_TRUE(p.valid);
    EXPECT_LE(p.totalBytes, 2048u);
  }
}

TEST_F(WriterTest, LayerOneFramesLastA384SampleFrame) {
  ASSERT_EQ(mux_->SetStreamMode(kMceStreamModeAudioOnly), 1);
  ASSERT_EQ(mux_->SetStreamInfo(MCESYNC_AUDIO, 44100, 192'000), MCE_S_OK);
  ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_AUDIO, 441, kFirstIReportTime, 0), MCE_S_OK);
  const std::int64_t start = mux_->Clock().audioPosition;
  const std::int64_t da = mux_->AudioFrameDuration();  // 705,306 at 44.1 kHz
  for (int k = 0; k < 3; ++k) ASSERT_EQ(Audio(400, 1), MCE_S_OK);
  EXPECT_EQ(mux_->Clock().audioPosition - start, da);  // three Layer I frames = one 1152-sample frame
  ASSERT_EQ(Audio(576, 2), MCE_S_OK);
  EXPECT_EQ(mux_->Clock().audioPosition - start, 2 * da);
  for (int i = 0; i < 5; ++i) mux_->Interleave();
  const auto packs = Delivered();
  ASSERT_EQ(packs.size(), 5u);
  EXPECT_EQ(packs[2].pts - packs[1].pts, 384 * 90'000 / 44100);
  EXPECT_EQ(packs[4].pts - packs[1].pts, da / 300);
}

// Audio that never arrives, at the bit rate the filter sets (6000 x 1024
// bit/s, about 30 KB per picture): the filter's allocator has 0x100000 bytes
// of packs (512 at 2048), fewer than two seconds of video. The packs waiting
// for audio must leave room, or the filter's request for a buffer would wait
// for ever.
class WriterPoolTest : public WriterTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(WriterPoolTest, AudioThatNeverArrivesLeavesRoomInTheFiltersPool) {
  const std::int32_t packSize = GetParam();
  ASSERT_EQ(mux_->SetPackSize(packSize), 1);
  out_.SetPoolSize(0x100000 / packSize);
  out_.SetKeepBytes(false);
  StartClock(2500, false);
  for (int k = 0; k < 25 * 10; ++k) {
    ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_VIDEO, 1, kFirstIReportTime + (k + 1) * 400'000, 2), MCE_S_OK);
    ASSERT_EQ(Video(2, k % 1024, 30'000), MCE_S_OK) << "picture " << k << " found no buffer";
    mux_->Interleave();
  }
  // Half the pool waits, plus the packs of the picture being written and
  // the first pack.
  const int picturePacks = (30'000 + packSize - 34) / (packSize - 33);
  EXPECT_LE(out_.MaxOutstanding(), 0x100000 / packSize / 2 + picturePacks + 1);
}

INSTANTIATE_TEST_SUITE_P(PackSizes, WriterPoolTest, ::testing::Values(2048, 8192));

// A video-only run, or audio that never arrives: video does not wait for ever.
TEST_F(WriterTest, VideoOnlyModeDeliversAtOnce) {
  ASSERT_EQ(mux_->SetStreamMode(kMceStreamModeVideoOnly), 1);
  StartClock(2500, false);
  for (int k = 0; k < 50; ++k) {
    ASSERT_EQ(Video(k % 12 == 0 ? 1 : 2, k % 12, 3000, k % 12 == 0), MCE_S_OK);
    ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
    EXPECT_EQ(mux_->QueuedVideoPacks(), 0u);
  }
  EXPECT_EQ(out_.Delivered().size(), 1u + 50 * 2);
}

TEST_F(WriterTest, AudioThatNeverArrivesDoesNotHoldVideoForEver) {
  StartClock(2500, false);
  std::size_t maxQueued = 0;
  std::int64_t lastScr = -1;
  for (int k = 0; k < 25 * 60; ++k) {  // one minute
    ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_VIDEO, 1, kFirstIReportTime + (k + 1) * 400'000, 2), MCE_S_OK);
    ASSERT_EQ(Video(2, k % 1024, 3000), MCE_S_OK);
    mux_->Interleave();
    maxQueued = std::max(maxQueued, mux_->QueuedVideoPacks());
    // The clock's list of pictures is bounded too.
    ASSERT_LE(mux_->VideoFrames().Queued() * mux_->VideoFrameDuration(), 2 * kTicksPerSecond);
  }
  EXPECT_LE(maxQueued, 2u * 52);  // two seconds of two-pack pictures
  ASSERT_GT(out_.Delivered().size(), 2000u);
  EXPECT_GT(mux_->LonePacks(), 2000);
  // Audio turning up late joins without taking the output's SCR back.
  ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_AUDIO, 480, kFirstIReportTime + 1500 * 400'000, 0), MCE_S_OK);
  for (int k = 0; k < 20; ++k) {
    ASSERT_EQ(Audio(), MCE_S_OK);
    ASSERT_EQ(Video(2, k, 3000), MCE_S_OK);
    mux_->Interleave();
  }
  for (const ParsedPack& p : Delivered()) {
    ASSERT_TRUE(p.valid);
    EXPECT_GE(p.scr, lastScr);
    lastScr = p.scr;
  }
  EXPECT_GT(mux_->ScrRaised(), 0);
}

// The pool the filter really negotiated bounds a waiting stream, not a
// figure assumed from the pack size.
TEST_F(WriterTest, NegotiatedPoolBoundsTheLoneQueue) {
  ASSERT_EQ(mux_->SetOutputBuffers(64), 1);
  EXPECT_EQ(mux_->LoneQueueLimit(), 32u);
  out_.SetPoolSize(64);
  out_.SetKeepBytes(false);
  StartClock(2500, false);
  for (int k = 0; k < 100; ++k) {
    ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_VIDEO, 1, kFirstIReportTime + (k + 1) * 400'000, 2), MCE_S_OK);
    ASSERT_EQ(Video(2, k % 1024, 6'000), MCE_S_OK) << "picture " << k << " found no buffer";
    mux_->Interleave();
    ASSERT_LE(mux_->QueuedVideoPacks(), 32u);
  }
  EXPECT_GT(mux_->LonePacks(), 0);
  EXPECT_EQ(mux_->SetOutputBuffers(128), 0);  // not once packs went out
}

// The end of a recording: both queues go out in SCR order, nothing stays.
TEST_F(WriterTest, FlushWritesOutBothQueuesInScrOrder) {
  StartClock(2500, true);
  EXPECT_EQ(mux_->Flush(), MCE_S_FALSE);
  for (int k = 0; k < 10; ++k) {
    ASSERT_EQ(Video(k == 0 ? 1 : 2, k, 3000, k == 0), MCE_S_OK);
  }
  ASSERT_EQ(Audio(), MCE_S_OK);
  ASSERT_EQ(mux_->Interleave(), MCE_S_OK);
  ASSERT_GT(mux_->QueuedVideoPacks(), 0u);
  EXPECT_EQ(mux_->Flush(), MCE_S_OK);
  EXPECT_EQ(mux_->QueuedVideoPacks() + mux_->QueuedAudioPacks(), 0u);
  const auto packs = Delivered();
  EXPECT_EQ(packs.size(), 1u + 10 * 2 + 1);
  std::int64_t lastScr = -1;
  for (const ParsedPack& p : packs) {
    ASSERT_TRUE(p.valid);
    EXPECT_GE(p.scr, lastScr);
    lastScr = p.scr;
  }
}

// Equal SCRs after the first call: the audio pack goes first, at the end of
// a recording as during it. At 200 frames/s (Dv = 135,000) and 46,080 Hz
// (Da = 675,000) the seventh picture and the second audio frame share SCR
// 945,000.
TEST_F(WriterTest, FlushSendsAudioFirstOnEqualScrs) {
  ASSERT_EQ(mux_->SetStreamInfo(MCESYNC_VIDEO, 20000, 6'000'000), MCE_S_OK);
  ASSERT_EQ(mux_->SetStreamInfo(MCESYNC_AUDIO, 46080, 192'000), MCE_S_OK);
  ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_VIDEO, 1, kFirstIReportTime, 1), MCE_S_OK);
  ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_AUDIO, 480, kFirstIReportTime, 0), MCE_S_OK);
  ASSERT_EQ(Video(1, 0, 200, true), MCE_S_OK);
  ASSERT_EQ(Audio(), MCE_S_OK);
  ASSERT_EQ(mux_->Interleave(), MCE_S_OK);  // first pack, video 135,000, audio 270,000
  ASSERT_EQ(Audio(), MCE_S_OK);             // 945,000
  for (int k = 1; k <= 6; ++k) ASSERT_EQ(Video(2, k, 200), MCE_S_OK);  // 270,000 to 945,000
  EXPECT_EQ(mux_->Flush(), MCE_S_OK);
  const auto packs = Delivered();
  ASSERT_EQ(packs.size(), 1u + 2 + 7);
  for (std::size_t i = 3; i < 8; ++i) EXPECT_EQ(packs[i].streamId, 0xE0) << i;
  EXPECT_EQ(packs[8].scr, 945'000);
  EXPECT_EQ(packs[8].streamId, 0xC0);
  EXPECT_EQ(packs[9].scr, 945'000);
  EXPECT_EQ(packs[9].streamId, 0xE0);
}

// A recording that ends before the first Interleave could deliver: the first
// call's rule (video up to the first audio SCR, equal included) still holds.
TEST_F(WriterTest, FlushBeforeTheFirstDeliveryKeepsTheFirstCallsOrder) {
  ASSERT_EQ(mux_->SetStreamInfo(MCESYNC_VIDEO, 20000, 6'000'000), MCE_S_OK);
  ASSERT_EQ(mux_->SetStreamInfo(MCESYNC_AUDIO, 46080, 192'000), MCE_S_OK);
  ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_VIDEO, 1, kFirstIReportTime, 1), MCE_S_OK);
  ASSERT_EQ(mux_->AddTimeStamp(MCESYNC_AUDIO, 480, kFirstIReportTime, 0), MCE_S_OK);
  ASSERT_EQ(Video(1, 0, 200, true), MCE_S_OK);  // 135,000
  ASSERT_EQ(Video(2, 1, 200), MCE_S_OK);        // 270,000
  ASSERT_EQ(Audio(), MCE_S_OK);                 // 270,000
  EXPECT_EQ(mux_->Flush(), MCE_S_OK);
  const auto packs = Delivered();
  ASSERT_EQ(packs.size(), 4u);
  EXPECT_TRUE(packs[0].systemHeader);
  EXPECT_EQ(packs[1].streamId, 0xE0);
  EXPECT_EQ(packs[2].streamId, 0xE0);
  EXPECT_EQ(packs[2].scr, 270'000);
  EXPECT_EQ(packs[3].streamId, 0xC0);
}

}  // namespace
