// The allocations written as their procedures read. Layer II: every step
// rescans all open (subband, channel) pairs for the smallest mask-to-noise
// ratio (the engine keeps the smallest in a tournament instead). Layer I, two
// channels: a list of 64 records that never shrinks, every record able to
// reach its front. The tests hold the engine
// to the same codes and the same bits left.
#pragma once

#include <cstdint>

#include "filters/audio_encoder/audio_tables.h"
#include "filters/audio_encoder/encoder.h"

namespace audio_encoder::test {

// adb: the frame's bits in, the bits left out. Returns the count of pairs left
// with a negative mask-to-noise ratio.
inline int ReferenceAllocationLayerII(const AllocEntry (*table)[16], const double (*smr)[32],
                                      const uint32_t (*scfsi)[32], uint32_t (*bitAlloc)[32], int* adb,
                                      const FrameParams& p) {
  static const int kScaleFactorsPerScfsi[4] = {3, 2, 1, 2};
  int allocationBits = 0;
  for (int sb = 0; sb < p.sblimit; ++sb)
    allocationBits += table[sb][0].bits * (sb < p.jsbound ? p.channels : 1);
  const int ad = *adb - (allocationBits + 32);
  double mnr[2][32];
  uint8_t state[2][32] = {};
  for (int ch = 0; ch < p.channels; ++ch)
    for (int sb = 0; sb < 32; ++sb) {
      mnr[ch][sb] = -smr[ch][sb];
      bitAlloc[ch][sb] = 0;
    }
  int sampleBits = 0, scaleBits = 0, selectBits = 0;
  for (;;) {
    double best = 999999.0;
    int minCh = -1, minSb = -1;
    for (int sb = 0; sb < p.sblimit; ++sb)
      for (int ch = 0; ch < p.channels; ++ch)
        if (state[ch][sb] != 2 && mnr[ch][sb] < best) {
          best = mnr[ch][sb];
          minCh = ch;
          minSb = sb;
        }
    if (minCh < 0) break;
    const int ch = minCh, sb = minSb, other = 1 - ch;
    const bool joint = sb >= p.jsbound && p.channels == 2;
    const uint32_t code = bitAlloc[ch][sb];
    const AllocEntry& next = table[sb][code + 1];
    int increment = 12 * next.group * next.bits;
    int sel = 0, scale = 0;
    if (state[ch][sb] == 1) {
      increment -= 12 * table[sb][code].group * table[sb][code].bits;
    } else {
      sel = 2;
      scale = 6 * kScaleFactorsPerScfsi[scfsi[ch][sb] & 3];
      if (joint) {
        sel += 2;
        scale += 6 * kScaleFactorsPerScfsi[scfsi[other][sb] & 3];
      }
    }
    const int maxCode = (1 << table[sb][0].bits) - 1;
    if (ad >= sampleBits + scaleBits + selectBits + sel + scale + increment) {
      bitAlloc[ch][sb] = code + 1;
      sampleBits += increment;
      scaleBits += scale;
      selectBits += sel;
      state[ch][sb] = 1;
      mnr[ch][sb] = kSnrLayerII[table[sb][code + 1].quant + 1] - smr[ch][sb];
      if (static_cast<int>(code + 1) >= maxCode) state[ch][sb] = 2;
    } else {
      state[ch][sb] = 2;
    }
    if (joint) {
      bitAlloc[other][sb] = bitAlloc[ch][sb];
      state[other][sb] = state[ch][sb];
      if (bitAlloc[other][sb] > 0)
        mnr[other][sb] = kSnrLayerII[table[sb][bitAlloc[other][sb]].quant + 1] - smr[other][sb];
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

// Layer I with two channels (plain or joint stereo). adb: the frame's bits in,
// the bits left out.
inline void ReferenceAllocationLayerI(const double (*smr)[32], uint32_t (*bitAlloc)[32], int* adb,
                                      const FrameParams& p) {
  struct Record {
    int32_t key, channel, subband;
  };
  struct Sorter {
    Record* r;
    void Sort(int left, int right) {
      const Record pivot = r[left];
      int i = left, j = right + 1;
      do {
        ++i;
        while (i < right && r[i].key < pivot.key) ++i;
        --j;
        while (pivot.key < r[j].key) --j;
        if (i < j) {
          const Record t = r[i];
          r[i] = r[j];
          r[j] = t;
        }
      } while (i < j);
      r[left] = r[j];
      r[j] = pivot;
      if (left < j - 1) Sort(left, j - 1);
      if (j + 1 < right) Sort(j + 1, right);
    }
  };
  const double* snr = GetLayerITables().Snr;
  const int ad = *adb - (4 * (p.jsbound * 2 + (32 - p.jsbound)) + 32);
  Record list[64];
  uint8_t state[2][32] = {};
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < 2; ++ch) {
      bitAlloc[ch][sb] = 0;
      list[ch * 32 + sb] = {static_cast<int32_t>((0 - smr[ch][sb]) * 100), ch, sb};
    }
  Sorter{list}.Sort(0, 63);
  int spentSamples = 0, spentScale = 0, removals = 0;
  while (state[list[0].channel][list[0].subband] != 2) {
    const int c = list[0].channel, s = list[0].subband;
    int sampleCost = state[c][s] == 0 ? 24 : 12;
    int scaleCost = state[c][s] == 0 ? 6 : 0;
    if (s >= p.jsbound) scaleCost *= 2;
    if (ad < spentSamples + spentScale + sampleCost + scaleCost) {
      state[c][s] = 2;
    } else {
      spentSamples += sampleCost;
      spentScale += scaleCost;
      bitAlloc[c][s] += 1;
      state[c][s] = 1;
      if (bitAlloc[c][s] == 14) {
        state[c][s] = 2;
        ++removals;
        for (int k = 1; k <= 63 - removals; ++k) list[k - 1] = list[k];
      } else {
        Record updated = list[0];
        updated.key = static_cast<int32_t>((snr[bitAlloc[c][s]] - smr[c][s]) * 100);
        int lo = 1, hi = 63, mid = 1;
        while (lo <= hi) {
          mid = (lo + hi) / 2;
          if (updated.key == list[mid].key) break;
          if (updated.key < list[mid].key)
            hi = mid - 1;
          else
            lo = mid + 1;
        }
        // Records 1 .. p - 1 move forward and the updated one goes to p - 1;
        // a key above the one at place 63 goes to 63 itself, records 1 .. 63
        // moving forward.
        const int place = lo == 64 ? 63 : mid - 1;
        for (int k = 1; k <= place; ++k) list[k - 1] = list[k];
        list[place] = updated;
      }
    }
    if (s >= p.jsbound) {
      bitAlloc[1 - c][s] = bitAlloc[c][s];
      state[1 - c][s] = state[c][s];
    }
  }
  *adb = ad - (spentSamples + spentScale);
}

}  // namespace audio_encoder::test
