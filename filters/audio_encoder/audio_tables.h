// Constant tables of the Layer I/II encoder: rates, scale factors, quantiser
// classes, signal-to-noise figures and the Layer II allocation tables.
#pragma once

#include <cstdint>

namespace audio_encoder {

// bitrate_index -> kbit/s, per layer (index 0 of the outer array is Layer I).
// Entry 0 is free format and entry 15 is forbidden; both hold 0.
extern const int kBitRateKbps[3][16];

// sampling_frequency 0, 1, 2 -> kHz (44.1, 48, 32).
extern const double kSampleRateKhz[3];

// Scale factors ("multiple"): entry i = 2^(1 - i/3) for i = 0..62, entry 63 = 1e-20.
extern const double kScaleFactor[64];
// 1 / kScaleFactor[i] rounded to eight decimals, i = 0..62.
extern const double kScaleFactorReciprocal[64];

// The 17 Layer II quantisation classes: 3, 5, 7, 9, 15, 31, ..., 65535 steps.
constexpr int kQuantClasses = 17;
extern const int kQuantSteps[kQuantClasses];
extern const double kQuantA[kQuantClasses];
extern const double kQuantB[kQuantClasses];

// SNR (dB) of each Layer II quantisation class, shifted by one (entry 0: no code).
extern const double kSnrLayerII[kQuantClasses + 1];

// The Layer I view of the same tables: quantiser n (1..14) has 2^(n+1) - 1 steps,
// which is the Layer II list without its 5- and 9-step classes. Built once, race-free.
struct LayerITables {
  double A[15];  // [n], n = 1..14 (entry 0 unused)
  double B[15];
  double Snr[16];  // SNR per allocation code 0..15
};
const LayerITables& GetLayerITables();

// One entry of a Layer II allocation table, [subband][allocation code].
struct AllocEntry {
  int32_t steps;  // quantisation steps (0 for code 0)
  int32_t bits;   // bits per code, or per group of three when grouped; for code 0: nbal
  int32_t group;  // 1 grouped (3, 5, 9 steps), 3 three separate codes, 0 nothing sent
  int32_t quant;  // quantisation class, index into kQuantA / kQuantB
};

// A row of the standard's Tables 3-B.2a..d: subband, code, steps, bits, group, quant.
struct AllocRow {
  int32_t subband, code, steps, bits, group, quant;
};

enum class AllocTableId { kA, kB, kC, kD };

struct AllocTableRows {
  const AllocRow* rows;
  int count;
  int sblimit;
};
AllocTableRows GetAllocTableRows(AllocTableId id);

// Layer II table selection of ISO/IEC 11172-3 (3-B.2a..d) from the total bit rate
// (kbit/s), the channel count and the sampling frequency in Hz.
AllocTableId SelectAllocTable(int bitRateKbps, int channels, int sampleRateHz);

// Bound of the joint-stereo region for mode_extension 0..3 (Layers I and II).
extern const int kJointStereoBound[4];

}  // namespace audio_encoder
