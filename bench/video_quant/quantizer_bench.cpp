// Per-block cost of each quantiser operation in each processor form that
// runs on this host. Blocks hold DCT-like coefficients (large at low
// frequencies, small and sparse higher up) at a mid-range quantiser scale.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

#include "filters/video_encoder/engine/encoder_parameters.h"
#include "filters/video_encoder/engine/quantizer.h"
#include "filters/video_encoder/kernels/kernel_table.h"

namespace {

// One 8x8 block of 64 coefficients, starting on a 16-byte boundary.
struct alignas(16) Block {
  std::array<std::int16_t, 64> c;
};

constexpr int kBlocks = 256;

const std::vector<Block>& SourceBlocks() {
  // Built once with a fixed seed, so every form and every run sees the same blocks.
  static const std::vector<Block> blocks = [] {
    std::vector<Block> result(kBlocks);
    std::mt19937 rng(42);
    for (Block& b : result) {
      for (int i = 0; i < 64; ++i) {
        // Frequency is row plus column and halves the spread per step: position 0 gets up to 1200,
        // position 9 (row 1, column 1) up to 300, and any position with row plus column of 11 or
        // more is always 0.
        const int frequency = i / 8 + i % 8;
        const int spread = 1200 >> frequency;
        b.c[i] = static_cast<std::int16_t>(std::uniform_int_distribution<int>(-spread, spread)(rng));
      }
    }
    return result;
  }();
  return blocks;
}

const MEncoderParameters& Parameters() {
  // Validated once and shared by every quantiser built here.
  static const MEncoderParameters params = [] {
    MEncoderParameters p;
    p.Validate();
    return p;
  }();
  return params;
}

enum Form { kC, kMmx, kSse2 };

// Returns null for any form not built for this processor, and every quantiser it does build has
// its tables prepared before use.
std::unique_ptr<MQuantizerC> Make(Form form) {
  std::unique_ptr<MQuantizerC> q;
  switch (form) {
    case kC:
      q = std::make_unique<MQuantizerC>(&Parameters());
      break;
#if TVB_ARCH_X86
    case kMmx:
      q = std::make_unique<MQuantizerMMX>(&Parameters());
      break;
    case kSse2:
      q = std::make_unique<MQuantizerSSE2>(&Parameters());
      break;
#endif
    default:
      break;
  }
  if (q) q->PrepareTables();
  return q;
}

enum Operation { kQuantizeIntra, kQuantizeNonIntra, kDequantizeIntra, kDequantizeNonIntra, kWeightedEnergy };

template <Form form, Operation operation>
void BM_Quantizer(benchmark::State& state) {
  auto q = Make(form);
  // An unavailable form is reported as skipped rather than left out, so each operation always
  // lists all three forms.
  if (!q) {
    state.SkipWithError("form not built for this processor");
    return;
  }
  // Each benchmark works on its own copy, because quantising changes blocks in place.
  std::vector<Block> work = SourceBlocks();
  constexpr int kScale = 12;
  std::size_t n = 0;
  for (auto _ : state) {
    // Cycles through the 256 blocks, one block per timed iteration.
    Block& b = work[n++ % kBlocks];
    switch (operation) {
      case kQuantizeIntra:
        benchmark::DoNotOptimize(q->QuantizeIntra(b.c.data(), kScale, 0));
        break;
      case kQuantizeNonIntra:
        benchmark::DoNotOptimize(q->QuantizeNonIntra(b.c.data(), kScale, 0));
        break;
      case kDequantizeIntra:
        q->DequantizeIntra(b.c.data(), kScale, 0);
        break;
      case kDequantizeNonIntra:
        q->DequantizeNonIntra(b.c.data(), kScale, 0);
        break;
      case kWeightedEnergy:
        benchmark::DoNotOptimize(q->WeightedEnergy(b.c.data(), 0, 1));
        break;
    }
    // Forces in-place results to be written so dequantising cannot be dropped.
    benchmark::ClobberMemory();
    // Quantising in place shrinks the blocks; refresh them once a round so
    // every form works on the same data.
    if (n % kBlocks == 0) {
      state.PauseTiming();
      work = SourceBlocks();
      state.ResumeTiming();
    }
  }
  ClearMmxState();
  // One item is one block.
  state.SetItemsProcessed(state.iterations());
}

// Registers the same operation for all three forms; forms absent on this host skip at run time.
#define QUANTIZER_BENCHMARKS(operation)              \
  BENCHMARK_TEMPLATE(BM_Quantizer, kC, operation);   \
  BENCHMARK_TEMPLATE(BM_Quantizer, kMmx, operation); \
  BENCHMARK_TEMPLATE(BM_Quantizer, kSse2, operation)

QUANTIZER_BENCHMARKS(kQuantizeIntra);
QUANTIZER_BENCHMARKS(kQuantizeNonIntra);
QUANTIZER_BENCHMARKS(kDequantizeIntra);
QUANTIZER_BENCHMARKS(kDequantizeNonIntra);
QUANTIZER_BENCHMARKS(kWeightedEnergy);

}  // namespace

BENCHMARK_MAIN();
