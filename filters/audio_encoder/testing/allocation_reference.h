// The Layer II allocation written as its procedure reads: every step rescans
// all open (subband, channel) pairs for the smallest mask-to-noise ratio. The
// engine keeps the smallest in a tournament instead; the tests hold the two to
// the same codes and the same bits left.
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

}  // namespace audio_encoder::test
