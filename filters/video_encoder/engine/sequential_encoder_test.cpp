#include "filters/video_encoder/engine/sequential_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/macroblock_info.h"
#include "filters/video_encoder/kernels/testing/fake_processor.h"

namespace {

struct Coded {
  uint64_t number;
  int type;
  uint32_t temporalReference;
  bool hasDecodeTime;
  int64_t decodeTime;
  bool forward;
  bool backward;
  int refreshRow;
  bool skipFlag;
  bool reconstructed;
  uint32_t intraRows;  // bit r: every macroblock of row r coded intra
};

struct SequenceOptions {
  bool still = false;  // the same picture every time (nothing to code but refresh rows)
  bool timed = true;   // start times 1000 x picture number
  int cutAt = -1;      // with still pictures: the content changes from this picture on
  const MCpuInfo* cpu = nullptr;
  int size = 64;                                 // width and height
  std::function<void(MFrame*)> flags = nullptr;  // sets picture flags before submission
  std::vector<uint8_t>* stream = nullptr;        // receives the coded bytes
  // The next picture is taken from the pool before this one is submitted,
  // where one is free: the filter's streaming thread while the worker has
  // yet to code what it was given (the pool then hands its pictures out in
  // another order).
  bool takeAhead = false;
};

// Codes `count` small pictures and records what the sink sees, in coding order.
std::vector<Coded> CodeSequence(MEncoderParameters& params, int count, bool* endSeen = nullptr,
                                SequenceOptions options = {}) {
  const int n = options.size;
  params.horizontal_size = n;
  params.vertical_size = n;
  params.Validate();
  std::vector<Coded> coded;
  MSequentialEncoder encoder(
      &params,
      [&](const MFrame* picture, const uint8_t* data, size_t size) {
        if (options.stream) options.stream->insert(options.stream->end(), data, data + size);
        if (!picture) {
          if (endSeen) *endSeen = size == 4 && data[3] == 0xB7;
          return;
        }
        uint32_t intraRows = 0;
        for (int row = 0; row < params.mb_rows; ++row) {
          bool intra = true;
          for (int column = 0; column < params.mb_width; ++column)
            intra = intra && (picture->macroblocks[row * params.mb_width + column].flags & MbIntra) != 0;
          if (intra) intraRows |= 1u << row;
        }
        coded.push_back({picture->pictureNumber, picture->pictureType, picture->temporalReference,
                         picture->hasDecodeTime != 0, picture->decodeTime,
                         picture->forwardReference != nullptr, picture->backwardReference != nullptr,
                         picture->refreshRow, picture->skipFlag != 0, picture->reconstruction != nullptr,
                         intraRows});
      },
      false, options.cpu ? *options.cpu : GetCpuInfo());
  MFrame* next = nullptr;
  for (int i = 0; i < count; ++i) {
    MFrame* picture = next ? next : encoder.GetSourceFrame();
    next = nullptr;
    EXPECT_NE(picture, nullptr);
    if (!picture) break;
    const int still = options.cutAt >= 0 && i >= options.cutAt ? 200 : 100;
    if (n == 64) {
      std::memset(picture->planeY, options.still ? still : 16 * i, 64 * 64);
    } else {
      // A drifting texture and a box crossing it: motion estimation has
      // something to find.
      const int boxX = (7 * i) % (n - 32), boxY = (3 * i) % (n - 32);
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
          const bool box = x >= boxX && x < boxX + 32 && y >= boxY && y < boxY + 32;
          picture->planeY[y * n + x] = box ? (((x - boxX) ^ (y - boxY)) & 8 ? 220 : 35)
                                           : static_cast<uint8_t>(110 + 50 * std::sin((x + 2.5 * i) / 9.0) *
                                                                            std::cos((y + 1.5 * i) / 13.0));
        }
    }
    std::memset(picture->planeU, 128, static_cast<size_t>(n / 2) * (n / 2));
    std::memset(picture->planeV, 128, static_cast<size_t>(n / 2) * (n / 2));
    picture->hasTime = options.timed ? 1 : 0;
    picture->startTime = 1000 * i;
    if (options.flags) options.flags(picture);
    if (options.takeAhead && i + 1 < count) next = encoder.GetSourceFrame();
    EXPECT_EQ(encoder.Submit(picture), 0);
  }
  if (next) next->Release();
  EXPECT_EQ(encoder.Finish(), 0);
  return coded;
}

