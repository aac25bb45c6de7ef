// The analog pins' fuzz target under the unit tests: valid requests (the seed
// corpus is these, written by this test when ANALOG_PINS_SEEDS_OUT names a
// folder), the corpus, then seeded random changes of them; nothing may be
// left behind and the verifier must stay quiet.
#include "driver/filters/fuzz/analog_pins_fuzz.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "driver/filters/fuzz/seed_mutation.h"
#include "driver/filters/testing/vbi_audio_pin_rig.h"

using namespace vbi_audio_rig;

namespace {

std::vector<uint8_t> Request(uint8_t what, uint8_t b1, uint16_t length, const void* payload, size_t size) {
  // Sized once and copied into (GCC 12 at -O2 misreads an insert after a
  // small vector's end as an overflow).
  std::vector<uint8_t> r(4 + size);
  r[0] = what;
  r[1] = b1;
  r[2] = uint8_t(length);
  r[3] = uint8_t(length >> 8);
  if (size != 0) std::memcpy(r.data() + 4, payload, size);
  return r;
}
std::vector<uint8_t> Request(uint8_t what, uint8_t b1, uint16_t length, const std::vector<uint8_t>& payload) {
  return Request(what, b1, length, payload.data(), payload.size());
}

std::vector<std::vector<uint8_t>> ValidRequests() {
  constexpr uint8_t kIntersect = 0, kMake = 1, kTune = 2, kFormat = 3, kAudio = 4, kOneRange = 1 << 3;
  std::vector<std::vector<uint8_t>> seeds;
  for (uint32_t i = 0; i < 3; ++i) {
    seeds.push_back(
        Request(kIntersect | kOneRange, 0, 112, &VbiRangeSet(true)[i], sizeof(KS_DATARANGE_VIDEO_VBI)));
    seeds.push_back(Request(kMake, 0, 0, VbiFormat(VbiRangeSet(true)[i])));
  }
  KSDATARANGE_AUDIO audio = kAudioCaptureRange;
  seeds.push_back(Request(kIntersect | kAudio | kOneRange, 0, 82, &audio, sizeof audio));
  audio.MaximumSampleFrequency = 96000;
  audio.MaximumChannels = 8;
  seeds.push_back(Request(kIntersect | kAudio | kOneRange, 0, 0, &audio, sizeof audio));
  for (uint32_t rate : {48000u, 44100u, 32000u})
    seeds.push_back(Request(kMake | kAudio, 0x80, 0, PcmFormat(2, rate, 16)));
  seeds.push_back(Request(kMake | kAudio, 20, 0, PcmFormat(1, 48000, 16)));
  seeds.push_back(Request(kMake, 100, 0, VbiFormat(VbiRangeSet(true)[2])));
  for (uint32_t flags : {1u, 2u, 3u}) {
    const KS_TVTUNER_CHANGE_INFO info{flags, 31, 0x10, 7};
    seeds.push_back(Request(kTune, 0, 16, &info, sizeof info));
  }
  seeds.push_back(Request(kFormat | kAudio, 0, 0, PcmFormat(2, 32000, 16)));
  seeds.push_back(Request(kFormat, 0, 0, VbiFormat(VbiRangeSet(true)[1])));
  seeds.push_back(Request(kFormat | kAudio, 0, 0, nullptr, 0));
  return seeds;
}

std::vector<std::vector<uint8_t>> Corpus() {
  std::vector<std::vector<uint8_t>> seeds;
  const std::filesystem::path folder = std::filesystem::path(ANALOG_PINS_FUZZ_DIR) / "analog_pins_corpus";
  if (!std::filesystem::exists(folder)) return seeds;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

TEST(AnalogPinsFuzz, ValidRequestsTheCorpusAndTheirMutationsLeaveNothingBehind) {
  std::vector<std::vector<uint8_t>> seeds = ValidRequests();
  if (const char* out = std::getenv("ANALOG_PINS_SEEDS_OUT")) {
    for (size_t i = 0; i < seeds.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "seed_%02zu", i);
      std::ofstream file(std::filesystem::path(out) / name, std::ios::binary);
      file.write(reinterpret_cast<const char*>(seeds[i].data()), std::streamsize(seeds[i].size()));
    }
  }
  const std::vector<std::vector<uint8_t>> corpus = Corpus();
  EXPECT_FALSE(corpus.empty());
  seeds.insert(seeds.end(), corpus.begin(), corpus.end());
  std::mt19937 random(fuzz_testing::MutationSeed());
  AnalogPinsFuzz target;
  for (const auto& input : seeds) target.Run(input.data(), input.size());
  for (int i = 0; i < 300; ++i) {
    const std::vector<uint8_t> input = fuzz_testing::MutateSeed(seeds, random, 4);
    target.Run(input.data(), input.size());
  }
  EXPECT_EQ(target.Shutdown(), "");
}

// Open descriptors of this process (each client buffer of the kernel
// stand-in holds one).
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A long run feeds thousands of tuner-change records into the one analog
// video input pin the target keeps open: they go through one frame used
// again, not a new client buffer each (which ran the process out of
// descriptors after about 20000 records and handed the target a null frame).
TEST(AnalogPinsFuzz, TunerChangeRecordsReuseOneFrame) {
  AnalogPinsFuzz target;
  const KS_TVTUNER_CHANGE_INFO info{1, 31, 0x10, 7};
  const std::vector<uint8_t> record = Request(2, 0, 16, &info, sizeof info);
  target.Run(record.data(), record.size());
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 500; ++i) {
    std::vector<uint8_t> input = record;
    input[2] = uint8_t(i % 64);  // every record length the target takes
    target.Run(input.data(), input.size());
  }
  EXPECT_LE(OpenDescriptors(), before + 2);
  EXPECT_EQ(target.Shutdown(), "");
}

}  // namespace
