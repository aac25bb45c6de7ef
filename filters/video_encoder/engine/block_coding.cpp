/*
 * Writes macroblock-layer variable-length codes through MBitWriter: address increments with
 * escapes, motion vector components, the non-linear quantiser scale mapping, and intra and
 * non-intra 8x8 blocks. A block is first reordered by the chosen scan into a 16-byte aligned
 * buffer, and a 64-bit mask of its non-zero positions is built. The mask is then walked from its
 * lowest bit, so each run is the gap between consecutive set bits. Each run/level pair is a signed
 * table code when the table has one, otherwise the escape, whose level field differs between
 * MPEG-2 and MPEG-1.
 */
#include "filters/video_encoder/engine/block_coding.h"

#include <cstdlib>

#if TVB_ARCH_X86_64
#include <emmintrin.h>
#endif

#include "filters/video_encoder/engine/mpeg_tables.h"
#include "filters/video_encoder/engine/vlc_tables.h"

namespace {

inline void Put(MBitWriter& w, VlcCode c) {
  w.PutBits(c.code, c.length);
}

inline int BitCount(unsigned v) {
  // __builtin_clz is undefined for 0, hence the guard; for example 5 gives 3 bits and 0 gives 0.
  return v ? 32 - __builtin_clz(v) : 0;
}

// One run/level pair: the table code with its sign bit (one look-up, one
// write), or the escape.
inline void PutRunLevel(MBitWriter& w, int run, int level, int table, bool mpeg1) {
  const unsigned magnitude = static_cast<unsigned>(level < 0 ? -level : level);
  // The table covers runs below 32 and magnitudes up to 40. A zero length marks a pair with no
  // code, which falls through to the escape.
  if (magnitude <= 40 && run < 32) {
    const vlc::SignedRunLevelCode c = vlc::kSignedRunLevel[table][run][magnitude];
    if (c.length) {
      w.PutBits(c.bits | (level < 0), static_cast<int>(c.length));
      return;
    }
  }
  // The escape code sits above a 6-bit run, 12 bits in one write.
  w.PutBits((vlc::kDctEscape.code << 6) | static_cast<uint32_t>(run), 12);
  if (!mpeg1) {
    // MPEG-2 writes the level as 12-bit two's complement; for example -3 becomes 0xFFD.
    w.PutBits(static_cast<uint32_t>(level) & 0xFFF, 12);
  } else if (magnitude < 128) {
    w.PutBits(static_cast<uint32_t>(level) & 0xFF, 8);
  } else if (level < 0) {
    w.PutBits(0x8000 | (static_cast<uint32_t>(level) & 0xFF), 16);
  } else {
    w.PutBits(static_cast<uint32_t>(level), 16);
  }
}

// The levels in scan order and a mask of the non-zero ones (bit i for scan
// position i), so the coder visits only the coefficients it writes.
inline uint64_t ScanNonZero(const int16_t* block, const uint8_t* scan, int16_t* scanned) {
  for (int i = 0; i < 64; ++i) scanned[i] = block[scan[i]];
#if TVB_ARCH_X86_64
  // SSE2 is part of every x86-64 processor.
  uint64_t zero = 0;
  const __m128i none = _mm_setzero_si128();
  for (int i = 0; i < 4; ++i) {
    // _mm_load_si128 needs 16-byte alignment, which the callers' alignas(16) buffers provide.
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(scanned + 16 * i));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(scanned + 16 * i + 8));
    const __m128i eq = _mm_packs_epi16(_mm_cmpeq_epi16(a, none), _mm_cmpeq_epi16(b, none));
    zero |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(eq))) << (16 * i);
  }
  return ~zero;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(scanned[i] != 0) << i;
  return mask;
#endif
}

}  // namespace

void PutAddressIncrement(MBitWriter& writer, int increment) {
  // Each escape stands for 33. For example, 70 gives two escapes and then the code for 4.
  while (increment > 33) {
    Put(writer, vlc::kAddressEscape);
    increment -= 33;
  }
  Put(writer, vlc::kAddressIncrement[increment]);
}

int ReduceMotionDelta(int delta, int fcode) {
  const int bits = 4 + fcode;
  const unsigned low = static_cast<unsigned>(delta) & ((1u << bits) - 1);
  // Keeps the low 4 + fcode bits and sign-extends them. With fcode 1 (5 bits), a delta of 20
  // becomes -12.
  return static_cast<int>(low << (32 - bits)) >> (32 - bits);
}