std::string Order(const std::vector<Coded>& coded) {
  std::string s;
  for (const Coded& c : coded) s += std::string(1, "IPB"[c.type - 1]) + std::to_string(c.number) + " ";
  return s;
}

TEST(SequentialEncoder, DefaultGroupOrderAndTemporalReferences) {
  MEncoderParameters params;
  const auto coded = CodeSequence(params, 18);
  EXPECT_EQ(Order(coded), "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P12 B10 B11 I15 B13 B14 P17 B16 ");
  const uint32_t expected[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11, 2, 0, 1, 4, 3};
  for (size_t i = 0; i < coded.size(); ++i) EXPECT_EQ(coded[i].temporalReference, expected[i]) << i;
  EXPECT_FALSE(coded[0].hasDecodeTime);
  EXPECT_TRUE(coded[1].hasDecodeTime);  // P3 carries B1's time
  EXPECT_EQ(coded[1].decodeTime, 1000);
  EXPECT_TRUE(coded[14].forward && coded[14].backward);  // open group: B13 predicts from P12 and I15
  EXPECT_EQ(params.coded_picture_count, 18u);
}

// A detected cut restarts the submission countdowns only: the picture types
// stay the worker's. The end-of-stream drain reads the submission GOP
// countdown: two pictures before a new group the last B picture becomes an
// I picture; after a cut at picture 3 five remain, and it becomes a P.
TEST(SequentialEncoder, SceneCutsReachOnlyTheEndOfStreamChoice) {
  for (const int cutAt : {-1, 3}) {
    SCOPED_TRACE(cutAt);
    MEncoderParameters params;
    params.scene_detection = 1;
    const auto coded = CodeSequence(params, 14, nullptr, {.still = true, .cutAt = cutAt});
    EXPECT_EQ(Order(coded), cutAt < 0 ? "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P12 B10 B11 I13 "
                                      : "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P12 B10 B11 P13 ");
  }
}

// Also where the end of the stream makes the last waiting B picture the I
// picture of a new closed group: the B picture coded after it must not
// reach back into the group before.
TEST(SequentialEncoder, ClosedGroupsPredictTheirLeadingBPicturesBackward) {
  struct Case {
    int count;
    const char* order;
    size_t leadingB;  // coding-order index of a leading B picture
  };
  for (const Case& c : {Case{16, "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P12 B10 B11 I15 B13 B14 ", 14},
                        Case{15, "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P12 B10 B11 I14 B13 ", 14}}) {
    SCOPED_TRACE(c.count);
    MEncoderParameters params;
    params.closed_gop = 1;
    const auto coded = CodeSequence(params, c.count);
    ASSERT_EQ(Order(coded), c.order);
    EXPECT_FALSE(coded[c.leadingB].forward);
    EXPECT_TRUE(coded[c.leadingB].backward);
  }
}

TEST(SequentialEncoder, EndOfStreamTurnsTheLastBPictureIntoAnAnchor) {
  MEncoderParameters params;
  bool end = false;
  const auto coded = CodeSequence(params, 9, &end);  // ... P6 B7 B8
  EXPECT_EQ(Order(coded), "I0 P3 B1 B2 P6 B4 B5 P8 B7 ");
  EXPECT_EQ(coded[7].temporalReference, 8u);
  EXPECT_EQ(coded[8].temporalReference, 7u);
  EXPECT_TRUE(end);
}

TEST(SequentialEncoder, OnePictureGroupsAreAllIntra) {
  MEncoderParameters params;
  params.N = 1;
  params.M = 1;
  const auto coded = CodeSequence(params, 4);
  EXPECT_EQ(Order(coded), "I0 I1 I2 I3 ");
}

