// Bit allocation for Layers I and II: the joint-stereo bound search, the Layer II
// iterative allocation of ISO/IEC 11172-3 Annex C, and the Layer I greedy pass
// over a sorted list of channel-subband records.
#include <bit>
#include <cmath>

#include "filters/audio_encoder/encoder.h"

namespace audio_encoder {
namespace {

constexpr int kHeaderBits = 32;
constexpr int kCrcBits = 0;  // no frame carries a CRC
const int kScaleFactorsPerScfsi[4] = {3, 2, 1, 2};

// Bits of the allocation fields: one per channel below the joint-stereo bound,
// one shared field from the bound on.
int AllocationBitsLayerI(const FrameParams& p) {
  return 4 * (p.jsbound * p.channels + (32 - p.jsbound));
}

int AllocationBitsLayerII(const AllocEntry (*table)[16], const FrameParams& p) {
  int bits = 0;
  for (int sb = 0; sb < p.sblimit; ++sb) bits += table[sb][0].bits * (sb < p.jsbound ? p.channels : 1);
  return bits;
}

// Marks a pair that takes no further step (and a ratio the scan, which starts
// from 999999, would never pick).
constexpr double kClosed = HUGE_VAL;
constexpr double kScanStart = 999999.0;

// A tournament over the 64 (subband, channel) pairs in scan order (leaf
// 2 x subband + channel): every inner node holds the smaller of its two
// children, the left one on a tie, so the root is the first strict minimum
// of a scan in that order. The ratios are held as integers that order as the
// doubles do, so that a match is one integer comparison.
class MnrTournament {
 public:
  void Init(int sb, int ch, double mnr) { Place(64 + 2 * sb + ch, mnr); }
  void Build() {
    for (int n = 63; n > 0; --n) {
      const int from = key_[2 * n + 1] < key_[2 * n] ? 2 * n + 1 : 2 * n;
      key_[n] = key_[from];
      leaf_[n] = leaf_[from];
    }
  }
  // Replays the matches on the leaf's way to the root. The winner so far stays
  // in registers and no sibling's load waits on the match before it.
  void Update(int sb, int ch, double mnr) {
    int n = 64 + 2 * sb + ch;
    Place(n, mnr);
    uint64_t key = key_[n];
    uint32_t leaf = leaf_[n];
    for (; n > 1; n >>= 1) {
      const uint64_t otherKey = key_[n ^ 1];
      const uint32_t otherLeaf = leaf_[n ^ 1];
      // The left one of the two wins a tie: a left sibling (n odd) takes
      // over on <=, a right one on <.
      // The select is done with masks: as a branch it would be a coin toss.
      const uint64_t take = 0 - static_cast<uint64_t>(otherKey < key + static_cast<uint64_t>(n & 1));
      key = (otherKey & take) | (key & ~take);
      leaf = (otherLeaf & static_cast<uint32_t>(take)) | (leaf & ~static_cast<uint32_t>(take));
      key_[n >> 1] = key;
      leaf_[n >> 1] = static_cast<uint8_t>(leaf);
    }
  }
  bool Smallest(int* sb, int* ch) const {
    if (!(key_[1] < Order(kScanStart))) return false;
    *sb = leaf_[1] >> 1;
    *ch = leaf_[1] & 1;
    return true;
  }

