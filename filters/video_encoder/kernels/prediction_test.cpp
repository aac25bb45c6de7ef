// Prediction kernels: every set against its model, bytes outside the block
// untouched, no read outside the needed reference samples.
#include <gtest/gtest.h>

#include <algorithm>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "filters/video_encoder/kernels/testing/kernel_models.h"
#include "filters/video_encoder/kernels/testing/kernel_test_support.h"

namespace {

// Row pitch of every test picture. Field blocks pass twice this value as their stride, so they
// step over every other row.
constexpr int kStride = 64;

// One kernel set: the name and CPU flags it needs, its table of 16 predict kernels indexed by
// entry, and the function that gives the diagonal rule its model must use for an entry.
struct PredictSet {
  FormRequirement need;
  const PredictFn* table;
  MDiagonalRule (*rule)(int entry);
};

// The C set comes first and is built on every target. x86 builds append three more, and each test
// skips any set whose flags HostRuns rejects.
std::vector<PredictSet> PredictSets() {
  std::vector<PredictSet> sets = {{{"C", 0}, kPredict_C, PredictRuleC}};
#if TVB_ARCH_X86
  sets.push_back({{"SSE set", CpuFlagMmxExt | CpuFlagSse}, kPredict_Sse, PredictRuleMmxExt});
  sets.push_back({{"3DNow! set", CpuFlagMmxExt}, kPredict_3DNow, PredictRuleMmxExt});
  sets.push_back({{"SSE2 set", CpuFlagSse2}, kPredict_Sse2, PredictRuleSse2});
#endif
  return sets;
}

// Entries carrying the PredictWidth8 bit cover 8 columns; all others cover 16.
int Width(int entry) {
  return (entry & PredictWidth8) ? 8 : 16;
}

// Random entry, rows (16, 8 or 4; field blocks at doubled stride), reference
// position at every alignment, 16-wide destinations aligned; the whole
// destination picture must equal the model's, so nothing outside the block
// may change.
TEST(PredictionTest, EverySetEqualsItsModelOnRandomBlocks) {
  TVB_SEEDED_RNG(rng, 118);
  // Sizes leave room for the farthest start. A frame block at reference row 3, column 39 reads
  // rows up to 3 + 16 = 19 and columns up to 39 + 16 = 55. Field blocks at stride 128 also reach
  // row 3 + 2 * 8 = 19.
  TestPicture reference(kStride, 22), destination(kStride, 20), expected(kStride, 20);
  const auto sets = PredictSets();
  for (int block = 0; block < kRandomBlocks; ++block) {
    FillSamples(rng, reference.data(), reference.size());
    FillSamples(rng, destination.data(), destination.size());
    const int entry = static_cast<int>(rng() % 16);
    const bool field = rng() % 4 == 0;
    const int stride = field ? 2 * kStride : kStride;
    const int rows = (field ? 8 : 16) >> (rng() % 2);
    const uint8_t* ref = reference.at(static_cast<int>(rng() % 4), static_cast<int>(rng() % 40));
    // 16-wide destinations start at column 0, 16 or 32, so they stay aligned. 8-wide ones may
    // start at any column up to 47 and still end inside the 64-byte row.
    const int column = Width(entry) == 16 ? 16 * static_cast<int>(rng() % 3) : static_cast<int>(rng() % 48);
    const int row = static_cast<int>(rng() % 4);
    for (const PredictSet& set : sets) {
      if (!HostRuns(set.need.flags)) continue;
      // Both pictures restart from the same destination bytes for every set. This matters for
      // entries with bit 8, which average into what is already there.
      TestPicture actual = destination;
      std::copy(destination.data(), destination.data() + destination.size(), expected.data());
      // The model uses this set's own diagonal rule, so each SIMD set is checked against its own
      // rounding rather than the C set's.
      PredictModel(entry, set.rule(entry), rows, expected.at(row, column), ref, stride);
      set.table[entry](rows, actual.at(row, column), ref, stride);
      ASSERT_TRUE(std::equal(actual.data(), actual.data() + actual.size(), expected.data()))
          << set.need.name << " entry " << entry << " rows " << rows << " stride " << stride << " block "
          << block;
    }
  }
  ClearMmxState();
}

// hp 0 to 2 are exact in every set: equal to the C set byte for byte.
TEST(PredictionTest, FullAndSingleHalfPelMatchC) {
  TVB_SEEDED_RNG(rng, 4);
  TestPicture reference(kStride, 20), base(kStride, 20);
  for (const PredictSet& set : PredictSets()) {
    if (!HostRuns(set.need.flags)) continue;
    for (int entry = 0; entry < 16; ++entry) {
      // Entries with both low bits set are the diagonal case, where the sets follow different
      // rules, so they are left out.
      if ((entry & 3) == 3) continue;
      FillSamples(rng, reference.data(), reference.size());
      FillSamples(rng, base.data(), base.size());
      TestPicture c = base, form = base;
      // The destination at column 16 is aligned; the reference at row 1, column 3 is not.
      kPredict_C[entry](16, c.at(0, 16), reference.at(1, 3), kStride);
      set.table[entry](16, form.at(0, 16), reference.at(1, 3), kStride);
      EXPECT_TRUE(std::equal(c.data(), c.data() + c.size(), form.data()))
          << set.need.name << " entry " << entry;
    }
  }
  ClearMmxState();
}

// Diagonal corners in row 0 and the mean's rounding at the ends of the range.
TEST(PredictionTest, DiagonalAndMeanCorners) {
  // Row 0 repeats the pair above0, above1 and row 1 repeats below0, below1, so sample (0, 0) of a
  // diagonal sees exactly these four values. For 0, 2, 2, 2, Mpeg2 gives (0+2+2+2+2) >> 2 = 2,
  // while OddRow on row 0 gives Avg(1, DecSat(2)) = 1.
  struct Case {
    uint8_t above0, above1, below0, below1;
    int mpeg2, oddRow, rightColumn;
  } cases[] = {
      {0, 0, 1, 1, 1, 0, 1},
      {0, 2, 2, 2, 2, 1, 1},
      {0, 1, 0, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    TestPicture reference(kStride, 4);
    for (int j = 0; j < 24; j += 2) {
      *reference.at(0, j) = c.above0;
      *reference.at(0, j + 1) = c.above1;
      *reference.at(1, j) = c.below0;
      *reference.at(1, j + 1) = c.below1;
    }
    EXPECT_EQ(HalfPelSampleModel(reference.data(), kStride, 0, 0, 3, MDiagonalRule::Mpeg2), c.mpeg2);
    EXPECT_EQ(HalfPelSampleModel(reference.data(), kStride, 0, 0, 3, MDiagonalRule::OddRow), c.oddRow);
    EXPECT_EQ(HalfPelSampleModel(reference.data(), kStride, 0, 0, 3, MDiagonalRule::RightColumn),
              c.rightColumn);
    for (const PredictSet& set : PredictSets()) {
      if (!HostRuns(set.need.flags)) continue;
      // Entries 3 and 7 are the non-averaging diagonal entries, 16 and 8 wide. Predicting 2 rows
      // reads reference rows 0 to 2.
      for (int entry : {3, 7}) {
        TestPicture destination(kStride, 4);
        set.table[entry](2, destination.data(), reference.data(), kStride);
        const MDiagonalRule rule = set.rule(entry);
        const int expected = rule == MDiagonalRule::Mpeg2    ? c.mpeg2
                             : rule == MDiagonalRule::OddRow ? c.oddRow
                                                             : c.rightColumn;
        EXPECT_EQ(*destination.at(0, 0), expected) << set.need.name << " entry " << entry;
      }
    }
  }

  TestPicture reference(kStride, 20);
  for (const PredictSet& set : PredictSets()) {
    if (!HostRuns(set.need.flags)) continue;
    // When every reference byte is p, each hp predicts p for these two values, so every averaging
    // entry must give Avg(d, p). (255+255+1) >> 1 = 255 shows no carry past 8 bits, and (0+1+1) >>
    // 1 = 1 shows rounding up.
    for (auto [d, p, mean] : {std::tuple{255, 255, 255}, std::tuple{0, 1, 1}}) {
      TestPicture destination(kStride, 20);
      std::fill(destination.data(), destination.data() + destination.size(), static_cast<uint8_t>(d));
      std::fill(reference.data(), reference.data() + reference.size(), static_cast<uint8_t>(p));
      for (int entry = 8; entry < 16; ++entry) {
        set.table[entry](16, destination.data(), reference.data(), kStride);
        EXPECT_EQ(*destination.at(5, 7), mean) << set.need.name << " entry " << entry;
        // Refills so the next entry averages against d again, not against this entry's output.
        std::fill(destination.data(), destination.data() + destination.size(), static_cast<uint8_t>(d));
      }
    }
  }
  ClearMmxState();
}

#if defined(__linux__)
// Reference blocks placed against inaccessible pages on both sides: a kernel
// that reads an 8-byte unit (or any byte) without a needed sample faults.
class GuardedReference {
 public:
  // Maps three pages, makes the outer two inaccessible, and fills the middle one with 90. first()
  // and end() bound that page, so any read before first() or at or past end() touches a protected
  // page and faults.
  GuardedReference() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<uint8_t*>(
        mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) base_ = nullptr;
    if (base_) {
      mprotect(base_, page_, PROT_NONE);
      mprotect(base_ + 2 * page_, page_, PROT_NONE);
      std::fill(base_ + page_, base_ + 2 * page_, uint8_t{90});
    }
  }
  ~GuardedReference() {
    if (base_) munmap(base_, 3 * page_);
  }
  bool ok() const { return base_ != nullptr; }
  const uint8_t* first() const { return base_ + page_; }
  const uint8_t* end() const { return base_ + 2 * page_; }

 private:
  size_t page_ = 0;
  uint8_t* base_ = nullptr;
};

TEST(PredictionTest, ReadsOnlyTheNeededReferenceSamples) {
  GuardedReference guard;
  ASSERT_TRUE(guard.ok());
  const int rows = 16;
  for (const PredictSet& set : PredictSets()) {
    if (!HostRuns(set.need.flags)) continue;
    for (int entry = 0; entry < 16; ++entry) {
      const int hp = entry & 3;
      // Span runs from the first needed byte to one past the last, with one extra row when hp bit
      // 1 is set and one extra column when bit 0 is set. Entry 3 at 16 wide gives (15 + 1) * 64 +
      // 16 + 1 = 1041 bytes.
      const int span = (rows - 1 + (hp >> 1)) * kStride + Width(entry) + (hp & 1);
      TestPicture destination(kStride, rows);
      // Needed samples starting on the first accessible byte...
      set.table[entry](rows, destination.data(), guard.first(), kStride);
      // ...and ending on the last one, at every alignment.
      for (int shift = 0; shift < 8; ++shift)
        set.table[entry](rows, destination.data(), guard.end() - span - shift, kStride);
    }
    // The SAD kernels get the same check, always 16 wide. On x86 an unsupported set falls back to
    // the C table.
    for (int hp = 0; hp < 4; ++hp) {
      const int span = (rows - 1 + (hp >> 1)) * kStride + 16 + (hp & 1);
      alignas(16) uint8_t current[rows * kStride] = {};
      for (const Sad16Fn* sad : {
             kSad16_C,
#if TVB_ARCH_X86
                 HostRuns(CpuFlagMmxExt) ? kSad16_MmxExt : kSad16_C,
                 HostRuns(CpuFlagSse2) ? kSad16_Sse2 : kSad16_C
#endif
           }) {
        sad[hp](guard.first(), current, kStride, rows);
        sad[hp](guard.end() - span, current, kStride, rows);
      }
    }
  }
  // Reaching this point without a fault is the pass condition.
  SUCCEED();
  ClearMmxState();
}
#endif

}  // namespace