TEST(SequentialEncoder, OnlyPicturesSomethingPredictsFromAreReconstructed) {
  struct Case {
    int N, M;
    const char* order;
    const char* reconstructed;  // per coded picture
  };
  for (const Case& c : {Case{1, 1, "I0 I1 I2 I3 ", "nnnn"}, Case{2, 1, "I0 P1 I2 P3 ", "ynyn"},
                        Case{4, 1, "I0 P1 P2 P3 ", "yyyy"}, Case{6, 3, "I0 P3 B1 B2 ", "yynn"}}) {
    SCOPED_TRACE(c.order);
    MEncoderParameters params;
    params.N = c.N;
    params.M = c.M;
    const auto coded = CodeSequence(params, 4);
    std::string reconstructed;
    for (const Coded& p : coded) reconstructed += p.reconstructed ? 'y' : 'n';
    EXPECT_EQ(Order(coded).substr(0, 12), c.order);
    EXPECT_EQ(reconstructed.substr(0, 4), c.reconstructed);
  }
}

TEST(SequentialEncoder, LowDelayGroupsHaveNoBPictures) {
  MEncoderParameters params;
  params.N = 30;
  params.M = 1;
  const auto coded = CodeSequence(params, 5);
  EXPECT_EQ(params.low_delay, 1);
  EXPECT_EQ(Order(coded), "I0 P1 P2 P3 P4 ");
}

TEST(SequentialEncoder, LowDelayPPicturesRefreshTheNextRowInTurn) {
  MEncoderParameters params;
  params.N = 30;
  params.M = 1;
  const auto coded = CodeSequence(params, 32, nullptr, {.still = true});
  ASSERT_EQ(params.mb_rows, 4);
  ASSERT_EQ(coded.size(), 32u);
  for (size_t i = 0; i < coded.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 30 == 0) {
      // Group starts: I pictures, every row intra; the counter runs on.
      EXPECT_EQ(coded[i].type, 1);
      EXPECT_EQ(coded[i].intraRows, 0xFu);
      continue;
    }
    const int expected = static_cast<int>((i - 1 - i / 30) % 4);
    EXPECT_EQ(coded[i].refreshRow, expected);
    // A still picture codes nothing but its refresh row intra.
    EXPECT_EQ(coded[i].intraRows, 1u << expected);
  }
}

TEST(SequentialEncoder, WithoutLowDelayNoPictureGetsARefreshRow) {
  MEncoderParameters params;
  params.N = 15;
  params.M = 1;
  for (const Coded& c : CodeSequence(params, 8, nullptr, {.still = true})) EXPECT_EQ(c.refreshRow, -1);
}

TEST(SequentialEncoder, ReducedRateSkipsPicturesBeforeTheNextSlot) {
  // 29.97 Hz reduced to 14.985 Hz: pictures every 333,666 (100 ns), slots
  // every 667,333; integer times keep pictures 0, 3, 5, 7, 9, 11 ...
  // and the I picture 6.
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed);
    MEncoderParameters params;
    params.low_frame_rate = 15000;
    params.N = 6;
    params.M = 1;
    std::vector<Coded> coded;
    if (timed) {
      // The same times given as start times: 1000 x n is far below every slot.
      coded = CodeSequence(params, 4, nullptr, {.timed = true});
      std::string skips;
      for (const Coded& c : coded) skips += c.skipFlag ? 's' : 'k';
      EXPECT_EQ(skips, "ksss");
      EXPECT_EQ(params.skipped_picture_count, 3u);
      continue;
    }
    coded = CodeSequence(params, 12, nullptr, {.timed = false});
    EXPECT_EQ(params.low_delay, 0);
    std::string skips;
    for (const Coded& c : coded) skips += c.skipFlag ? 's' : 'k';
    // Picture 6 opens a group: an I picture is coded whole even between
    // slots (it still counts as marked), and the cadence goes on as before.
    EXPECT_EQ(skips, "ksskskkksksk");
    EXPECT_EQ(params.skipped_picture_count, 6u);
    EXPECT_EQ(params.coded_picture_count, 12u);
    EXPECT_EQ(Order(coded), "I0 P1 P2 P3 P4 P5 I6 P7 P8 P9 P10 P11 ");
  }
}

// The end of the stream makes the last waiting B picture an anchor. Under a
// reduced rate the submission countdowns stand still, so it becomes an I
// picture; marked between two slots, it is still coded whole.
TEST(SequentialEncoder, ReducedRateEndOfStreamCodesTheLastPictureAsAWholeIPicture) {
  MEncoderParameters params;
  params.low_frame_rate = 15000;
  const auto coded = CodeSequence(params, 11, nullptr, {.timed = false});
  ASSERT_EQ(Order(coded), "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 I10 ");
  EXPECT_FALSE(coded.back().skipFlag);
  EXPECT_EQ(coded.back().intraRows, 0xFu);
  // Marked: 1, 2, 4, 6, 8 and 10 (slots keep 0, 3, 5, 7 and 9).
  EXPECT_EQ(params.skipped_picture_count, 6u);
}

