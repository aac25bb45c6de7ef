// Google Benchmark cases for every pixel kernel in every form this host can
// execute: <kernel>/<variant>/<form>, items = blocks. Compare each form's
// time with the C row of the same kernel for its speed-up.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "filters/video_encoder/kernels/cpu_info.h"
#include "filters/video_encoder/kernels/kernel_forms.h"

namespace {

constexpr int kStride = 768;  // a PAL line rounded up to 16
constexpr int kRows = 64;
// Each case cycles through 32 block positions, so consecutive iterations read different memory.
constexpr int kPositions = 32;

struct Pictures {
  // Three pictures of 64 rows at the benchmark stride, 16-byte aligned so that aligned offsets
  // stay aligned.
  alignas(16) uint8_t reference[kRows * kStride];
  alignas(16) uint8_t current[kRows * kStride];
  alignas(16) uint8_t destination[kRows * kStride];
  alignas(16) int16_t coefficients[kPositions][64];
  // Offsets into reference are at any column; offsets into current and destination are multiples
  // of 16.
  int referenceOffset[kPositions];
  int currentOffset[kPositions];  // 16-byte aligned

  Pictures() {
    // Fixed seed: every run measures the same data.
    std::mt19937 rng(42);
    for (auto& v : reference) v = static_cast<uint8_t>(rng());
    for (auto& v : current) v = static_cast<uint8_t>(rng());
    for (auto& v : destination) v = static_cast<uint8_t>(rng());
    for (int i = 0; i < kPositions; ++i) {
      // Row 0 to 39 plus column 0 to 699, so a 16-row block read from here stays inside the 64
      // rows and the 768-byte stride.
      referenceOffset[i] = static_cast<int>(rng() % 40) * kStride + static_cast<int>(rng() % 700);
      // Columns in steps of 16 up to 688; since the stride is a multiple of 16, the block start
      // keeps the array's 16-byte alignment.
      currentOffset[i] = static_cast<int>(rng() % 40) * kStride + 16 * static_cast<int>(rng() % 44);
      for (int k = 0; k < 64; ++k)  // sparse, low-frequency, like quantised blocks
        coefficients[i][k] =
            (k < 12 || rng() % 8 == 0) ? static_cast<int16_t>(static_cast<int>(rng() % 401) - 200) : 0;
    }
  }
};

Pictures& Data() {
  // Built on first use by a running case, not at registration, and kept for the whole process.
  static Pictures* pictures = new Pictures;
  return *pictures;
}

uint32_t HostFlags() {
  return DetectCpuFeatures(HostProcessorProvider());
}

void Register(const std::string& name, uint32_t needs, std::function<void(benchmark::State&)> body) {
  // Every bit of needs must be present on the host; a needs of 0, as the C rows use, always
  // registers.
  if ((HostFlags() & needs) != needs) return;
  benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) {
    body(state);
    // One block per iteration, so items per second is blocks per second; this and ClearMmxState
    // run after the timed loop.
    state.SetItemsProcessed(state.iterations());
    ClearMmxState();
  });
}

// The case name carries hp, for example Sad16/hp2/Sse2; the caller picks fn from the table entry
// of that hp.
void RegisterMatch(const char* kernel, const char* form, uint32_t needs, int hp, Sad16Fn fn) {
  Register(std::string(kernel) + "/hp" + std::to_string(hp) + "/" + form, needs,
           [fn](benchmark::State& state) {
             Pictures& d = Data();
             int i = 0;
             for (auto _ : state) {
               benchmark::DoNotOptimize(
                   fn(d.reference + d.referenceOffset[i], d.current + d.currentOffset[i], kStride, 16));
               i = (i + 1) % kPositions;
             }
           });
}

void RegisterBlockStat(const char* kernel, const char* form, uint32_t needs, Variance16x16Fn fn) {
  Register(std::string(kernel) + "/" + form, needs, [fn](benchmark::State& state) {
    Pictures& d = Data();
    int i = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(fn(d.current + d.currentOffset[i], kStride));
      i = (i + 1) % kPositions;
    }
  });
}

void RegisterDct(const char* kernel, const char* form, uint32_t needs, Dct8x8Fn fn) {
  Register(std::string(kernel) + "/" + form, needs, [fn](benchmark::State& state) {
    Pictures& d = Data();
    alignas(16) int16_t block[64];
    int i = 0;
    for (auto _ : state) {
      // The transform works in place, so the block is refreshed from the source each iteration;
      // the copy is inside the timed loop.
      std::copy(d.coefficients[i], d.coefficients[i] + 64, block);
      fn(block);
      benchmark::DoNotOptimize(block);
      i = (i + 1) % kPositions;
    }
  });
}