void PutMotionDelta(MBitWriter& writer, int delta, int fcode) {
  const int r = fcode - 1;
  const int magnitude = std::abs(delta);
  // code is the magnitude divided by 2^r, rounded up. For example, with fcode 2 (r = 1) and delta
  // -5, code = (5 + 1) >> 1 = 3 and the residual bit is (5 + 1) & 1 = 0.
  const int code = (magnitude + (1 << r) - 1) >> r;
  const VlcCode c = vlc::kMotionCode[code];
  if (code == 0) {
    Put(writer, c);
    return;
  }
  // The sign bit is appended to the motion code, so both go out in one write of length + 1 bits.
  writer.PutBits((static_cast<uint32_t>(c.code) << 1) | (delta < 0), c.length + 1);
  if (r > 0) writer.PutBits(static_cast<uint32_t>((magnitude + (1 << r) - 1) & ((1 << r) - 1)), r);
}

int NonLinearScaleCode(int scale) {
  // Largest scale of each non-linear code 8..31; codes 1..7 are the scale itself.
  static constexpr int kUpper[32] = {0,  1,  2,  3,  4,  5,  6,  7,  9,  11, 13, 15, 17, 19,  21,  23,
                                     26, 29, 33, 37, 41, 45, 49, 53, 60, 67, 75, 83, 90, 100, 107, 112};
  // Returns the first code whose upper bound reaches the scale. For example, 50 is above 49 and
  // within 53, so it gets code 23, which NonLinearScale maps back to 52. Scales below 1 give code
  // 1 and scales above 112 give 31.
  if (scale < 1) return 1;
  for (int code = 1; code < 32; ++code) {
    if (scale <= kUpper[code]) return code;
  }
  return 31;
}

int NonLinearScale(int code) {
  static constexpr int kScale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
                                     24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};
  // Codes outside 1..31 are clamped, so index 0 is never returned.
  return kScale[code < 1 ? 1 : (code > 31 ? 31 : code)];
}

void PutIntraBlock(MBitWriter& writer, const int16_t* block, int& dcPredictor, int component,
                   const MBlockCodingMode& mode) {
  const int diff = block[0] - dcPredictor;
  // The predictor takes this block's DC whatever its size, so the next block of the same component
  // codes its difference against it.
  dcPredictor = block[0];
  const int size = BitCount(static_cast<unsigned>(std::abs(diff)));
  Put(writer, component == 0 ? vlc::kDcSizeLuma[size] : vlc::kDcSizeChroma[size]);
  // A negative difference is sent as diff - 1 in size bits. For example, -5 has size 3 and is sent
  // as the low 3 bits of -6, which are 010.
  if (size) writer.PutBits(static_cast<uint32_t>(diff > 0 ? diff : diff - 1), size);

  // MPEG-1 always uses the zigzag scan, and the intra VLC table 1 is used only for MPEG-2.
  const uint8_t* scan = mode.mpeg1 || !mode.alternateScan ? kZigzagScan : kAlternateScan;
  const int table = mode.intraVlcOne && !mode.mpeg1 ? 1 : 0;
  alignas(16) int16_t scanned[64];
  // Bit 0 is cleared and next starts at 1, so an AC level at scan position i has run i - 1.
  uint64_t mask = ScanNonZero(block, scan, scanned) & ~uint64_t{1};  // the DC is coded above
  int next = 1;  // scan position after the last coded coefficient
  while (mask) {
    const int i = __builtin_ctzll(mask);
    PutRunLevel(writer, i - next, scanned[i], table, mode.mpeg1);
    next = i + 1;
    // Clears the lowest set bit, which moves on to the next non-zero level.
    mask &= mask - 1;
  }
  Put(writer, table ? vlc::kEndOfBlockOne : vlc::kEndOfBlockZero);
}

void PutNonIntraBlock(MBitWriter& writer, const int16_t* block, const MBlockCodingMode& mode) {
  const uint8_t* scan = mode.mpeg1 || !mode.alternateScan ? kZigzagScan : kAlternateScan;
  alignas(16) int16_t scanned[64];
  uint64_t mask = ScanNonZero(block, scan, scanned);
  int next = 0;
  // Only a non-intra block's first coefficient has the short "1s" code, so position 0 is handled
  // apart from the loop.
  if (mask & 1) {
    // The first coefficient at scan position 0: +-1 has the short code "1s".
    const int level = scanned[0];
    if (level == 1 || level == -1) {
      writer.PutBits(0x2 | (level < 0), 2);
    } else {
      PutRunLevel(writer, 0, level, 0, mode.mpeg1);
    }
    next = 1;
    mask &= mask - 1;
  }
  while (mask) {
    const int i = __builtin_ctzll(mask);
    PutRunLevel(writer, i - next, scanned[i], 0, mode.mpeg1);
    next = i + 1;
    mask &= mask - 1;
  }
  // A non-intra block always ends with the table-zero end-of-block code.
  Put(writer, vlc::kEndOfBlockZero);
}