// Pictures come with the flags their source gives: the filter sets
// progressive_frame and leaves frame_pred_frame_dct 0, and an interlaced
// picture may land in a sequence coded progressive. Put right when the type
// is decided, they are estimated and coded exactly as pictures that came
// with the flags the stream carries.
TEST(SequentialEncoder, PictureFlagsAreSetRightBeforeMotionEstimation) {
  struct Case {
    int size;  // 192: coded as a progressive sequence; 320: interlaced
    int progressive;
    uint32_t progressiveFrame, framePredFrameDct;  // as given
  };
  for (const Case& c : {Case{192, 1, 1, 0}, Case{192, 0, 0, 0}, Case{320, 1, 1, 0}}) {
    SCOPED_TRACE(c.size * 10 + c.progressive);
    // One processor: the frame search of a field-capable picture then has no
    // half-sample refinement, so a search made for the wrong flags shows.
    FakeProcessor provider;
    MKernelTable table{};
    const MCpuInfo cpu(provider, table);
    std::vector<uint8_t> streams[2];
    for (int right = 0; right < 2; ++right) {
      MEncoderParameters params;
      params.progressive = c.progressive;
      params.N = 6;
      SequenceOptions options{.cpu = &cpu, .size = c.size, .stream = &streams[right]};
      options.flags = [&](MFrame* picture) {
        picture->progressiveFrame = right ? 1 : c.progressiveFrame;
        picture->framePredFrameDct = right ? 1 : c.framePredFrameDct;
      };
      CodeSequence(params, 7, nullptr, options);
      ASSERT_EQ(params.me_level > 0 && params.coded_width >= 128, true);  // a searching estimator
    }
    EXPECT_GT(streams[0].size(), 1000u);
    EXPECT_TRUE(streams[0] == streams[1]);
  }
}

// A picture comes back from its pool with the motion records of its last
// use. An anchor's records are made afresh: a vector left from another
// picture would be projected into the B pictures as a candidate of this
// anchor's motion, and what is coded would depend on which pictures the pool
// handed out. Pictures whose records are full of such leftovers code the same
// bytes as clean ones.
TEST(SequentialEncoder, MotionRecordsLeftFromAPicturesLastUseNeverReachTheStream) {
  std::vector<uint8_t> streams[2];
  for (int leftovers = 0; leftovers < 2; ++leftovers) {
    MEncoderParameters params;
    params.progressive = 0;  // interlaced: both field vectors of a record are candidates
    SequenceOptions options{.size = 320, .stream = &streams[leftovers]};
    if (leftovers) {
      options.flags = [&params](MFrame* picture) {
        for (int m = 0; m < params.mb_width * params.mb_rows; ++m) {
          MMacroblockInfo& mb = picture->macroblocks[m];
          // Vectors of the size the pictures' motion has, in both directions.
          const auto x = static_cast<int16_t>((m * 7) % 41 - 20);
          const auto y = static_cast<int16_t>(2 * ((m * 5) % 13 - 6));
          mb.fwdVec[0] = mb.fwdVec2[0] = mb.bwdVec[0] = mb.bwdVec2[0] = x;
          mb.fwdVec[1] = mb.fwdVec2[1] = mb.bwdVec[1] = mb.bwdVec2[1] = y;
          mb.fwdSel = mb.bwdSel = static_cast<uint8_t>(m & 1);
          mb.fwdSel2 = mb.bwdSel2 = static_cast<uint8_t>((m >> 1) & 1);
          mb.flags = static_cast<uint16_t>(m % 3 == 0 ? MbIntra : MbForward | MbBackward);
          mb.bestError = 1;
        }
      };
    }
    CodeSequence(params, 10, nullptr, options);
    ASSERT_EQ(params.progressive_sequence, 0);
  }
  EXPECT_GT(streams[0].size(), 10000u);
  EXPECT_TRUE(streams[0] == streams[1]);
}

