#include "filters/audio_encoder/audio_tables.h"

#include <cstddef>
#include <vector>

namespace audio_encoder {

// Indexed [layer - 1][bitrate_index]; for example, Layer II index 8 gives kBitRateKbps[1][8] = 128
// kbit/s.
const int kBitRateKbps[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};

// SelectAllocTable takes the rate in Hz, not these kHz figures, so the non-integer 44.1 never has
// to be compared exactly.
const double kSampleRateKhz[3] = {44.1, 48.0, 32.0};

// Every third entry is an exact power of two: entry 3 is 2^0 = 1.0 and entry 6 is 2^-1 = 0.5.
const double kScaleFactor[64] = {
    2.0000000000000e+00, 1.5874010519682e+00, 1.2599210498949e+00, 1.0000000000000e+00,
    7.9370052598410e-01, 6.2996052494744e-01, 5.0000000000000e-01, 3.9685026299205e-01,
    3.1498026247372e-01, 2.5000000000000e-01, 1.9842513149602e-01, 1.5749013123686e-01,
    1.2500000000000e-01, 9.9212565748012e-02, 7.8745065618430e-02, 6.2500000000000e-02,
    4.9606282874006e-02, 3.9372532809215e-02, 3.1250000000000e-02, 2.4803141437003e-02,
    1.9686266404607e-02, 1.5625000000000e-02, 1.2401570718502e-02, 9.8431332023037e-03,
    7.8125000000000e-03, 6.2007853592508e-03, 4.9215666011519e-03, 3.9062500000000e-03,
    3.1003926796254e-03, 2.4607833005759e-03, 1.9531250000000e-03, 1.5501963398127e-03,
    1.2303916502880e-03, 9.7656250000000e-04, 7.7509816990635e-04, 6.1519582514398e-04,
    4.8828125000000e-04, 3.8754908495317e-04, 3.0759791257199e-04, 2.4414062500000e-04,
    1.9377454247659e-04, 1.5379895628600e-04, 1.2207031250000e-04, 9.6887271238293e-05,
    7.6899478142998e-05, 6.1035156250000e-05, 4.8443635619147e-05, 3.8449739071499e-05,
    3.0517578125000e-05, 2.4221817809573e-05, 1.9224869535749e-05, 1.5258789062500e-05,
    1.2110908904787e-05, 9.6124347678747e-06, 7.6293945312500e-06, 6.0554544523933e-06,
    4.8062173839373e-06, 3.8146972656250e-06, 3.0277272261967e-06, 2.4031086919687e-06,
    1.9073486328125e-06, 1.5138636130983e-06, 1.2015543459843e-06, 1e-20,
};

// Entry 63 is 0.0 rather than the reciprocal of 1e-20, so a product with it is zero instead of
// overflowing.
const double kScaleFactorReciprocal[64] = {
    0.50000000,      0.62996052,      0.79370053,      1.00000000,
    1.25992105,      1.58740105,      2.00000000,      2.51984210,
    3.17480210,      4.00000000,      5.03968420,      6.34960421,
    8.00000000,      10.07936840,     12.69920842,     16.00000000,
    20.15873680,     25.39841683,     32.00000000,     40.31747360,
    50.79683366,     64.00000000,     80.63494719,     101.59366733,
    128.00000000,    161.26989439,    203.18733465,    256.00000000,
    322.53978877,    406.37466930,    512.00000000,    645.07957755,
    812.74933861,    1024.00000000,   1290.15915509,   1625.49867722,
    2048.00000000,   2580.31831018,   3250.99735443,   4096.00000000,
    5160.63662037,   6501.99470886,   8192.00000000,   10321.27324074,
    13003.98941772,  16384.00000000,  20642.54648148,  26007.97883545,
    32768.00000000,  41285.09296296,  52015.95767090,  65536.00000000,
    82570.18592591,  104031.91534179, 131072.00000000, 165140.37185182,
    208063.83068358, 262144.00000000, 330280.74370364, 416127.66136715,
    524288.00000000, 660561.48740730, 832255.32273433, 0.0,
};

// Position in this list is the quantisation class; Expand finds a class by searching here for the
// step count.
const int kQuantSteps[kQuantClasses] = {3,   5,    7,    9,    15,   31,    63,    127,  255,
                                        511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};

// A = 1 - 2^-(n+1) and B = -2^-(n+1) for the classes of 2^(n+1) - 1 steps (the
// standard prints them to nine decimals; these are the exact values).
const double kQuantA[kQuantClasses] = {0.75,
                                       0.625,
                                       0.875,
                                       0.5625,
                                       0.9375,
                                       0.96875,
                                       0.984375,
                                       0.9921875,
                                       0.99609375,
                                       0.998046875,
                                       0.9990234375,
                                       0.99951171875,
                                       0.999755859375,
                                       0.9998779296875,
                                       0.99993896484375,
                                       0.999969482421875,
                                       0.9999847412109375};

const double kQuantB[kQuantClasses] = {-0.25,
                                       -0.375,
                                       -0.125,
                                       -0.4375,
                                       -0.0625,
                                       -0.03125,
                                       -0.015625,
                                       -0.0078125,
                                       -0.00390625,
                                       -0.001953125,
                                       -0.0009765625,
                                       -0.00048828125,
                                       -0.000244140625,
                                       -0.0001220703125,
                                       -0.00006103515625,
                                       -0.000030517578125,
                                       -0.0000152587890625};

// Class c reads entry c + 1, so class 0 (3 steps) is 7.00 dB, and entry 0 (0.00) stands for code
// 0.
const double kSnrLayerII[kQuantClasses + 1] = {0.00,  7.00,  11.00, 16.00, 20.84, 25.28, 31.59, 37.75, 43.84,
                                               49.89, 55.93, 61.96, 67.98, 74.01, 80.03, 86.05, 92.01, 98.01};

// For example, mode_extension 2 codes subbands 0..11 per channel and shares the fields from
// subband 12 on.
const int kJointStereoBound[4] = {4, 8, 12, 16};

// Returns the same instance on every call; the lambda runs only on the first call.
const LayerITables& GetLayerITables() {
  // A function-local static is initialised exactly once even when two encoders
  // start together.
  static const LayerITables tables = [] {
    // Value-initialised, so the unused A[0] and B[0] are 0.
    LayerITables t{};
    int n = 1;
    // Traces as c = 0 (3 steps) to n = 1, c = 2 (7) to n = 2, and c = 4 (15) to n = 3, up to c =
    // 15 (32767) to n = 14. The n <= 14 bound then stops the loop, so the 65535-step class is left
    // out.
    for (int c = 0; c < kQuantClasses && n <= 14; ++c) {
      if (kQuantSteps[c] == 5 || kQuantSteps[c] == 9) continue;
      t.A[n] = kQuantA[c];
      t.B[n] = kQuantB[c];
      ++n;
    }
    int k = 0;
    for (int i = 0; i < kQuantClasses + 1; ++i) {
      // Drops the SNRs of the 5- and 9-step classes, the same two classes skipped above. Exact
      // equality holds because the literals are identical to the table's. That leaves 18 - 2 = 16
      // entries, exactly filling Snr[0..15].
      if (kSnrLayerII[i] == 11.00 || kSnrLayerII[i] == 20.84) continue;
      t.Snr[k++] = kSnrLayerII[i];
    }
    return t;
  }();
  return tables;
}

namespace {

// The four Layer II allocation tables, as the standard lays them out: runs of
// subbands sharing nbal and the list of quantisation steps per allocation code.
struct BandRun {
  int first, last;         // subband range, inclusive
  std::vector<int> steps;  // steps per code; code 0 = 0 (nothing sent); size 2^nbal
};

// The list size sets nbal through NbalOf: 16 codes give 4 bits, 8 give 3, and 4 give 2. Every
// nonzero entry must occur in kQuantSteps, or Expand's class search runs off the end.
const std::vector<int> kSteps4Full = {0,   3,    7,    15,   31,   63,    127,   255,
                                      511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
const std::vector<int> kSteps4Mid = {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 65535};
const std::vector<int> kSteps3Mid = {0, 3, 5, 7, 9, 15, 31, 65535};
const std::vector<int> kSteps2 = {0, 3, 5, 65535};
const std::vector<int> kSteps4Low = {0,   3,   5,    9,    15,   31,   63,    127,
                                     255, 511, 1023, 2047, 4095, 8191, 16383, 32767};
const std::vector<int> kSteps3Low = {0, 3, 5, 9, 15, 31, 63, 127};

// Returns the smallest n with 2^n >= codes, e.g. 16 gives 4 and 8 gives 3; 0 or 1 gives 0.
int NbalOf(std::size_t codes) {
  int n = 0;
  while ((1u << n) < codes) ++n;
  return n;
}

// Emits the rows subband-major, with every code of a subband in turn. A row's index therefore
// depends on the code counts of the runs before it, not on a fixed stride.
std::vector<AllocRow> Expand(const std::vector<BandRun>& runs) {
  std::vector<AllocRow> rows;
  for (const BandRun& run : runs) {
    const int nbal = NbalOf(run.steps.size());
    for (int sb = run.first; sb <= run.last; ++sb) {
      for (std::size_t code = 0; code < run.steps.size(); ++code) {
        const int steps = run.steps[code];
        // A code-0 row keeps steps 0, group 0 and quant 0, and its bits field holds nbal.
        AllocRow row{sb, static_cast<int32_t>(code), steps, nbal, 0, 0};
        if (steps != 0) {
          int cls = 0;
          while (kQuantSteps[cls] != steps) ++cls;
          row.quant = cls;
          if (steps == 3 || steps == 5 || steps == 9) {
            row.group = 1;
            // Three samples share one word of steps^3 values: 27 fits 5 bits, 125 fits 7 and 729
            // fits 10.
            row.bits = steps == 3 ? 5 : steps == 5 ? 7 : 10;
          } else {
            row.group = 3;
            // Each sample gets its own code of log2(steps + 1) bits; for example, 15 steps gives
            // NbalOf(16) = 4.
            row.bits = NbalOf(static_cast<std::size_t>(steps) + 1);
          }
        }
        rows.push_back(row);
      }
    }
  }
  return rows;
}

struct AllTables {
  std::vector<AllocRow> a, b, c, d;
};

// Built once on first use; the vectors are never changed afterwards, so the pointers handed out
// stay valid.
const AllTables& Tables() {
  static const AllTables tables = [] {
    AllTables t;
    // 3-B.2a: 27 subbands.
    t.a = Expand({{0, 2, kSteps4Full}, {3, 10, kSteps4Mid}, {11, 22, kSteps3Mid}, {23, 26, kSteps2}});
    // 3-B.2b: as 3-B.2a, with the 2-bit run extended to subband 29.
    t.b = Expand({{0, 2, kSteps4Full}, {3, 10, kSteps4Mid}, {11, 22, kSteps3Mid}, {23, 29, kSteps2}});
    // 3-B.2c: 8 subbands; 3-B.2d: 12 subbands (low rates).
    t.c = Expand({{0, 1, kSteps4Low}, {2, 7, kSteps3Low}});
    t.d = Expand({{0, 1, kSteps4Low}, {2, 11, kSteps3Low}});
    return t;
  }();
  return tables;
}

}  // namespace

// The sblimit returned is one past the last subband of the runs given to Expand for that table.
AllocTableRows GetAllocTableRows(AllocTableId id) {
  const AllTables& t = Tables();
  switch (id) {
    case AllocTableId::kA:
      return {t.a.data(), static_cast<int>(t.a.size()), 27};
    case AllocTableId::kB:
      return {t.b.data(), static_cast<int>(t.b.size()), 30};
    case AllocTableId::kC:
      return {t.c.data(), static_cast<int>(t.c.size()), 8};
    case AllocTableId::kD:
      break;
  }
  // AllocTableId::kD, and any other value, falls through to table d.
  return {t.d.data(), static_cast<int>(t.d.size()), 12};
}

// The first matching test wins, so at 48 kHz table b is never chosen. For example, 96 kbit/s over
// 2 channels at 48 kHz gives br = 48, which fails the first two tests and returns kC.
AllocTableId SelectAllocTable(int bitRateKbps, int channels, int sampleRateHz) {
  // A channel count of zero or less is treated as one, which avoids a division by zero.
  const int br = bitRateKbps / (channels > 0 ? channels : 1);
  // Integer division truncates 44100 Hz to 44, so only 48 and 32 are matched exactly.
  const int f = sampleRateHz / 1000;
  if ((f == 48 && br >= 56) || (br >= 56 && br <= 80)) return AllocTableId::kA;
  if (f != 48 && br >= 96) return AllocTableId::kB;
  if (f != 32 && br <= 48) return AllocTableId::kC;
  // 32 kHz at a low rate per channel: the standard's 12-subband table.
  return AllocTableId::kD;
}

}  // namespace audio_encoder