 private:
  // Order-keeping integer image of a double: negative values reversed below
  // the positive ones; -0 joins +0, as they compare equal.
  static uint64_t Order(double x) {
    const uint64_t bits = std::bit_cast<uint64_t>(x + 0.0);
    return bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
  }
  void Place(int n, double mnr) {
    key_[n] = Order(mnr < kScanStart ? mnr : kClosed);  // a NaN is never picked either
    leaf_[n] = static_cast<uint8_t>(n - 64);
  }
  uint64_t key_[128];
  uint8_t leaf_[128];
};

}  // namespace

int CEncoder::JointStereoBound(int layer, int modeExtension) {
  (void)layer;  // the same bounds serve both layers
  return kJointStereoBound[modeExtension & 3];
}

int CEncoder::BitsForNoNoiseLayerI(const double (*smr)[32], const FrameParams& p) {
  const double* snr = GetLayerITables().Snr;
  int need = kHeaderBits + AllocationBitsLayerI(p);
  for (int sb = 0; sb < 32; ++sb) {
    const bool joint = sb >= p.jsbound;
    for (int ch = 0; ch < (joint ? 1 : p.channels); ++ch) {
      int k = 0;
      while (k < 14 && snr[k] - smr[ch][sb] < 0.0) ++k;
      if (joint && p.channels == 2)
        while (k < 14 && snr[k] - smr[1][sb] < 0.0) ++k;
      if (k > 0) need += (k + 1) * 12 + 6 * (joint ? p.channels : 1);
    }
  }
  return need;
}

int CEncoder::BitsForNoNoiseLayerII(const double (*smr)[32], const uint32_t (*scfsi)[32],
                                    const FrameParams& p) {
  int need = kHeaderBits + kCrcBits + AllocationBitsLayerII(allocTable_, p);
  for (int sb = 0; sb < p.sblimit; ++sb) {
    const bool joint = sb >= p.jsbound;
    const int maxAlloc = (1 << allocTable_[sb][0].bits) - 1;
    for (int ch = 0; ch < (joint ? 1 : p.channels); ++ch) {
      auto snrOf = [&](int ba) { return kSnrLayerII[allocTable_[sb][ba].quant + (ba > 0 ? 1 : 0)]; };
      int ba = 0;
      while (ba < maxAlloc - 1 && snrOf(ba) - smr[ch][sb] < 0.0) ++ba;
      if (joint && p.channels == 2)
        while (ba < maxAlloc - 1 && snrOf(ba) - smr[1][sb] < 0.0) ++ba;
      if (ba > 0) {
        const AllocEntry& e = allocTable_[sb][ba];
        need += 12 * e.group * e.bits + 2 + 6 * kScaleFactorsPerScfsi[scfsi[ch][sb] & 3];
        if (joint && p.channels == 2) need += 2 + 6 * kScaleFactorsPerScfsi[scfsi[1][sb] & 3];
      }
    }
  }
  return need;
}

int CEncoder::BitAllocationLayerII(const double (*smr)[32], const uint32_t (*scfsi)[32],
                                   uint32_t (*bitAlloc)[32], int* adb, const FrameParams& p) {
  const int ad = *adb - (AllocationBitsLayerII(allocTable_, p) + kCrcBits + kHeaderBits);

  double mnr[2][32];
  uint8_t state[2][32] = {};
  for (int ch = 0; ch < p.channels; ++ch)
    for (int sb = 0; sb < 32; ++sb) {
      mnr[ch][sb] = -smr[ch][sb];
      bitAlloc[ch][sb] = 0;
    }
  // The open (channel, subband) with the smallest ratio, the first in scan
  // order (subband by subband, channel 0 first) among equals, is kept in a
  // tournament over the 64 pairs, so a step costs six comparisons instead of
  // a scan of every pair.
  MnrTournament open;
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < 2; ++ch)
      open.Init(sb, ch, sb < p.sblimit && ch < p.channels ? mnr[ch][sb] : kClosed);
  open.Build();
  int sampleBits = 0, scaleBits = 0, selectBits = 0;
  for (;;) {
    int minCh, minSb;
    if (!open.Smallest(&minSb, &minCh)) break;

    const int ch = minCh, sb = minSb, other = 1 - ch;
    const bool joint = sb >= p.jsbound && p.channels == 2;
    const uint32_t code = bitAlloc[ch][sb];
    const AllocEntry& next = allocTable_[sb][code + 1];
    int increment = 12 * next.group * next.bits;
    int sel = 0, scale = 0;
    if (state[ch][sb] == 1) {
      const AllocEntry& cur = allocTable_[sb][code];
      increment -= 12 * cur.group * cur.bits;
    } else {
      sel = 2;
      scale = 6 * kScaleFactorsPerScfsi[scfsi[ch][sb] & 3];
      if (joint) {
        sel += 2;
        scale += 6 * kScaleFactorsPerScfsi[scfsi[other][sb] & 3];
      }
    }
    const int maxCode = (1 << allocTable_[sb][0].bits) - 1;
    if (ad >= sampleBits + scaleBits + selectBits + sel + scale + increment) {
      bitAlloc[ch][sb] = code + 1;
      sampleBits += increment;
      scaleBits += scale;
      selectBits += sel;
      state[ch][sb] = 1;
      mnr[ch][sb] = kSnrLayerII[allocTable_[sb][code + 1].quant + 1] - smr[ch][sb];
      if (static_cast<int>(code + 1) >= maxCode) state[ch][sb] = 2;
    } else {
      state[ch][sb] = 2;
    }
    open.Update(sb, ch, state[ch][sb] == 2 ? kClosed : mnr[ch][sb]);
    if (joint) {
      bitAlloc[other][sb] = bitAlloc[ch][sb];
      state[other][sb] = state[ch][sb];
      if (bitAlloc[other][sb] > 0)
        mnr[other][sb] = kSnrLayerII[allocTable_[sb][bitAlloc[other][sb]].quant + 1] - smr[other][sb];
      open.Update(sb, other, state[other][sb] == 2 ? kClosed : mnr[other][sb]);
    }
  }
  for (int ch = 0; ch < p.channels; ++ch)
    for (int sb = p.sblimit; sb < 32; ++sb) bitAlloc[ch][sb] = 0;
  *adb = ad - (sampleBits + scaleBits + selectBits);

