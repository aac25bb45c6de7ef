// The A/V clock's answers, as one table of scripted scenarios: each case is a
// sequence of calls with the answer every call must give and checks on the
// clock in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "filters/common/mce_sync.h"
#include "filters/ps_mux/mce_multiplexer.h"
#include "filters/ps_mux/testing/ps_test_support.h"

namespace {

constexpr std::int32_t kAny = 0x7EADBEEF;
constexpr std::int32_t V = MCESYNC_VIDEO;
constexpr std::int32_t A = MCESYNC_AUDIO;

enum class Op {
  kMode,         // a = mode
  kInfo,         // stream, a = rate, b = bit rate
  kReport,       // stream, a = count, b = start time (100 ns), c = frame type
  kQuery,        // stream; expect r0, r1 unless kAny
  kNullQuery,    // stream, result pointer null
  kPicture,      // c = coding type, a = temporal reference; PacketizeVideo
  kVideoHead,    // b = time of the first video list entry
  kVideoTail,    // b = time of the last video list entry
  kVideoQueued,  // a = queued frames
  kAudioQueued,  // a = queued samples
  kAudioList,    // a = entries in the audio list, b = its head time
  kVideoScr,     // b = SCR of the next video pack
  kAudioScr,     // b = SCR of the next audio pack
  kVideoDts,     // b = the next picture's DTS, 90 kHz
  kAudioPts,     // b = the next audio frame's PTS, 90 kHz
  kStep,         // a = kind, b = correction d, c = samples v
  kTargets,      // a = video sync target Tv, b = audio sync target Ta
};

struct Step {
  Op op;
  std::int32_t stream = 0;
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int32_t c = 0;
  MceResult expect = MCE_S_OK;
  std::int32_t r0 = kAny;
  std::int32_t r1 = kAny;
};

Step Mode(std::uint32_t mode) {
  return {Op::kMode, 0, mode};
}
Step Info(std::int32_t stream, std::int32_t rate, std::int32_t bitRate, MceResult expect = MCE_S_OK) {
  return {Op::kInfo, stream, rate, bitRate, 0, expect};
}
Step Report(std::int32_t stream, std::int32_t count, std::int64_t start, std::int32_t type,
            MceResult expect = MCE_S_OK) {
  return {Op::kReport, stream, count, start, type, expect};
}
Step Query(std::int32_t stream, MceResult expect, std::int32_t r0 = kAny, std::int32_t r1 = kAny) {
  return {Op::kQuery, stream, 0, 0, 0, expect, r0, r1};
}
Step Picture(std::int32_t type, std::int32_t tref, MceResult expect = MCE_S_OK) {
  return {Op::kPicture, 0, tref, 0, type, expect};
}
Step Check(Op op, std::int64_t a, std::int64_t b = 0, std::int32_t c = 0) {
  return {op, 0, a, b, c};
}
Step Expect(Op op, std::int64_t value) {
  return {op, 0, value, value};
}
Step SyncStep(MceSyncStep::Kind kind, std::int64_t d, std::int32_t v) {
  return {Op::kStep, 0, static_cast<std::int64_t>(kind), d, v};
}
Step Targets(std::int64_t tv, std::int64_t ta) {
  return {Op::kTargets, 0, tv, ta};
}

// Report times in 100 ns units that land on whole ticks: t x 27 / 10.
constexpr std::int64_t kI = 10'000'000;  // the first I picture: 27,000,000 ticks
constexpr std::int64_t kD25 = 400'000;   // one frame at 25 fps (1,080,000 ticks)
std::int64_t Ticks(std::int64_t t100) {
  return t100 * 27 / 10;
}

// The first I picture then B pictures one frame apart: a video list of
// `pictures` contiguous entries starting one frame before kI.
std::vector<Step> VideoRun(int pictures, std::int64_t frame100 = kD25) {
  std::vector<Step> steps{Report(V, 1, kI, 1)};
  for (int k = 1; k < pictures; ++k) steps.push_back(Report(V, 1, kI + (k - 1) * frame100, 3));
  return steps;
}

struct EdgeCase {
  std::string name;
  std::vector<Step> setup;  // stream information by default: 25 fps, 48 kHz
  std::vector<Step> steps;
  bool defaultInfo = true;
};

std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Where the clock starts: the first video list entry lies one frame before
// kI, and the program clock's 0.5 s is placed there. Audio reported from kV0
// on starts its clock at the same 0.5 s, so Sv = Sa = kStart and the point
// search's offset F is 0.
constexpr std::int64_t kV0 = kI - kD25;
constexpr std::int64_t kStart = 13'500'000;

// Audio reports of `count` samples each, one per `step100` from `first`; those
// from index `gapFrom` on come `gap100` later (a gap in the audio clock's
// times, which the point search sees as an error of minus the gap).
std::vector<Step> AudioRun(int reports, std::int32_t count, std::int64_t first, std::int64_t step100,
                           int gapFrom = 1 << 30, std::int64_t gap100 = 0) {
  std::vector<Step> steps;
  for (int i = 0; i < reports; ++i)
    steps.push_back(Report(A, count, first + i * step100 + (i >= gapFrom ? gap100 : 0), 0));
  return steps;
}

// A report time (100 ns) that converts to exactly these ticks, if one does.
std::optional<std::int64_t> ReportTimeFor(std::int64_t ticks) {
  for (std::int64_t x = ticks * 10 / 27 - 2; x <= ticks * 10 / 27 + 2; ++x) {
    if (Ticks(x) == ticks) return x;
  }
  return std::nullopt;
}

// One point with a chosen error, at 25 fps and `rate` Hz: audio entry A0
// (`before` samples) ends before the first video entry does (27,000,000),
// then A1 (`spanning` samples) spans that end. A1 starts (error - duration of
// A0) ticks before A0, so the walk's only point has that error and A0's
// samples before it.
std::vector<Step> PointWithError(std::int64_t error, std::int32_t before = 200, std::int32_t spanning = 4800,
                                 std::int32_t rate = 48000) {
  const std::int64_t beforeTicks = before * 27'000'000LL / rate;
  const std::int64_t spanTicks = spanning * 27'000'000LL / rate;
  for (std::int64_t a1 = 27'000'000 - spanTicks + 10'000;; ++a1) {
    const auto x1 = ReportTimeFor(a1);
    const auto x0 = ReportTimeFor(a1 + error - beforeTicks);
    if (x1 && x0) return Concat(VideoRun(7), {Report(A, before, *x0, 0), Report(A, spanning, *x1, 0)});
  }
}

// The same single point for audio that reaches further back than the
// program clock's 0 would let it start in the layout above (it must start no
// earlier than half a second and a frame before the first I picture): one
// report of enough pictures that A0, reported from the report's own start,
// ends inside it, and A1 spans its end.
std::vector<Step> DeepPointWithError(std::int64_t error, std::int32_t before, std::int32_t spanning,
                                     std::int32_t rate = 48000) {
  constexpr std::int64_t kFrame = 1'080'000;
  const std::int64_t first = Ticks(kV0);
  const std::int64_t beforeTicks = before * 27'000'000LL / rate;
  const std::int64_t spanTicks = spanning * 27'000'000LL / rate;
  for (std::int64_t a0 = first;; ++a0) {
    const std::int64_t a1 = a0 + beforeTicks - error;
    const auto x0 = ReportTimeFor(a0);
    const auto x1 = ReportTimeFor(a1);
    if (!x0 || !x1) continue;
    const std::int64_t pictures = (std::max(a0 + beforeTicks, a1) - first) / kFrame + 1;
    EXPECT_LE(pictures * kFrame, 54'000'000) << "more video than the 2 s its list keeps";
    EXPECT_GE(a1 + spanTicks, first + pictures * kFrame) << "A1 ends before the pictures do";
    return {Report(V, static_cast<std::int32_t>(pictures), kI, 1), Report(A, before, *x0, 0),
            Report(A, spanning, *x1, 0)};
  }
}

const std::vector<EdgeCase>& Cases() {
  using K = MceSyncStep::Kind;
  static const std::vector<EdgeCase> cases = {
      // Zero rates and stream information.
      {"ZeroVideoBitRateRefusedAndVideoStaysRefused",
       {Info(V, 2997, 0, MCE_S_FALSE), Info(A, 48000, 192000)},
       {Report(V, 1, kI, 1, MCE_S_FALSE), Report(V, 1, kI, 1, MCE_S_FALSE), Picture(1, 0, MCE_S_FALSE)},
       false},
      {"ZeroAndNegativeRatesRefused",
       {Info(V, 0, 6000000, MCE_S_FALSE), Info(A, 0, 192000, MCE_S_FALSE),
        Info(A, -48000, 192000, MCE_S_FALSE), Info(V, -2500, 6000000, MCE_S_FALSE),
        Info(7, 0, 1, MCE_S_FALSE), Info(7, 48000, 1, MCE_S_OK)},
       {Report(V, 1, kI, 1, MCE_S_FALSE)},
       false},
      {"ZeroAudioRateRefusesAudioAfterVideoStarts",
       {Info(V, 2500, 6000000), Info(A, 48000, 0, MCE_S_FALSE)},
       {Report(V, 1, kI, 1), Report(A, 480, kI, 0, MCE_S_FALSE), Query(A, MCE_S_FALSE)},
       false},
      // Start of the clock, first SCRs.
      {"PictureBeforeFirstIRefused",
       {},
       {Report(V, 1, kI, 2, MCE_S_FALSE), Report(V, 1, kI, 3, MCE_S_FALSE), Picture(2, 0, MCE_S_FALSE),
        Report(V, 1, kI, 1), Check(Op::kVideoHead, 0, Ticks(kI) - 1'080'000)}},
      {"FirstVideoPackScrAndDts",
       {},
       {Report(V, 1, kI, 1), Expect(Op::kVideoScr, 135'000), Expect(Op::kVideoDts, 45'000), Picture(1, 0),
        Expect(Op::kVideoScr, 135'000 + 1'080'000)}},
      {"FirstAudioPackScrWithVideo",
       {},
       {Report(A, 480, kI, 0, MCE_S_FALSE), Query(A, MCE_S_FALSE), Report(V, 1, kI, 1), Report(A, 480, kI, 0),
        Expect(Op::kAudioScr, 270'000), Expect(Op::kAudioPts, 45'000 + 3'600)}},
      // Audio from more than half a second and a frame before the first
      // picture would be stamped before the program clock's 0 (its PTS
      // wrapping round 2^33): refused until a report at or after that 0.
      {"AudioBeforeTheProgramClocksStartRefused",
       {},
       {Report(V, 1, kI, 1), Report(A, 480, kI - 5'400'010, 0, MCE_S_FALSE), Query(A, MCE_S_FALSE),
        Report(A, 480, kI - 5'400'000, 0), Expect(Op::kAudioScr, 270'000), Expect(Op::kAudioPts, 0)}},
      {"AudioOnlyTakesAudioWithoutVideoAndStartsAtOneFrame",
       {},
       {Mode(1), Report(A, 480, kI, 0), Expect(Op::kAudioScr, 648'000), Expect(Op::kAudioPts, 18'000),
        Report(V, 1, kI, 1), Check(Op::kVideoQueued, 0), Query(V, MCE_S_OK, 0, 0)}},
      // Audio only: video reports are taken and ignored, whatever they say.
      {"AudioOnlyTakesAnyVideoReport",
       {},
       {Mode(1), Report(V, 1, INT64_MAX / 20, 1), Report(V, -1, kI, 2),
        Report(A, 480, INT64_MAX / 20, 0, MCE_S_FALSE), Check(Op::kVideoQueued, 0)}},
      {"VideoQueryAnswersOne", {}, {Query(V, MCE_S_OK, 1, 0), Query(9, MCE_S_FALSE), {Op::kNullQuery, V}}},
      // With the audio clock running and a frame to release, a query with
      // nowhere to put its answer releases nothing: the next one does.
      {"AudioQueryWithoutAResultReleasesNothing",
       {},
       Concat(PointWithError(134'999),
              {{Op::kNullQuery, A}, Check(Op::kAudioQueued, 200 + 4800), Query(A, MCE_S_OK, 1, 0)})},
      {"StartTimeZeroTakesTheNextTime",
       {},
       {Report(V, 1, kI, 1), Report(V, 1, kI + 3 * kD25, 2), Report(V, 1, 0, 3),
        Check(Op::kVideoTail, 0, Ticks(kI) - 1'080'000 + 2 * 1'080'000)}},
      {"ReportTimesThatWouldOverflowRefused",
       {},
       {Report(V, 1, INT64_MAX / 20, 1, MCE_S_FALSE), Report(V, 1, kI, 1), Report(V, -1, kI, 3, MCE_S_FALSE),
        Report(A, -480, kI, 0, MCE_S_FALSE), Check(Op::kVideoQueued, 1)}},
      // Anchors are entered three frames before their report time when two
      // B pictures follow them, even with some jitter; an anchor followed by
      // fewer (M = 1 here) is entered where it is decoded, at the next time.
      {"JitteredAnchorKeepsFixedRule",
       {},
       {Report(V, 1, kI, 1), Report(V, 1, kI + 3 * kD25 + 15'000, 2),
        Check(Op::kVideoTail, 0, Ticks(kI + 3 * kD25 + 15'000) - 3 * 1'080'000),
        Report(V, 1, kI + kD25 - 15'000, 3), Check(Op::kVideoTail, 0, Ticks(kI + kD25 - 15'000))}},
      {"AnchorsWithoutBPicturesEnterAtNextTime",
       {},
       {Report(V, 1, kI, 1), Report(V, 1, kI + kD25, 2), Check(Op::kVideoTail, 0, Ticks(kI)),
        Report(V, 1, kI + 2 * kD25 + 9'000, 2), Check(Op::kVideoTail, 0, Ticks(kI) + 1'080'000),
        Report(V, 1, kI + 3 * kD25, 1), Check(Op::kVideoTail, 0, Ticks(kI) + 2 * 1'080'000)}},
      // Audio-only grants.
      {"AudioOnly1152SamplesGrantNothing", {}, {Mode(1), Report(A, 1152, kI, 0), Query(A, MCE_S_OK, 0, 0)}},
      {"AudioOnly1153SamplesGrantOneAndKeepOne",
       {},
       {Mode(1), Report(A, 1153, kI, 0), Query(A, MCE_S_OK, 1, 0), Check(Op::kAudioQueued, 1)}},
      {"AudioOnlyLargeReportGrantsManyFrames",
       {},
       {Mode(1), Report(A, 48385, kI, 0), Query(A, MCE_S_OK, 42, 0), Check(Op::kAudioQueued, 1)}},
      // A report of no samples leaves an empty entry; it goes with the
      // samples before it, also when those are exactly what was removed, and
      // the head is the next entry's time.
      {"EmptyAudioEntriesGoWithTheSamplesBeforeThem",
       {},
       {Mode(1), Report(A, 1152, kI, 0), Report(A, 0, kI + 240'000, 0), Report(A, 1, kI + 250'000, 0),
        Query(A, MCE_S_OK, 1, 0), Check(Op::kAudioList, 1, Ticks(kI + 250'000))}},
      {"EmptyAudioEntryAtTheHeadGoesWithNothingRemoved",
       {},
       {Mode(1), Report(A, 0, kI, 0), Query(A, MCE_S_OK, 0, 0), Check(Op::kAudioList, 0, Ticks(kI))}},
      // The 200 ms threshold.
      {"SixPicturesAt30fpsAreNotEnough",
       {Info(V, 3000, 6000000), Info(A, 48000, 192000)},
       Concat(VideoRun(6, 333'333),
              {Report(A, 4800, kI, 0), Query(A, MCE_S_OK, 0, 0), SyncStep(K::kNone, 0, 0)}),
       false},
      {"SevenPicturesAt30fpsRunTheSync",
       {Info(V, 3000, 6000000), Info(A, 48000, 192000)},
       Concat(VideoRun(7, 333'333), {Report(A, 4800, kI, 0), Query(A, MCE_S_OK), SyncStep(K::kSync, 0, 0)}),
       false},
      {"FewerThan1152SamplesGrantNothing",
       {},
       Concat(VideoRun(8), {Report(A, 1151, kI, 0), Query(A, MCE_S_OK, 0, 0), SyncStep(K::kNone, 0, 0)})},
      // Point errors: the walk's single point has error (a0 - a1) + 112,500.
      {"Error134999IsASyncPoint",
       {},
       Concat(PointWithError(134'999), {Query(A, MCE_S_OK, 1, 0), SyncStep(K::kSync, 0, 0)})},
      {"Error135000IsADropPoint",
       {},
       Concat(PointWithError(135'000),
              {Query(A, MCE_S_OK, 0, MceSyncPackCorrection(200, 8)), SyncStep(K::kDrop, 108'000, 192)})},
      // The drop example: error 1,000,000 ticks, 200 samples before the point:
      // d = 999,000, v = 1776, limited to 192 (d = 108,000); n = 200, m = 8.
      {"DropOfOneMillionTicksLimitedTo4ms",
       {},
       Concat(PointWithError(1'000'000),
              {Query(A, MCE_S_OK, 0, MceSyncPackCorrection(200, 8)), SyncStep(K::kDrop, 108'000, 192),
               Check(Op::kAudioQueued, 5000 - 192)})},
      // A point 70,000 samples deep: n is cut to 65,535 with m cut alike, so
      // the word still says exactly the 35,520 samples taken off the list.
      {"DeepDropPointFitsSixteenBitFields",
       {},
       Concat(DeepPointWithError(20'000'000, 70'000, 48'000),
              {Query(A, MCE_S_OK, kAny, MceSyncPackCorrection(65535, 65535 - 35'520)),
               SyncStep(K::kDrop, 19'980'000, 35'520)})},
      // At 100 Hz an error under 270,000 ticks is less than one sample: the
      // drop point's audio per error must still be weighed (not divided by
      // zero samples), and a correction of no whole sample is none.
      {"DropPointOfLessThanOneSampleAtALowRate",
       {Info(V, 2500, 6000000), Info(A, 100, 192000)},
       Concat(DeepPointWithError(135'000, 100, 4800, 100),
              {Query(A, MCE_S_OK, kAny, 0), SyncStep(K::kDrop, 0, 0)}),
       false},
      // Choice of the sync step. Pictures and 40 ms PCM buffers that line up
      // make one sync point per picture; the second-to-last is chosen (Tv
      // seven pictures on, Ta six buffers on), and the release stops at
      // 200 ms of video: three pictures, five audio frames.
      {"OnlySyncPointsRunToTheSecondToLast",
       {},
       Concat(Concat(VideoRun(8), AudioRun(8, 1920, kV0, kD25)),
              {Query(A, MCE_S_OK, 5, 0), SyncStep(K::kSync, 0, 0),
               Targets(kStart + 7 * 1'080'000, kStart + 6'480'000),
               // A step under way is not computed again; a picture more
               // releases one more picture and the audio up to it.
               Report(V, 1, kI + 7 * kD25, 3), Query(A, MCE_S_OK, 2, 0), SyncStep(K::kNone, 0, 0),
               Targets(kStart + 7 * 1'080'000, kStart + 6'480'000)})},
      // At 50 fps (20 ms pictures and buffers) with audio 100,000 ticks late
      // from the sixth buffer: sync points 1 to 6, drop points 7 to 14. The
      // sync point 60 ms before the first drop point (point 4) is chosen; the
      // scan ends there, as the sync points run out (point 5 lies 60 ms
      // before drop point 8).
      {"SyncPointJustBeforeADropPointIsChosen",
       {Info(V, 5000, 6000000), Info(A, 48000, 192000)},
       Concat(Concat(VideoRun(14, 200'000), AudioRun(14, 960, kI - 200'000, 200'000, 6, 100'000)),
              {Query(A, MCE_S_OK, 3, 0), SyncStep(K::kSync, 0, 0),
               Targets(kStart + 4 * 540'000, kStart + 1'620'000)}),
       false},
      // At 25 fps no sync point lies 50 to 70 ms before a drop point: the first
      // sync point is chosen.
      {"FirstSyncPointWhenNoneLiesJustBeforeADropPoint",
       {},
       Concat(Concat(VideoRun(8), AudioRun(8, 1920, kV0, kD25, 4, 100'000)),
              {Query(A, MCE_S_OK, 1, 0), SyncStep(K::kSync, 0, 0), Targets(kStart + 1'080'000, kStart)})},
      // Audio wholly inside one report of eight pictures: the first pass finds
      // no point, the second (points at the ends of audio entries) does.
      {"SecondPassFindsAudioInsideOnePicture",
       {},
       {Report(V, 8, kI, 1), Report(A, 480, kV0, 0), Report(A, 480, kV0 + 100'000, 0),
        Report(A, 480, kV0 + 200'000, 0), Report(A, 480, kV0 + 300'000, 0), Query(A, MCE_S_OK, 1, 0),
        SyncStep(K::kSync, 0, 0), Targets(kStart + 8 * 1'080'000, kStart)}},
      // The walk runs out of audio before a second 1152-sample frame, although
      // the audio target lies further on.
      {"ReleaseStopsWhenTheAudioRunsOut",
       {},
       Concat(VideoRun(8),
              {Report(A, 1500, kV0, 0), Report(A, 480, kV0 + 320'000, 0), Query(A, MCE_S_OK, 1, 0),
               SyncStep(K::kSync, 0, 0), Targets(kStart + 1'080'000, kStart + 843'750),
               Check(Op::kAudioQueued, 1980 - 1152)})},
      // Drop step: two drop points, 480 samples before an error of -270,000
      // ticks (value 480 x 1000 / 480 = 1000) and 2400 before -2,160,000
      // (2400 x 1000 / 3840 = 625): the first has the most audio per error.
      // d = -270,000, limited to 4 ms: 192 samples of silence (d = -108,000);
      // Ta takes the unlimited d.
      {"DropPointWithMostAudioPerErrorIsChosen",
       {},
       Concat(VideoRun(7),
              {Report(A, 480, kV0, 0), Report(A, 1920, kV0 + 200'000, 0), Report(A, 1920, kV0 + 1'300'000, 0),
               Query(A, MCE_S_OK, 1, MceSyncPackCorrection(480, 672)), SyncStep(K::kDrop, -108'000, -192),
               Targets(kStart + 1'080'000, kStart + 540'000), Check(Op::kAudioQueued, 4320 + 192 - 1152)})},
      // Equal values (480 x 1000 / 480 and 2400 x 1000 / 2400): the first wins.
      {"FirstOfEqualDropPointsIsChosen",
       {},
       Concat(VideoRun(7),
              {Report(A, 480, kV0, 0), Report(A, 1920, kV0 + 200'000, 0), Report(A, 1920, kV0 + 1'000'000, 0),
               Query(A, MCE_S_OK, 1, MceSyncPackCorrection(480, 672)), SyncStep(K::kDrop, -108'000, -192)})},
      // The 4 ms limit holds only below 50 ms.
      {"DropOfExactly50msIsNotLimited",
       {},
       Concat(PointWithError(1'350'000, 5000), {Query(A, MCE_S_OK, kAny, MceSyncPackCorrection(5000, 2600)),
                                                SyncStep(K::kDrop, 1'350'000, 2400)})},
      {"DropJustUnder50msIsLimited",
       {},
       Concat(PointWithError(1'349'999, 5000), {Query(A, MCE_S_OK, kAny, MceSyncPackCorrection(5000, 4808)),
                                                SyncStep(K::kDrop, 108'000, 192)})},
      // Never more dropped than lies before the point: d = 1,998,000 would be
      // 3552 samples; 200 lie before the point.
      {"DropCutToTheSamplesBeforeThePoint",
       {},
       Concat(PointWithError(2'000'000, 200),
              {Query(A, MCE_S_OK, kAny, MceSyncPackCorrection(200, 0)), SyncStep(K::kDrop, 112'500, 200)})},
      // At most 1 s dropped and 0.5 s inserted per step.
      // One report of 45 pictures; 51,200 samples end before it does, then
      // 90,000 samples reported 30,420,000 ticks before that end span its end:
      // error 30,420,000, d limited to 1 s (48,000 samples).
      {"DropLimitedToOneSecond",
       {},
       {Report(V, 45, kI, 1), Report(A, 51'200, kV0, 0), Report(A, 90'000, 9'000'000, 0),
        Query(A, MCE_S_OK, 3, MceSyncPackCorrection(51'200, 3200)), SyncStep(K::kDrop, 27'000'000, 48'000),
        Targets(kStart + 45 * 1'080'000, kStart + 28'800'000 - 27'000'000),
        Check(Op::kAudioQueued, 141'200 - 48'000 - 3 * 1152)}},
      {"DropInsertsAtMostHalfASecond",
       {},
       Concat(DeepPointWithError(-20'000'000, 200, 4800),
              {Query(A, MCE_S_OK, kAny, MceSyncPackCorrection(200, 24'200)),
               SyncStep(K::kDrop, -13'500'000, -24'000)})},
      // Drift steps (no points: audio after video) at their limits. Audio 4 s
      // behind its own reports: drift -107,352,000 over six pictures, one
      // beyond 200 ms: d = -17,892,000, limited to -0.5 s.
      {"DriftInsertsAtMostHalfASecond",
       {},
       Concat(VideoRun(6), {Report(A, 1152, 13'000'000, 0), Report(A, 1152, 53'000'000, 0),
                            Query(A, MCE_S_OK, 0, MceSyncPackCorrection(0, 24'000)),
                            SyncStep(K::kDrift, -13'500'000, -24'000),
                            Targets(kStart + 1'080'000, kStart + 1'080'000 - 648'000),
                            Check(Op::kAudioQueued, 2304 + 24'000)})},
      // Video 10 s behind its own reports: drift 270,000,000, d = 45,000,000,
      // limited to 1 s; with less queued, cut to the queued samples.
      {"DriftDropsAtMostOneSecond",
       {},
       {Report(V, 1, kI, 1), Report(V, 1, kI + 100'000'000, 3), Report(V, 1, kI + 100'400'000, 3),
        Report(V, 1, kI + 100'800'000, 3), Report(V, 1, kI + 101'200'000, 3),
        Report(V, 1, kI + 101'600'000, 3), Report(A, 60'000, 120'000'000, 0),
        Query(A, MCE_S_OK, 0, MceSyncPackCorrection(48'000, 0)), SyncStep(K::kDrift, 27'000'000, 48'000),
        Check(Op::kAudioQueued, 12'000)}},
      {"DriftDropCutToTheQueuedSamples",
       {},
       {Report(V, 1, kI, 1), Report(V, 1, kI + 100'000'000, 3), Report(V, 1, kI + 100'400'000, 3),
        Report(V, 1, kI + 100'800'000, 3), Report(V, 1, kI + 101'200'000, 3),
        Report(V, 1, kI + 101'600'000, 3), Report(A, 4800, 120'000'000, 0),
        Query(A, MCE_S_OK, 0, MceSyncPackCorrection(4800, 0)), SyncStep(K::kDrift, 2'700'000, 4800),
        Check(Op::kAudioQueued, 0)}},
      // The drift example: audio wholly after video (no points), 240,000
      // ticks of audio gap over six pictures (one beyond 200 ms): scaled
      // drift -40,000, d = -54,000, v = -96: 96 samples of silence.
      {"DriftInsertsSilence",
       {},
       Concat(VideoRun(6), {Report(A, 480, 13'000'000, 0), Report(A, 480, 13'000'000 + 100'000 + 88'889, 0),
                            Report(A, 480, 13'000'000 + 200'000 + 88'889, 0), Query(A, MCE_S_OK, 0, 96),
                            SyncStep(K::kDrift, -54'000, -96), Check(Op::kAudioQueued, 1440 + 96)})},
  };
  return cases;
}

class ClockEdgeCaseTest : public ::testing::TestWithParam<EdgeCase> {
 protected:
  void Run(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      RunStep(steps[i]);
    }
  }

  void RunStep(const Step& s) {
    const MceClockState& clock = mux_.Clock();
    switch (s.op) {
      case Op::kMode:
        ASSERT_EQ(mux_.SetStreamMode(static_cast<std::uint32_t>(s.a)), 1);
        break;
      case Op::kInfo:
        EXPECT_EQ(
            mux_.SetStreamInfo(s.stream, static_cast<std::int32_t>(s.a), static_cast<std::int32_t>(s.b)),
            s.expect);
        break;
      case Op::kReport:
        EXPECT_EQ(mux_.AddTimeStamp(s.stream, static_cast<std::int32_t>(s.a), s.b, s.c), s.expect);
        break;
      case Op::kQuery: {
        std::int32_t result[2] = {kAny, kAny};
        EXPECT_EQ(mux_.QuerySync(s.stream, result), s.expect);
        if (s.expect == MCE_S_FALSE) {
          EXPECT_EQ(result[0], kAny) << "result must stay untouched";
          EXPECT_EQ(result[1], kAny);
        }
        if (s.r0 != kAny) {
          EXPECT_EQ(result[0], s.r0);
        }
        if (s.r1 != kAny) {
          EXPECT_EQ(result[1], s.r1);
        }
        break;
      }
      case Op::kNullQuery:
        EXPECT_NE(mux_.QuerySync(s.stream, nullptr), MCE_S_OK);
        break;
      case Op::kPicture: {
        const auto picture = psmux_test::MakePicture(s.c, static_cast<int>(s.a), 100);
        EXPECT_EQ(mux_.PacketizeVideo(picture.data(), static_cast<std::int32_t>(picture.size())), s.expect);
        break;
      }
      case Op::kVideoHead:
        ASSERT_FALSE(mux_.VideoFrames().Entries().empty());
        EXPECT_EQ(mux_.VideoFrames().Entries().front().time, s.b);
        break;
      case Op::kVideoTail:
        ASSERT_FALSE(mux_.VideoFrames().Entries().empty());
        EXPECT_EQ(mux_.VideoFrames().Entries().back().time, s.b);
        break;
      case Op::kVideoQueued:
        EXPECT_EQ(mux_.VideoFrames().Queued(), s.a);
        break;
      case Op::kAudioQueued:
        EXPECT_EQ(mux_.AudioFrames().Queued(), s.a);
        break;
      case Op::kAudioList:
        EXPECT_EQ(static_cast<std::int64_t>(mux_.AudioFrames().Entries().size()), s.a);
        EXPECT_EQ(mux_.AudioFrames().HeadTime(), s.b);
        break;
      case Op::kVideoScr:
        EXPECT_EQ(clock.videoPosition - clock.videoScrOffset, s.b);
        break;
      case Op::kAudioScr:
        EXPECT_EQ(clock.audioPosition - clock.audioScrOffset, s.b);
        break;
      case Op::kVideoDts:
        EXPECT_EQ(clock.videoPosition / 300, s.b);
        break;
      case Op::kAudioPts:
        EXPECT_EQ(clock.audioPosition / 300, s.b);
        break;
      case Op::kStep: {
        const MceSyncStep& step = mux_.LastSyncStep();
        EXPECT_EQ(static_cast<std::int64_t>(step.kind), s.a);
        EXPECT_EQ(step.correction, s.b);
        EXPECT_EQ(step.samples, s.c);
        break;
      }
      case Op::kTargets:
        EXPECT_EQ(clock.videoTarget, s.a);
        EXPECT_EQ(clock.audioTarget, s.b);
        break;
    }
  }

  psmux_test::TestOutput output_;
  CMceMultiplexer mux_;
};

TEST_P(ClockEdgeCaseTest, Answers) {
  const EdgeCase& c = GetParam();
  output_.Attach(&mux_);
  if (c.defaultInfo) Run({Info(V, 2500, 6000000), Info(A, 48000, 192000)});
  Run(c.setup);
  Run(c.steps);
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, ClockEdgeCaseTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

}  // namespace
