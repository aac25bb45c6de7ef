// Where a program's processor time goes, by part of the system: a sampling
// profiler inside the process. Every `periodUs` of the process's processor
// time (SIGPROF, which lands on the thread that is running) the handler
// records a short stack; afterwards each sample is charged to the first
// frame outside the C and C++ runtime, by the source folder of its function
// (addr2line over the program's debug information, inlined frames resolved
// to the outermost one in the source tree) or, for the encoder filters'
// shared libraries, by library. Sleeping and waiting cost nothing, so the
// shares are of processor time, whichever thread spent it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cpu_split {

class Sampler {
 public:
  explicit Sampler(size_t capacity = 400000);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // One sampler at a time in a process.
  void Start(int periodUs = 1000);
  // Stops sampling and notes the loaded objects (call it while the code
  // sampled is still loaded).
  void Stop();

  size_t Samples() const;
  // Samples per part: "driver", "simulated card", "kernel stand-in",
  // "kernel streaming", "proxy", "user-mode platform", "video encoder",
  // "audio encoder", "multiplexer", "host" (tools, benchmarks, tests),
  // "runtime" (only C/C++ runtime frames), "unknown".
  std::map<std::string, size_t> Split() const;

 private:
  struct Module {
    uintptr_t begin, end, base;
    std::string path;
  };
  const Module* ModuleOf(uintptr_t pc) const;
  std::string Classify(const std::vector<uintptr_t>& pcs, std::map<uintptr_t, std::string>& sourceOf) const;

  std::vector<Module> modules_;
};

// "part 41.2%, ..." in decreasing order.
std::string Describe(const std::map<std::string, size_t>& split);

}  // namespace cpu_split