  int noisy = 0;
  for (int ch = 0; ch < p.channels; ++ch)
    for (int sb = 0; sb < p.sblimit; ++sb)
      if (mnr[ch][sb] < 0.0) ++noisy;
  return noisy;
}

void CEncoder::QuickSortRecords(SortRecord* r, int left, int right) {
  const SortRecord pivot = r[left];
  int i = left, j = right + 1;
  for (;;) {
    do {
      ++i;
    } while (i < right && r[i].key < pivot.key);
    do {
      --j;
    } while (pivot.key < r[j].key);
    if (i < j) {
      const SortRecord t = r[i];
      r[i] = r[j];
      r[j] = t;
    }
    if (i >= j) break;
  }
  r[left] = r[j];
  r[j] = pivot;
  if (left < j - 1) QuickSortRecords(r, left, j - 1);
  if (j + 1 < right) QuickSortRecords(r, j + 1, right);
}

int CEncoder::BitAllocationLayerI(const double (*smr)[32], uint32_t (*bitAlloc)[32], int* adb,
                                  const FrameParams& p) {
  const double* snr = GetLayerITables().Snr;
  const int ad = *adb - (AllocationBitsLayerI(p) + kCrcBits + kHeaderBits);
  uint8_t state[2][32] = {};
  // One record per channel and subband that the frame carries: a single-channel
  // frame sorts 32 records, never records of a channel it does not have.
  SortRecord records[64];
  const int count = 32 * p.channels;
  for (int ch = 0; ch < p.channels; ++ch)
    for (int sb = 0; sb < 32; ++sb) {
      bitAlloc[ch][sb] = 0;
      records[ch * 32 + sb] = {static_cast<int32_t>((0.0 - smr[ch][sb]) * 100.0), ch, sb};
    }
  QuickSortRecords(records, 0, count - 1);

  // The list keeps its length: a finished record is dropped from the front by
  // moving up all but the last `removed` places, which keep what they held, and
  // a re-inserted record is placed by a search over the whole list. A key above
  // the last place's goes behind it, to the last place: placed in front of it,
  // as every other key is placed in front of where its search ends, it would
  // leave the record there last for good, and its subband would never be coded.
  int sampleBits = 0, scaleBits = 0, removed = 0;
  while (state[records[0].channel][records[0].subband] != 2) {
    const int ch = records[0].channel, sb = records[0].subband;
    const bool joint = sb >= p.jsbound;
    int sampleCost = 12, scaleCost = 0;
    if (state[ch][sb] == 0) {
      sampleCost = 24;
      scaleCost = 6;
    }
    if (joint) scaleCost *= p.channels;
    if (ad < sampleBits + scaleBits + sampleCost + scaleCost) {
      state[ch][sb] = 2;
    } else {
      sampleBits += sampleCost;
      scaleBits += scaleCost;
      ++bitAlloc[ch][sb];
      state[ch][sb] = 1;
      if (bitAlloc[ch][sb] >= 14) {
        state[ch][sb] = 2;
        ++removed;
        for (int k = 1; k <= count - 1 - removed; ++k) records[k - 1] = records[k];
      } else {
        SortRecord updated = records[0];
        updated.key = static_cast<int32_t>((snr[bitAlloc[ch][sb]] - smr[ch][sb]) * 100.0);
        int lo = 1, hi = count - 1, pos = 1;
        while (lo <= hi) {
          const int mid = (lo + hi) / 2;
          pos = mid;
          if (updated.key == records[mid].key) break;
          if (updated.key < records[mid].key)
            hi = mid - 1;
          else
            lo = mid + 1;
        }
        const int place = lo == count ? count - 1 : pos - 1;
        for (int k = 1; k <= place; ++k) records[k - 1] = records[k];
        records[place] = updated;
      }
    }
    if (joint && p.channels == 2) {
      bitAlloc[1 - ch][sb] = bitAlloc[ch][sb];
      state[1 - ch][sb] = state[ch][sb];
    }
  }
  *adb = ad - (sampleBits + scaleBits);

  int noisy = 0;
  for (int ch = 0; ch < p.channels; ++ch)
    for (int sb = 0; sb < 32; ++sb)
      if (snr[bitAlloc[ch][sb]] - smr[ch][sb] < 0.0) ++noisy;
  return noisy;
}