void RegisterPredict(const char* form, uint32_t needs, const PredictFn* set) {
  static const char* kNames[4] = {"Put16", "Put8", "Avg16", "Avg8"};
  // The 16 entries are four names times four half-pel cases: entry >> 2 picks the name, entry & 3
  // the hp, so entry 6 is Put8/hp2.
  for (int entry = 0; entry < 16; ++entry) {
    const PredictFn fn = set[entry];
    // An entry with the PredictWidth8 bit gets 8 rows, the others 16.
    const int rows = (entry & PredictWidth8) ? 8 : 16;
    Register(std::string("Predict/") + kNames[entry >> 2] + "/hp" + std::to_string(entry & 3) + "/" + form,
             needs, [fn, rows](benchmark::State& state) {
               Pictures& d = Data();
               int i = 0;
               for (auto _ : state) {
                 fn(rows, d.destination + d.currentOffset[i], d.reference + d.referenceOffset[i], kStride);
                 // Makes the compiler treat the destination as read, so the prediction is not
                 // dropped.
                 benchmark::ClobberMemory();
                 i = (i + 1) % kPositions;
               }
             });
  }
}

void RegisterAll() {
  for (int hp = 0; hp < 4; ++hp) {
    RegisterMatch("Sad16", "C", 0, hp, kSad16_C[hp]);
#if TVB_ARCH_X86
    RegisterMatch("Sad16", "MmxExt", CpuFlagMmxExt, hp, kSad16_MmxExt[hp]);
    RegisterMatch("Sad16", "Sse2", CpuFlagSse2, hp, kSad16_Sse2[hp]);
#endif
  }
  for (int hp = 0; hp < 4; ++hp) {
    RegisterMatch("SqDiff16", "C", 0, hp, kSqDiff16_C[hp]);
#if TVB_ARCH_X86
    RegisterMatch("SqDiff16", "MmxExt", CpuFlagMmxExt, hp, kSqDiff16_MmxExt[hp]);
    if (hp == 0) RegisterMatch("SqDiff16", "Sse2", CpuFlagSse2, hp, SqDiff16Full_Sse2);
#endif
  }
  for (int hp = 0; hp < 4; ++hp) {
    // hp 2 gives hx 0, hy 1; hp 3 gives both 1.
    const int hx = hp & 1, hy = hp >> 1;
    // A generic lambda so that kernels of different function types share one timing body.
    auto bench = [hx, hy](auto fn) {
      return [fn, hx, hy](benchmark::State& state) {
        Pictures& d = Data();
        int i = 0;
        for (auto _ : state) {
          // A second reference block seven positions on, wrapping: i 30 gives j 5.
          const int j = (i + 7) % kPositions;
          benchmark::DoNotOptimize(fn(d.reference + d.referenceOffset[i], d.reference + d.referenceOffset[j],
                                      d.current + d.currentOffset[i], kStride, hx, hy, hy, hx, 16));
          i = (i + 1) % kPositions;
        }
      };
    };
    Register("BiSqDiff16/hp" + std::to_string(hp) + "/C", 0, bench(BiSqDiff16_C));
#if TVB_ARCH_X86
    Register("BiSqDiff16/hp" + std::to_string(hp) + "/Mmx", CpuFlagMmx, bench(BiSqDiff16_Mmx));
#endif
  }
  RegisterBlockStat("Variance16x16", "C", 0, Variance16x16_C);
  RegisterBlockStat("GreyDeviation16x16", "C", 0, GreyDeviation16x16_C);
  RegisterDct("ForwardDct8x8", "C", 0, ForwardDct8x8_C);
  RegisterDct("InverseDct8x8", "C", 0, InverseDct8x8_C);
  RegisterPredict("C", 0, kPredict_C);
#if TVB_ARCH_X86
  RegisterBlockStat("Variance16x16", "Mmx", CpuFlagMmx, Variance16x16_Mmx);
  RegisterBlockStat("Variance16x16", "Sse2", CpuFlagSse2, Variance16x16_Sse2);
  RegisterBlockStat("GreyDeviation16x16", "MmxExt", CpuFlagMmxExt, GreyDeviation16x16_MmxExt);
  RegisterBlockStat("GreyDeviation16x16", "Sse2", CpuFlagSse2, GreyDeviation16x16_Sse2);
  RegisterDct("ForwardDct8x8", "Sse2", CpuFlagSse2, ForwardDct8x8_Sse2);
  RegisterDct("InverseDct8x8", "Mmx", CpuFlagMmx, InverseDct8x8_Mmx);
  RegisterDct("InverseDct8x8", "MmxExt", CpuFlagMmxExt, InverseDct8x8_MmxExt);
  RegisterDct("InverseDct8x8", "Sse2", CpuFlagSse2, InverseDct8x8_Sse2);
  // The 3DNow inverse transform registers only when a form is returned.
  if (Dct8x8Fn idct = InverseDct8x8_3DNowForm()) RegisterDct("InverseDct8x8", "3DNow", CpuFlag3DNow, idct);
  RegisterPredict("Sse", CpuFlagMmxExt | CpuFlagSse, kPredict_Sse);
  RegisterPredict("3DNow", CpuFlagMmxExt, kPredict_3DNow);
  RegisterPredict("Sse2", CpuFlagSse2, kPredict_Sse2);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Cases must be registered before running so the benchmark flags such as the filter apply to
  // them.
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  // Exits with 1 on any flag the library does not know.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
