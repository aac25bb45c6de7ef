// The coding side of the pipeline driven step by step as the filter's worker
// drives it, with flushes and restarts in between: what reaches the coded
// bytes and the owner through MEncoderNotify.
#include "filters/video_encoder/engine/pipeline_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/generic_stream.h"
#include "filters/video_encoder/engine/sequential_encoder.h"

namespace {

constexpr std::int64_t kPeriod = 333'667;  // 29.97 Hz in 100 ns

struct Delivered {
  std::uint64_t number = 0;
  int type = 0;  // 0: the sequence end
  bool skipped = false;
  int refreshRow = -1;
  std::vector<std::uint8_t> bytes;
  int32_t capacity = 0;
};

class RecordingOwner final : public MEncoderNotify {
 public:
  std::uint8_t* GetOutputBuffer(std::int32_t* capacity) override {
    std::int32_t size = 1 << 20;
    if (!capacities.empty()) {
      size = capacities.front();
      capacities.pop_front();
    }
    // Bytes past the granted size stay as they are unless written beyond it.
    buffer.assign(static_cast<size_t>(size) + kGuard, kFill);
    granted = size;
    *capacity = size;
    return buffer.data();
  }
  MHResult DeliverOutput(MFrame* picture, std::int32_t byteCount) override {
    Delivered d;
    if (picture) {
      d.number = picture->pictureNumber;
      d.type = picture->pictureType;
      d.skipped = picture->skipFlag != 0;
      d.refreshRow = picture->refreshRow;
      if (onPicture) onPicture(*picture);
    }
    EXPECT_GE(byteCount, 0);
    EXPECT_LE(byteCount, granted);
    for (size_t i = static_cast<size_t>(granted); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kFill) << i;
    d.bytes.assign(buffer.begin(), buffer.begin() + byteCount);
    d.capacity = granted;
    delivered.push_back(std::move(d));
    return MS_OK;
  }
  MHResult NotifyError(MHResult error) override {
    errors.push_back(error);
    return MS_OK;
  }

  static constexpr size_t kGuard = 64;
  static constexpr std::uint8_t kFill = 0xA5;
  std::deque<std::int32_t> capacities;  // sizes of the next buffers, then 1 MiB
  std::function<void(const MFrame&)> onPicture;
  std::vector<std::uint8_t> buffer;
  std::int32_t granted = 0;
  std::vector<Delivered> delivered;
  std::vector<MHResult> errors;
};

// A pipeline over a pool of source pictures as small as the filter's (2 x M),
// driven as the worker drives it.
struct Pipeline {
  explicit Pipeline(const std::function<void(MEncoderParameters&)>& set = nullptr) {
    params.horizontal_size = 64;
    params.vertical_size = 64;
    if (set) set(params);
    params.Validate();
    coder = std::make_unique<MPipelineCoder>(&params, &owner, SubmissionKindFor(params));
    pool = std::make_unique<MSourceFrameAllocator>(coder->GetInputPoolSize(), &params);
    EXPECT_EQ(pool->Commit(), MS_OK);
    EXPECT_EQ(coder->StartCoding(), MS_OK);
  }
  ~Pipeline() {
    coder.reset();
    pool.reset();
  }
  // Submits and codes `count` pictures with start times from `next` x kPeriod.
  // `change` (optional) sets what a picture's last use left on it.
  void Submit(int count, const std::function<void(MFrame*)>& change = nullptr) {
    for (int i = 0; i < count; ++i, ++next) {
      MFrame* picture = pool->TryGetFrame();
      ASSERT_NE(picture, nullptr);
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
          picture->planeY[y * 64 + x] = static_cast<uint8_t>((x * (next % 5 + 1) + y * 3) & 0xFF);
      std::memset(picture->planeU, 128, 32 * 32);
      std::memset(picture->planeV, 128, 32 * 32);
      picture->hasTime = 1;
      picture->startTime = next * kPeriod;
      if (change) change(picture);
      coder->PrepareSubmission(picture);
      EXPECT_EQ(coder->CodePicture(picture), MS_OK);
    }
  }
  // A flush as the threaded pipeline serves it.
  void Flush() {
    EXPECT_EQ(coder->DiscardHeld(), MS_OK);
    coder->ResetSubmission();
  }
  const Delivered& Picture(std::uint64_t number) const {
    for (const Delivered& d : owner.delivered)
      if (d.type != 0 && d.number == number) return d;
    ADD_FAILURE() << "picture " << number << " not delivered";
    static const Delivered none;
    return none;
  }
  std::string Order() const {
    std::string s;
    for (const Delivered& d : owner.delivered)
      s +=
          d.type == 0 ? std::string("end ") : std::string(1, "?IPB"[d.type]) + std::to_string(d.number) + " ";
    return s;
  }

