#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "filters/audio_encoder/encoder.h"
#include "filters/audio_encoder/testing/allocation_reference.h"
#include "filters/audio_encoder/testing/test_support.h"

namespace audio_encoder {
namespace {

class BitAllocationTest : public ::testing::Test {
 protected:
  // Prepares a frame of the given settings; adb receives the frame's bits.
  void Prepare(uint32_t layer, uint32_t bitRateIndex, uint32_t channels, uint32_t stereoFlag,
               uint32_t rate = 48000) {
    EncodeFrameIo io;
    io.Layer = layer;
    io.BitRateIndex = bitRateIndex;
    io.Channels = channels;
    io.StereoFlag = stereoFlag;
    io.SampleRate = rate;
    ASSERT_EQ(enc_.PrepareFrame(io, &header_, &params_, &adb_), kEncodeOk);
  }
  EncoderOwner owner_;
  CEncoder enc_{&owner_};
  FrameHeader header_{};
  FrameParams params_{};
  int adb_ = 0;
  double smr_[2][32] = {};
  uint32_t scfsi_[2][32] = {};
  uint32_t alloc_[2][32] = {};
};

TEST(QuickSortRecordsTest, SortsByKey) {
  std::mt19937 gen(3);
  for (int round = 0; round < 50; ++round) {
    std::vector<CEncoder::SortRecord> r(64);
    for (int i = 0; i < 64; ++i)
      r[i] = {std::uniform_int_distribution<int>(-round, round)(gen), i / 32, i % 32};
    CEncoder::QuickSortRecords(r.data(), 0, 63);
    EXPECT_TRUE(std::is_sorted(r.begin(), r.end(), [](auto& a, auto& b) { return a.key < b.key; }));
    std::vector<bool> seen(64);
    for (auto& rec : r) seen[rec.channel * 32 + rec.subband] = true;
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
  }
}

TEST_F(BitAllocationTest, LayerIIWithoutModelFillsEverySubbandInTurn) {
  Prepare(2, 14, 2, 1);  // 384 kbit/s stereo
  const int frameBits = adb_;
  enc_.MainBitAllocationLayerII(smr_, scfsi_, alloc_, &adb_, &params_);
  EXPECT_GE(adb_, 0);
  EXPECT_LT(adb_, frameBits / 10);
  // Equal ratios everywhere: the scan takes the subbands in turn and leaves none out.
  for (int sb = 0; sb < params_.sblimit; ++sb)
    for (int ch = 0; ch < 2; ++ch) EXPECT_GT(alloc_[ch][sb], 0u) << ch << " " << sb;
  for (int sb = params_.sblimit; sb < 32; ++sb) EXPECT_EQ(alloc_[0][sb], 0u);
}

// The allocation keeps its smallest ratio in a tournament; it must take the
// very steps of a full rescan, ties included (ratios on a coarse grid make
// many), in stereo, joint stereo at every bound and mono, on every table.
TEST_F(BitAllocationTest, LayerIITakesTheStepsOfAFullRescan) {
  const uint32_t seed = 20240613;
  std::printf("seed %u\n", seed);
  std::mt19937 gen(seed);
  struct Setting {
    uint32_t bitRateIndex, channels, rate;
  };
  const Setting settings[] = {{11, 2, 48000}, {6, 2, 48000}, {14, 2, 44100}, {4, 1, 32000}, {8, 2, 32000}};
  int compared = 0;
  for (const Setting& st : settings)
    for (int round = 0; round < 60; ++round) {
      Prepare(2, st.bitRateIndex, st.channels, 1, st.rate);
      const int frameBits = adb_;
      if (st.channels == 2) params_.jsbound = round % 5 == 4 ? params_.sblimit : 4 * (round % 5 + 1);
      params_.jsbound = std::min(params_.jsbound, params_.sblimit);
      std::uniform_int_distribution<int> grid(-8, 30), fine(-400, 1200), sel(0, 3);
      for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) {
          smr_[ch][sb] = round % 2 ? 2.0 * grid(gen) : fine(gen) / 10.0;
          scfsi_[ch][sb] = static_cast<uint32_t>(sel(gen));
        }
      uint32_t want[2][32], got[2][32];
      int wantAdb = frameBits, gotAdb = frameBits;
      const int wantNoisy =
          test::ReferenceAllocationLayerII(enc_.AllocTable(), smr_, scfsi_, want, &wantAdb, params_);
      const int gotNoisy = enc_.BitAllocationLayerII(smr_, scfsi_, got, &gotAdb, params_);
      SCOPED_TRACE(testing::Message()
                   << "seed " << seed << " bitrate_index " << st.bitRateIndex << " round " << round);
      ASSERT_EQ(gotAdb, wantAdb);
      ASSERT_EQ(gotNoisy, wantNoisy);
      for (int ch = 0; ch < static_cast<int>(st.channels); ++ch)
        for (int sb = 0; sb < 32; ++sb) ASSERT_EQ(got[ch][sb], want[ch][sb]) << ch << " " << sb;
      ++compared;
    }
  EXPECT_EQ(compared, 300);
}

TEST_F(BitAllocationTest, LayerIIJointStereoBounds) {
  // Low ratios fit in plain stereo.
  Prepare(2, 14, 2, 0);
  for (auto& ch : smr_) std::fill(ch, ch + 32, -10.0);
  enc_.MainBitAllocationLayerII(smr_, scfsi_, alloc_, &adb_, &params_);
  EXPECT_EQ(header_.mode, kModeStereo);
  EXPECT_EQ(header_.mode_extension, 0);
  EXPECT_EQ(params_.jsbound, params_.sblimit);

  // High ratios at 64 kbit/s fit no bound: mode_extension 0, bound 4.
  Prepare(2, 4, 2, 0);
  for (auto& ch : smr_) std::fill(ch, ch + 32, 60.0);
  enc_.MainBitAllocationLayerII(smr_, scfsi_, alloc_, &adb_, &params_);
  EXPECT_EQ(header_.mode, kModeJointStereo);
  EXPECT_EQ(header_.mode_extension, 0);
  EXPECT_EQ(params_.jsbound, 4);
  EXPECT_GE(adb_, 0);
  for (int sb = 4; sb < params_.sblimit; ++sb) EXPECT_EQ(alloc_[0][sb], alloc_[1][sb]) << sb;
}

// The search tries mode_extension 3, 2, 1, 0 and keeps the first bound whose
// need fits: a frame that just holds the need of bound 16 codes from 16, one
// that just holds the need of bound 8 codes from 8.
TEST_F(BitAllocationTest, JointStereoSearchKeepsTheWidestBoundThatFits) {
  for (uint32_t layer : {1u, 2u}) {
    Prepare(layer, layer == 1 ? 14 : 11, 2, 0);
    for (int sb = 0; sb < 32; ++sb) smr_[0][sb] = smr_[1][sb] = 45.0 - sb;
    int need[5];  // [mode_extension], [4] = plain stereo
    FrameParams q = params_;
    for (int ext = 0; ext <= 4; ++ext) {
      q.jsbound = ext < 4 ? CEncoder::JointStereoBound(static_cast<int>(layer), ext) : q.sblimit;
      need[ext] =
          layer == 1 ? enc_.BitsForNoNoiseLayerI(smr_, q) : enc_.BitsForNoNoiseLayerII(smr_, scfsi_, q);
    }
    for (int ext = 0; ext < 4; ++ext)
      ASSERT_LT(need[ext], need[ext + 1]) << "layer " << layer << " ext " << ext;
    for (int ext = 0; ext < 4; ++ext) {
      SCOPED_TRACE(testing::Message() << "layer " << layer << " mode_extension " << ext);
      Prepare(layer, layer == 1 ? 14 : 11, 2, 0);
      adb_ = need[ext];
      if (layer == 1)
        enc_.MainBitAllocationLayerI(smr_, alloc_, &adb_, &params_);
      else
        enc_.MainBitAllocationLayerII(smr_, scfsi_, alloc_, &adb_, &params_);
      EXPECT_EQ(header_.mode, kModeJointStereo);
      EXPECT_EQ(header_.mode_extension, ext);
      EXPECT_EQ(params_.jsbound, 4 * (ext + 1));
      EXPECT_GE(adb_, 0);
    }
  }
}

// The Layer I list keeps its 64 places: a record that reaches code 14 leaves
// the front while the places behind the moved ones keep what they held, and a
// re-inserted record is placed by a search over all 64 (one whose key is above
// the last place's goes to the last place). Frames where many subbands reach
// code 14 (ratios far above the coarse grid of keys), and frames of ratios
// close together (keys soon pass the last place's), in plain stereo and joint
// stereo at every bound, against the procedure as it reads.
TEST_F(BitAllocationTest, LayerIKeepsItsListOfSixtyFourRecords) {
  const uint32_t seed = 20240905;
  std::printf("seed %u\n", seed);
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> kind(0, 3), grid(-4, 12), fine(-3000, 12000), narrow(-300, 300);
  int removalsSeen = 0;
  for (int round = 0; round < 600; ++round) {
    const bool closeRatios = round >= 400;
    const uint32_t rate = round % 3 == 0 ? 32000 : 48000;
    const uint32_t stereoFlag = round % 2;
    Prepare(1, 10 + round % 5, 2, stereoFlag, rate);
    const int frameBits = adb_;
    if (stereoFlag == 0) params_.jsbound = 4 * (round / 2 % 4 + 1);
    for (int ch = 0; ch < 2; ++ch)
      for (int sb = 0; sb < 32; ++sb) {
        if (closeRatios) {
          smr_[ch][sb] = round % 4 == 0 ? 0.0 : narrow(gen) / 100.0;
          continue;
        }
        const int k = kind(gen);
        smr_[ch][sb] = k == 0 ? 100.0 + grid(gen) : k == 1 ? 7.0 * grid(gen) : fine(gen) / 100.0;
      }
    uint32_t want[2][32], got[2][32];
    int wantAdb = frameBits, gotAdb = frameBits;
    test::ReferenceAllocationLayerI(smr_, want, &wantAdb, params_);
    enc_.BitAllocationLayerI(smr_, got, &gotAdb, params_);
    SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
    ASSERT_EQ(gotAdb, wantAdb);
    for (int ch = 0; ch < 2; ++ch)
      for (int sb = 0; sb < 32; ++sb) ASSERT_EQ(got[ch][sb], want[ch][sb]) << ch << " " << sb;
    for (int ch = 0; ch < 2; ++ch)
      for (int sb = 0; sb < 32; ++sb) removalsSeen += want[ch][sb] == 14 && (ch == 0 || sb < params_.jsbound);
  }
  EXPECT_GT(removalsSeen, 150);
}

TEST_F(BitAllocationTest, LayerIMonoSortsOnlyItsOwnChannel) {
  Prepare(1, 4, 1, 1);  // 128 kbit/s mono
  for (int sb = 0; sb < 32; ++sb) {
    smr_[0][sb] = 30.0 - sb;
    smr_[1][sb] = 500.0;  // garbage in the absent channel must not draw bits
    alloc_[1][sb] = 99;
  }
  const int frameBits = adb_;
  enc_.MainBitAllocationLayerI(smr_, alloc_, &adb_, &params_);
  for (int sb = 0; sb < 32; ++sb) EXPECT_EQ(alloc_[1][sb], 99u) << sb;
  EXPECT_GE(adb_, 0);
  int spent = 32 + 4 * 32;
  for (int sb = 0; sb < 32; ++sb)
    if (alloc_[0][sb]) spent += 6 + 12 * static_cast<int>(alloc_[0][sb] + 1);
  EXPECT_EQ(spent + adb_, frameBits);
  EXPECT_GT(alloc_[0][0], alloc_[0][31]);

  // Equal ratios and bits for many steps: no record outside the channel's 32
  // takes part, so the subbands that get steps get them evenly (a list of 64
  // would bring records the frame never filled to the front).
  Prepare(1, 14, 1, 1, 32000);  // 448 kbit/s mono
  for (int sb = 0; sb < 32; ++sb) {
    smr_[0][sb] = 10.0;
    alloc_[1][sb] = 99;
  }
  enc_.MainBitAllocationLayerI(smr_, alloc_, &adb_, &params_);
  uint32_t most = 0, least = 14;
  for (int sb = 0; sb < 32; ++sb) {
    EXPECT_EQ(alloc_[1][sb], 99u) << sb;
    most = std::max(most, alloc_[0][sb]);
    if (alloc_[0][sb]) least = std::min(least, alloc_[0][sb]);
  }
  EXPECT_GE(least, 2u);
  EXPECT_LE(most, least + 1);
}

// Without the model every ratio is 0 and all records sort alike. A record
// whose new key is above every other goes to the last place, behind the record
// there, so that record comes forward in turn: every subband of every channel
// is coded, the steps spread evenly, and the allocation ends only when the
// next step does not fit.
TEST_F(BitAllocationTest, LayerIWithoutModelReachesEveryRecord) {
  struct Case {
    uint32_t channels, rate, bitRateIndex;
  };
  const Case cases[] = {{2, 48000, 14}, {2, 44100, 12}, {2, 32000, 14}, {1, 48000, 14}, {1, 32000, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.rate << " Hz, bitrate_index "
                                    << c.bitRateIndex);
    Prepare(1, c.bitRateIndex, c.channels, 1, c.rate);
    std::fill(&smr_[0][0], &smr_[0][0] + 64, 0.0);
    enc_.MainBitAllocationLayerI(smr_, alloc_, &adb_, &params_);
    EXPECT_GE(adb_, 0);
    EXPECT_LT(adb_, 30);
    uint32_t most = 0, least = 14;
    for (int ch = 0; ch < static_cast<int>(c.channels); ++ch)
      for (int sb = 0; sb < 32; ++sb) {
        EXPECT_GT(alloc_[ch][sb], 0u) << ch << " " << sb;
        most = std::max(most, alloc_[ch][sb]);
        least = std::min(least, alloc_[ch][sb]);
      }
    EXPECT_LE(most, least + 1);
  }
}

// What a listener gets: Layer I without the model (qualities 3 and 4) at high
// bit rates, noise in every subband, codes every subband of every channel in
// every frame (read back from the frames' allocation fields).
TEST(LayerIStreamTest, WithoutModelEveryFrameCodesEverySubband) {
  for (uint32_t channels : {1u, 2u})
    for (uint32_t quality : {3u, 4u}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, quality " << quality);
      EncoderOwner owner;
      CEncoder enc(&owner);
      const test::StreamSettings s{48000, 1, 14, channels, 1, quality};
      const auto e = test::EncodeAll(enc, test::Noise(channels, 384 * 8, 0.5, 11), s);
      bool clean = false;
      const auto frames = test::ParseFrames(e.bytes, &clean);
      ASSERT_TRUE(clean);
      ASSERT_EQ(frames.size(), 8u);
      for (size_t i = 0; i < frames.size(); ++i) {
        const uint8_t* frame = &e.bytes[frames[i].offset];
        EXPECT_EQ(frames[i].mode, channels == 1 ? 3u : 0u);
        for (int sb = 0; sb < 32; ++sb)
          for (int ch = 0; ch < static_cast<int>(channels); ++ch) {
            const int at = 32 + 4 * (static_cast<int>(channels) * sb + ch);
            const int code = (((frame[at / 8] << 8) | frame[at / 8 + 1]) >> (12 - at % 8)) & 15;
            EXPECT_GT(code, 0) << "frame " << i << " channel " << ch << " subband " << sb;
          }
      }
    }
}

TEST_F(BitAllocationTest, LayerIStopsAtTheFirstStepThatDoesNotFit) {
  Prepare(1, 2, 2, 1);  // 64 kbit/s stereo: few bits
  for (auto& ch : smr_) std::fill(ch, ch + 32, 20.0);
  // 512 bits: 224 after header and allocation fields. Seven first steps of 30
  // bits fit; the eighth does not, and the allocation ends there although a
  // second step (12 bits) would still fit in the 14 bits left.
  EXPECT_EQ(adb_, 512);
  enc_.MainBitAllocationLayerI(smr_, alloc_, &adb_, &params_);
  EXPECT_EQ(adb_, 14);
  int ones = 0;
  for (auto& ch : alloc_)
    for (uint32_t code : ch) {
      EXPECT_LE(code, 1u);
      ones += code == 1;
    }
  EXPECT_EQ(ones, 7);
}

TEST_F(BitAllocationTest, LayerIJointSubbandsCarryTheSameCode) {
  Prepare(1, 14, 2, 0);  // 448 kbit/s, joint stereo asked
  for (int sb = 0; sb < 32; ++sb) smr_[0][sb] = smr_[1][sb] = 120.0;
  enc_.MainBitAllocationLayerI(smr_, alloc_, &adb_, &params_);
  EXPECT_EQ(header_.mode, kModeJointStereo);
  EXPECT_GE(adb_, 0);
  for (int sb = params_.jsbound; sb < 32; ++sb) EXPECT_EQ(alloc_[0][sb], alloc_[1][sb]) << sb;
  // A few subbands with huge ratios get everything: they leave the list at 14.
  Prepare(1, 14, 2, 0);
  for (int sb = 0; sb < 32; ++sb) smr_[0][sb] = smr_[1][sb] = sb >= 28 ? 200.0 : -50.0;
  std::fill(&alloc_[0][0], &alloc_[0][0] + 64, 0u);
  enc_.MainBitAllocationLayerI(smr_, alloc_, &adb_, &params_);
  for (int sb = 28; sb < 32; ++sb) {
    EXPECT_EQ(alloc_[0][sb], 14u) << sb;
    EXPECT_EQ(alloc_[1][sb], 14u) << sb;
  }
}

}  // namespace
}  // namespace audio_encoder