// Which picture of the pool an input gets depends on the filter's two
// threads: the streaming thread takes the next one while the worker may or
// may not have coded (and given back) the last. The bytes must not: the
// same input coded interlaced, with the pool handing out its pictures in
// the two orders those threads make, gives the same stream.
TEST(SequentialEncoder, TheStreamDoesNotDependOnWhichPicturesThePoolHandsOut) {
  std::vector<uint8_t> streams[2];
  for (int ahead = 0; ahead < 2; ++ahead) {
    MEncoderParameters params;
    params.progressive = 0;
    CodeSequence(params, 16, nullptr, {.size = 320, .stream = &streams[ahead], .takeAhead = ahead != 0});
    ASSERT_EQ(params.progressive_sequence, 0);
  }
  EXPECT_GT(streams[0].size(), 10000u);
  EXPECT_TRUE(streams[0] == streams[1]);
}

// Counts the calls of the kernels an injected table routes to the C forms.
struct KernelCalls {
  static inline int dct = 0, idct = 0, sad = 0, sqDiff = 0, variance = 0, predict = 0;
  static inline MKernelTable plain{};
  static void Dct(int16_t* b) { ++dct, plain.ForwardDct8x8(b); }
  static void Idct(int16_t* b) { ++idct, plain.InverseDct8x8(b); }
  static int Sad(const uint8_t* r, const uint8_t* c, int s, int n) {
    return ++sad, plain.Sad16[0](r, c, s, n);
  }
  static int SqDiff(const uint8_t* r, const uint8_t* c, int s, int n) {
    return ++sqDiff, plain.SqDiff16[0](r, c, s, n);
  }
  static int Variance(const uint8_t* b, int s) { return ++variance, plain.Variance16x16(b, s); }
  static void Predict(int rows, uint8_t* d, const uint8_t* r, int s) {
    ++predict, plain.PredictTable[0](rows, d, r, s);
  }
};

TEST(SequentialEncoder, RunsTheKernelsOfAnInjectedProcessorProfile) {
  FakeProcessor provider;  // no extensions
  MKernelTable table{};
  MCpuInfo cpu(provider, table);
  ASSERT_EQ(table, SelectKernels(0));
  KernelCalls::plain = table;
  table.ForwardDct8x8 = KernelCalls::Dct;
  table.InverseDct8x8 = KernelCalls::Idct;
  table.Sad16[0] = KernelCalls::Sad;
  table.SqDiff16[0] = KernelCalls::SqDiff;
  table.Variance16x16 = KernelCalls::Variance;
  table.PredictTable[0] = KernelCalls::Predict;
  const MKernelTable host = GetKernels();

  // 128 x 128 and me_level 1: the SMM estimator, whose engine searches too.
  MEncoderParameters params;
  params.horizontal_size = 128;
  params.vertical_size = 128;
  params.N = 6;
  params.M = 3;
  params.Validate();
  int pictures = 0;
  MSequentialEncoder encoder(
      &params, [&](const MFrame* picture, const uint8_t*, size_t) { pictures += picture != nullptr; }, false,
      cpu);
  for (int i = 0; i < 4; ++i) {
    MFrame* picture = encoder.GetSourceFrame();
    ASSERT_NE(picture, nullptr);
    for (int y = 0; y < 128; ++y)
      for (int x = 0; x < 128; ++x)
        picture->planeY[y * 128 + x] = static_cast<uint8_t>((x * 3 + y * 5 + 7 * i) & 0xFF);
    std::memset(picture->planeU, 128, 64 * 64);
    std::memset(picture->planeV, 128, 64 * 64);
    ASSERT_EQ(encoder.Submit(picture), 0);
  }
  ASSERT_EQ(encoder.Finish(), 0);
  EXPECT_EQ(pictures, 4);
  EXPECT_GT(KernelCalls::dct, 0);
  EXPECT_GT(KernelCalls::idct, 0);
  EXPECT_GT(KernelCalls::sad, 0);
  EXPECT_GT(KernelCalls::sqDiff, 0);
  EXPECT_GT(KernelCalls::variance, 0);
  EXPECT_GT(KernelCalls::predict, 0);
  EXPECT_EQ(GetKernels(), host);
}

}  // namespace