  MEncoderParameters params;
  RecordingOwner owner;
  std::unique_ptr<MPipelineCoder> coder;
  std::unique_ptr<MSourceFrameAllocator> pool;
  std::int64_t next = 0;
};

// The PES header at the start of a picture's bytes: PTS and DTS in 90 kHz
// units (-1 when absent).
struct PesTimes {
  std::int64_t pts = -1, dts = -1;
};
std::int64_t PesTime(const std::uint8_t* b) {
  return (static_cast<std::int64_t>((b[0] >> 1) & 7) << 30) | (static_cast<std::int64_t>(b[1]) << 22) |
         (static_cast<std::int64_t>(b[2] >> 1) << 15) | (static_cast<std::int64_t>(b[3]) << 7) | (b[4] >> 1);
}
PesTimes ReadPes(const std::vector<std::uint8_t>& b) {
  PesTimes t;
  if (b.size() < 19 || b[0] != 0 || b[1] != 0 || b[2] != 1 || b[3] != 0xE0) {
    ADD_FAILURE() << "no PES header";
    return t;
  }
  if (b[7] & 0x80) t.pts = PesTime(&b[9]);
  if (b[7] & 0x40) t.dts = PesTime(&b[14]);
  return t;
}
std::int64_t To90kHz(std::int64_t t) {
  return t * 9 / 1000;
}

// The 25-bit time_code of the group header in a picture's bytes (-1 none).
std::int64_t GroupTimeCode(const std::vector<std::uint8_t>& b) {
  for (size_t i = 0; i + 8 <= b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xB8)
      return (std::int64_t{b[i + 4]} << 17) | (std::int64_t{b[i + 5]} << 9) | (std::int64_t{b[i + 6]} << 1) |
             (b[i + 7] >> 7);
  return -1;
}

// A decode time belongs to the stream it was taken in: one left pending by
// a flush or an end of stream, or left on a picture by its last use, never
// reaches a later picture's PES header or group time code.
TEST(PipelineCoder, DecodeTimesLeftOverNeverReachALaterPicture) {
  struct Case {
    const char* name;
    std::function<void(Pipeline&)> run;
    std::uint64_t picture;  // the picture that must carry no decode time
  };
  const Case cases[] = {
      // I0 B1 B2 P3 B4: B4 waits (its time pending) and is flushed away.
      {"flush", [](Pipeline& p) { p.Submit(5), p.Flush(), p.Submit(1); }, 5},
      // B4 alone becomes the last anchor; the next stream starts with I5.
      {"end of stream", [](Pipeline& p) { p.Submit(5), p.coder->DrainHeld(), p.Submit(1); }, 5},
      // Picture 1 (a B picture) comes back from its pool with a decode time.
      {"last use",
       [](Pipeline& p) {
         p.Submit(1);
         p.Submit(1, [](MFrame* picture) { picture->hasDecodeTime = 1, picture->decodeTime = 12345; });
         p.Submit(2);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p([](MEncoderParameters& params) { params.pes_headers = 1; });
    c.run(p);
    const Delivered& d = p.Picture(c.picture);
    const PesTimes t = ReadPes(d.bytes);
    EXPECT_EQ(t.pts, To90kHz(static_cast<std::int64_t>(c.picture) * kPeriod));
    EXPECT_EQ(t.dts, -1);
    if (d.type == kPictureI) {
      EXPECT_EQ(GroupTimeCode(d.bytes),
                TimeCodeFromTime(static_cast<std::int64_t>(c.picture) * kPeriod, p.params.frame_rate_x1001)
                    .Field());
    }
  }
}

// The end of the stream makes the last waiting B picture an anchor coded
// ahead of the B pictures before it: it decodes at the first one's time, as
// every anchor coded ahead of B pictures does, so decode times never go
// back in coding order; an I picture's group starts at that time too.
TEST(PipelineCoder, TheLastBPictureMadeAnAnchorDecodesAtTheFirstMovedOnesTime) {
  struct Case {
    int count;
    const char* order;
    std::uint64_t anchor, firstMoved;
  };
  for (const Case& c : {Case{9, "I0 P3 B1 B2 P6 B4 B5 P8 B7 end ", 8, 7},
                        Case{15, "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P12 B10 B11 I14 B13 end ", 14, 13}}) {
    SCOPED_TRACE(c.count);
    Pipeline p([](MEncoderParameters& params) { params.pes_headers = 1; });
    p.Submit(c.count);
    p.coder->DrainHeld();
    ASSERT_EQ(p.Order(), c.order);
    std::int64_t lastDts = -1;
    for (const Delivered& d : p.owner.delivered) {
      if (d.type == 0) continue;
      const PesTimes t = ReadPes(d.bytes);
      const std::int64_t dts = t.dts >= 0 ? t.dts : t.pts;
      EXPECT_GE(dts, lastDts) << d.number;
      lastDts = dts;
    }
    const Delivered& anchor = p.Picture(c.anchor);
    const std::int64_t firstMoved = static_cast<std::int64_t>(c.firstMoved) * kPeriod;
    EXPECT_EQ(ReadPes(anchor.bytes).dts, To90kHz(firstMoved));
    if (anchor.type == kPictureI) {
      EXPECT_EQ(GroupTimeCode(anchor.bytes), TimeCodeFromTime(firstMoved, p.params.frame_rate_x1001).Field());
    }
  }
}

// A picture too large for the buffer it was given is reported, and what
// fits is delivered (nothing is written past the buffer); the next picture
// is coded as usual.
TEST(PipelineCoder, APictureTooLargeForItsBufferIsReportedAndWhatFitsIsDelivered) {
  Pipeline p([](MEncoderParameters& params) { params.N = 1, params.M = 1; });
  p.owner.capacities = {300};
  p.Submit(2);
  ASSERT_EQ(p.Order(), "I0 I1 ");
  ASSERT_EQ(p.owner.errors, std::vector<MHResult>{ME_FAIL});
  EXPECT_EQ(p.owner.delivered[0].bytes.size(), 300u);
  EXPECT_GT(p.owner.delivered[1].bytes.size(), 300u);
  EXPECT_EQ(p.params.coded_picture_count, 2u);
}

// A skip flag the rate control left on a picture's last use does not make
// the next use a skipped picture.
TEST(PipelineCoder, ASkipFlagLeftOnAPictureIsCleared) {
  for (const int n : {15, 30}) {  // 30 with M 1: the low-delay pipeline
    SCOPED_TRACE(n);
    Pipeline p([&](MEncoderParameters& params) { params.N = n, params.M = 1; });
    ASSERT_EQ(SubmissionKindFor(p.params), n == 30 ? MSubmissionKind::kLowDelay : MSubmissionKind::kPlain);
    p.Submit(3, [](MFrame* picture) { picture->skipFlag = 1; });
    ASSERT_EQ(p.Order(), "I0 P1 P2 ");
    for (const Delivered& d : p.owner.delivered) EXPECT_FALSE(d.skipped) << d.number;
  }
}

// A restart clears the reduced-rate slots (times start again at 0 and the
// first picture is kept); the low-delay refresh rows go on where they were.
TEST(PipelineCoder, ARestartStartsTheSlotsAfreshAndTheRefreshRowsRunOn) {
  Pipeline reduced(
      [](MEncoderParameters& params) { params.low_frame_rate = 15000, params.N = 6, params.M = 1; });
  reduced.Submit(8);
  reduced.coder->DrainHeld();
  reduced.coder->StopCoding();
  ASSERT_EQ(reduced.coder->StartCoding(), MS_OK);
  reduced.owner.delivered.clear();
  reduced.next = 0;
  reduced.Submit(3);
  ASSERT_EQ(reduced.Order(), "I0 P1 P2 ");
  std::string skips;
  for (const Delivered& d : reduced.owner.delivered) skips += d.skipped ? 's' : 'k';
  EXPECT_EQ(skips, "ksk");

  Pipeline lowDelay([](MEncoderParameters& params) { params.N = 30, params.M = 1; });
  lowDelay.Submit(3);  // I0, then rows 0 and 1
  lowDelay.coder->DrainHeld();
  lowDelay.coder->StopCoding();
  ASSERT_EQ(lowDelay.coder->StartCoding(), MS_OK);
  lowDelay.owner.delivered.clear();
  lowDelay.Submit(3);
  ASSERT_EQ(lowDelay.Order(), "I0 P1 P2 ");
  EXPECT_EQ(lowDelay.owner.delivered[1].refreshRow, 2);
  EXPECT_EQ(lowDelay.owner.delivered[2].refreshRow, 3);
}

// A flush opens the reduced-rate slots again at the next picture's time: a
// source that restarts its times after the flush (a seek) keeps its cadence
// from the first picture on, and one whose times go on keeps the cadence it
// had. (Slots counted before the flush would mark every picture of the first
// until its times reached them.)
TEST(PipelineCoder, AFlushOpensTheReducedRateSlotsAtTheNextPicturesTime) {
  for (const bool timesRestart : {true, false}) {
    SCOPED_TRACE(timesRestart ? "times start again" : "times go on");
    Pipeline reduced(
        [](MEncoderParameters& params) { params.low_frame_rate = 15000, params.N = 6, params.M = 1; });
    reduced.Submit(8);  // slots of 667,333 keep 0, 2, 4, 6
    reduced.Flush();
    reduced.owner.delivered.clear();
    const std::uint32_t markedBefore = reduced.params.skipped_picture_count;
    if (timesRestart) reduced.next = 0;
    reduced.Submit(5);
    ASSERT_EQ(reduced.Order(), "I8 P9 P10 P11 P12 ");
    std::string skips;
    for (const Delivered& d : reduced.owner.delivered) skips += d.skipped ? 's' : 'k';
    EXPECT_EQ(skips, "ksksk");
    EXPECT_EQ(reduced.params.skipped_picture_count - markedBefore, 2u);
  }
}

// With N 2 and M 1 nothing predicts from a P picture, so it gets no
// reconstruction of its own. Whatever reconstruction its record carried
// from its last use (here an I picture's, after a flush turned the roles of
// the two pool pictures round), coding it leaves the reconstruction of the
// I picture it predicts from as that picture was coded.
TEST(PipelineCoder, APictureNothingPredictsFromLeavesItsReferenceAlone) {
  Pipeline p([](MEncoderParameters& params) { params.N = 2, params.M = 1; });
  ASSERT_EQ(p.pool->CreatedCount(), 2);
  std::vector<std::uint8_t> intra;
  int checked = 0;
  p.owner.onPicture = [&](const MFrame& picture) {
    if (picture.pictureType == kPictureI) {
      ASSERT_NE(picture.reconstruction, nullptr);
      intra.assign(picture.reconstruction->planeY, picture.reconstruction->planeY + 64 * 64);
      return;
    }
    EXPECT_EQ(picture.reconstruction, nullptr);
    const MFrame* reference = picture.forwardReference->reconstruction;
    EXPECT_TRUE(std::equal(intra.begin(), intra.end(), reference->planeY)) << picture.pictureNumber;
    ++checked;
  };
  p.Submit(2);
  p.Flush();
  p.Submit(4);
  p.Flush();
  p.Submit(2);
  EXPECT_EQ(p.Order(), "I0 P1 I2 P3 I4 P5 I6 P7 ");
  EXPECT_EQ(checked, 4);
}

}  // namespace