void CEncoder::MainBitAllocationLayerI(const double (*smr)[32], uint32_t (*bitAlloc)[32], int* adb,
                                       FrameParams* p) {
  if (p->actual_mode == kModeJointStereo) {
    p->header->mode = kModeStereo;
    p->header->mode_extension = 0;
    p->jsbound = p->sblimit;
    if (BitsForNoNoiseLayerI(smr, *p) > *adb) {
      p->header->mode = kModeJointStereo;
      int ext = 3;
      for (; ext >= 0; --ext) {
        p->jsbound = JointStereoBound(1, ext);
        if (BitsForNoNoiseLayerI(smr, *p) <= *adb || ext == 0) break;
      }
      p->header->mode_extension = ext;
    }
  }
  BitAllocationLayerI(smr, bitAlloc, adb, *p);
}

void CEncoder::MainBitAllocationLayerII(const double (*smr)[32], const uint32_t (*scfsi)[32],
                                        uint32_t (*bitAlloc)[32], int* adb, FrameParams* p) {
  if (p->actual_mode == kModeJointStereo) {
    p->header->mode = kModeStereo;
    p->header->mode_extension = 0;
    p->jsbound = p->sblimit;
    if (BitsForNoNoiseLayerII(smr, scfsi, *p) > *adb) {
      p->header->mode = kModeJointStereo;
      int ext = 3;
      for (; ext >= 0; --ext) {
        p->jsbound = JointStereoBound(2, ext);
        if (BitsForNoNoiseLayerII(smr, scfsi, *p) <= *adb || ext == 0) break;
      }
      p->header->mode_extension = ext;
    }
  }
  BitAllocationLayerII(smr, scfsi, bitAlloc, adb, *p);
}

}  // namespace audio_encoder
