// Helpers of the kernel tests: which forms the host can execute, pictures
// with margins, and sample generators that reach the saturating corners.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filters/video_encoder/kernels/cpu_info.h"
#include "filters/video_encoder/kernels/kernel_forms.h"

inline constexpr int kRandomBlocks = 100000;

// The seed of a test's random inputs: `fallback` unless TVB_KERNELS_SEED
// overrides it (then every generator of the run starts from that value).
inline uint32_t KernelTestSeed(uint32_t fallback) {
  if (const char* s = std::getenv("TVB_KERNELS_SEED"))
    return static_cast<uint32_t>(std::strtoul(s, nullptr, 0));
  return fallback;
}

// Declares `var`, a generator of random inputs, and puts its seed and the
// line that replays it into every failure message of the enclosing scope.
#define TVB_SEEDED_RNG(var, fallback)                                                                    \
  const uint32_t var##_seed = KernelTestSeed(fallback);                                                  \
  SCOPED_TRACE(                                                                                          \
      ::testing::Message() << "random inputs from seed " << var##_seed                                   \
                           << "; replay with TVB_KERNELS_SEED=" << var##_seed << " --gtest_filter="      \
                           << ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() \
                           << "." << ::testing::UnitTest::GetInstance()->current_test_info()->name());   \
  std::mt19937 var(var##_seed)

inline uint32_t HostFlags() {
  static const uint32_t flags = DetectCpuFeatures(HostProcessorProvider());
  return flags;
}

// A processor form and the features the host needs to execute it.
struct FormRequirement {
  const char* name;
  uint32_t flags;
};

// Skips the calling test, saying why, when the host cannot execute `form`.
#define SKIP_UNLESS_HOST_RUNS(form)                                                                  \
  do {                                                                                               \
    if ((HostFlags() & (form).flags) != (form).flags)                                                \
      GTEST_SKIP() << "host processor cannot execute the " << (form).name << " form (needs flags 0x" \
                   << std::hex << (form).flags << ")";                                               \
  } while (0)

inline bool HostRuns(uint32_t flags) {
  return (HostFlags() & flags) == flags;
}

// A 16-byte aligned picture of `rows` x `stride` samples.
class TestPicture {
 public:
  TestPicture(int stride, int rows)
      : stride_(stride), size_(static_cast<size_t>(stride) * rows), storage_(size_ + 16) {}
  TestPicture(const TestPicture& other) : stride_(other.stride_), size_(other.size_), storage_(size_ + 16) {
    std::copy(other.data(), other.data() + size_, data());
  }
  TestPicture& operator=(const TestPicture&) = delete;
  uint8_t* data() { return Aligned(); }
  const uint8_t* data() const { return const_cast<TestPicture*>(this)->Aligned(); }
  uint8_t* at(int row, int column) { return data() + row * stride_ + column; }
  int stride() const { return stride_; }
  size_t size() const { return size_; }

 private:
  uint8_t* Aligned() {
    auto p = reinterpret_cast<uintptr_t>(storage_.data());
    return storage_.data() + ((16 - (p & 15)) & 15);
  }
  int stride_;
  size_t size_;
  std::vector<uint8_t> storage_;
};

// Fills with samples from one of several distributions: uniform bytes, a
// narrow band near 0 (saturating decrements), near 255, or a few levels.
inline void FillSamples(std::mt19937& rng, uint8_t* p, size_t n) {
  const uint32_t kind = rng() % 4;
  for (size_t i = 0; i < n; i += 4) {
    uint32_t r = rng();
    for (size_t k = i; k < i + 4 && k < n; ++k, r >>= 8) {
      switch (kind) {
        case 0:
          p[k] = static_cast<uint8_t>(r);
          break;
        case 1:
          p[k] = static_cast<uint8_t>((r & 0xFF) % 3);
          break;
        case 2:
          p[k] = static_cast<uint8_t>(253 + (r & 0xFF) % 3);
          break;
        default:
          p[k] = static_cast<uint8_t>((r & 3) * 85);
          break;
      }
    }
  }
}
