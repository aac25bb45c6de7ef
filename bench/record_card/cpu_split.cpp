/*
 * Splits the process's CPU time among parts of the program by sampling stacks on SIGPROF. Start
 * installs a handler and a CPU-time interval timer; each signal claims a slot through an atomic
 * cursor and stores up to kDepth return addresses in fixed global arrays, so every Sampler shares
 * one set of storage. Stop disarms the timer and records the executable load segments of each
 * loaded object. Split maps frames to objects, resolves source files with one addr2line run per
 * object and names one part per sample; Describe turns the counts into percentages.
 */
#include "bench/record_card/cpu_split.h"

#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace cpu_split {

namespace {

// Also the stride of g_pcs: sample i occupies g_pcs[i * 24] through g_pcs[i * 24 + 23].
constexpr int kDepth = 24;
// The handler's own frame and the signal trampoline come first.
constexpr int kSkipped = 2;

// What the handler fills: fixed storage, an atomic cursor (nothing in the
// handler allocates or locks).
uintptr_t* g_pcs = nullptr;
// Frames actually captured per sample; backtrace returns at most kDepth, so the value fits in a
// byte.
uint8_t* g_depths = nullptr;
size_t g_capacity = 0;
// Keeps counting past capacity while the handler stops writing, so Samples clamps it.
std::atomic<size_t> g_next{0};

// The slot is claimed before anything is written, so signals on different threads fill different
// slots.
void OnProfile(int, siginfo_t*, void*) {
  const size_t i = g_next.fetch_add(1, std::memory_order_relaxed);
  if (i >= g_capacity) return;
  void* frames[kDepth];
  const int n = backtrace(frames, kDepth);
  for (int k = 0; k < n; ++k) g_pcs[i * kDepth + k] = reinterpret_cast<uintptr_t>(frames[k]);
  g_depths[i] = static_cast<uint8_t>(n);
}

// Compares the file name against prefixes of the C and C++ runtimes, the loader, the vDSO and
// sanitizer libraries; rfind at position 0 is a starts-with test, so "libc.so.6" matches "libc.".
bool Runtime(const std::string& path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  for (const char* prefix : {"libc.", "libc-", "libstdc++", "libm.", "libgcc", "ld-linux", "linux-vdso",
                             "libpthread", "libasan", "libubsan", "libtsan"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The part a source file belongs to, or empty outside the source tree.
std::string PartOfSource(const std::string& file) {
  // The first matching prefix wins, so "platform/kernel/" must come before "platform/":
  // "platform/ks/pin.cpp" gives "kernel streaming", "platform/x.cpp" gives "user-mode platform". A
  // file inside the tree that matches no prefix gives "host".
  const std::string root = TVB_SOURCE_DIR;
  if (file.rfind(root, 0) != 0) return {};
  const std::string rel = file.substr(root.size());
  const struct {
    const char* prefix;
    const char* part;
  } parts[] = {
      {"driver/", "driver"},
      {"sim/", "simulated card"},
      {"platform/kernel/", "kernel stand-in"},
      {"platform/ks/", "kernel streaming"},
      {"platform/ksproxy/", "proxy"},
      {"platform/", "user-mode platform"},
      {"filters/video_encoder/", "video encoder"},
      {"filters/audio_encoder/", "audio encoder"},
      {"filters/ps_mux/", "multiplexer"},
      {"filters/", "user-mode platform"},
  };
  for (const auto& p : parts)
    if (rel.rfind(p.prefix, 0) == 0) return p.part;
  return "host";
}

// Encoder and multiplexer libraries are named by file alone, so their frames never need addr2line.
std::string PartOfLibrary(const std::string& path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.find("vidcoder") != std::string::npos) return "video encoder";
  if (name.find("audcoder") != std::string::npos) return "audio encoder";
  if (name.find("psmuxer") != std::string::npos) return "multiplexer";
  return {};
}

}  // namespace

// g_pcs is left uninitialised; only the first g_depths[i] entries of each sample are read, and
// g_depths starts at zero.
Sampler::Sampler(size_t capacity) {
  g_capacity = capacity;
  g_pcs = new uintptr_t[capacity * kDepth];
  g_depths = new uint8_t[capacity]();
  g_next = 0;
  // The unwinder loads itself on first use: never inside the handler.
  void* warm[2];
  backtrace(warm, 2);
}

// The timer is stopped before the arrays are freed, so no handler can write into freed memory.
Sampler::~Sampler() {
  Stop();
  delete[] g_pcs;
  delete[] g_depths;
  g_pcs = nullptr;
  g_depths = nullptr;
  g_capacity = 0;
}

// periodUs goes only into tv_usec, for both the first expiry and the interval. ITIMER_PROF counts
// user and system CPU time, and SA_RESTART resumes system calls the signal interrupts.
void Sampler::Start(int periodUs) {
  struct sigaction action {};
  action.sa_sigaction = &OnProfile;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPROF, &action, nullptr);
  itimerval timer{};
  timer.it_interval.tv_usec = periodUs;
  timer.it_value.tv_usec = periodUs;
  setitimer(ITIMER_PROF, &timer, nullptr);
}

void Sampler::Stop() {
  itimerval off{};
  setitimer(ITIMER_PROF, &off, nullptr);
  // After the timer is off, a SIGPROF that is still pending is ignored rather than handled.
  signal(SIGPROF, SIG_IGN);
  // The module list is built after sampling, so objects loaded during the run are included.
  modules_.clear();
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* modules = static_cast<std::vector<Module>*>(data);
        std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        // The main program comes with an empty name, so its path is read from /proc/self/exe.
        if (path.empty()) {
          char exe[4096];
          const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
          path = n > 0 ? std::string(exe, size_t(n)) : "";
        }
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& p = info->dlpi_phdr[i];
          // Only executable PT_LOAD segments are kept, at load bias plus p_vaddr; an object with
          // several of them gives several entries sharing base and path.
          if (p.p_type != PT_LOAD || !(p.p_flags & PF_X)) continue;
          const uintptr_t begin = info->dlpi_addr + p.p_vaddr;
          modules->push_back({begin, begin + p.p_memsz, info->dlpi_addr, path});
        }
        return 0;
      },
      &modules_);
}

size_t Sampler::Samples() const {
  return std::min(g_next.load(), g_capacity);
}

const Sampler::Module* Sampler::ModuleOf(uintptr_t pc) const {
  for (const Module& m : modules_)
    if (pc >= m.begin && pc < m.end) return &m;
  return nullptr;
}

// Walks frames innermost first. Runtime frames and frames with no resolved part are passed over;
// the first named library or resolved source part decides, and an unmapped frame ends the walk.
// libc, then a driver frame, gives "driver"; libc alone gives "runtime".
std::string Sampler::Classify(const std::vector<uintptr_t>& pcs,
                              std::map<uintptr_t, std::string>& sourceOf) const {
  bool sawRuntime = false;
  for (uintptr_t pc : pcs) {
    const Module* m = ModuleOf(pc);
    if (m == nullptr) return sawRuntime ? "runtime" : "unknown";
    if (Runtime(m->path)) {
      sawRuntime = true;
      continue;
    }
    if (std::string part = PartOfLibrary(m->path); !part.empty()) return part;
    auto it = sourceOf.find(pc);
    if (it != sourceOf.end() && !it->second.empty()) return it->second;
  }
  return sawRuntime ? "runtime" : "unknown";
}

std::map<std::string, size_t> Sampler::Split() const {
  const size_t n = Samples();
  // Every frame that needs its source, per object: one addr2line run each.
  std::map<const Module*, std::vector<uintptr_t>> wanted;
  for (size_t i = 0; i < n; ++i) {
    for (int k = kSkipped; k < g_depths[i]; ++k) {
      const uintptr_t pc = g_pcs[i * kDepth + k];
      const Module* m = ModuleOf(pc);
      if (m == nullptr || Runtime(m->path) || !PartOfLibrary(m->path).empty()) continue;
      wanted[m].push_back(pc);
    }
  }
  std::map<uintptr_t, std::string> sourceOf;
  char dir[] = "/tmp/cpu_split_XXXXXX";
  if (mkdtemp(dir) != nullptr) {
    const std::string in = std::string(dir) + "/pcs", out = std::string(dir) + "/lines";
    for (auto& [module, pcs] : wanted) {
      std::sort(pcs.begin(), pcs.end());
      // Sorting and removing duplicates means each address is looked up once, and the n-th address
      // in the output is pcs[n - 1].
      pcs.erase(std::unique(pcs.begin(), pcs.end()), pcs.end());
      {
        std::ofstream f(in);
        // Return addresses point past the call: look up the call itself.
        for (uintptr_t pc : pcs) f << std::hex << "0x" << (pc - module->base - 1) << "\n";
      }
      // -a prints each address before its locations, and -i adds the functions it is inlined into.
      const std::string command = "addr2line -a -i -e '" + module->path + "' < " + in + " > " + out;
      // A failed run skips the object, and its frames stay unresolved.
      if (std::system(command.c_str()) != 0) continue;
      std::ifstream f(out);
      std::string line;
      size_t index = 0;
      bool decided = true;
      // Each "0x" line starts the next address and clears decided; later location lines are
      // skipped once one of them has resolved to a part.
      while (std::getline(f, line)) {
        if (line.rfind("0x", 0) == 0) {
          decided = false;
          ++index;
          continue;
        }
        if (decided || index == 0 || index > pcs.size()) continue;
        // The innermost location first, then the functions it is inlined
        // into: the first one in the source tree decides.
        const std::string file = line.substr(0, line.rfind(':'));
        if (std::string part = PartOfSource(file); !part.empty()) {
          sourceOf[pcs[index - 1]] = part;
          decided = true;
        }
      }
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);
  }
  std::map<std::string, size_t> split;
  std::vector<uintptr_t> frames;
  for (size_t i = 0; i < n; ++i) {
    // The max keeps the range empty when a sample holds fewer than kSkipped frames, for example 0
    // in a slot the handler never filled; such a sample is classified as "unknown".
    frames.assign(g_pcs + i * kDepth + kSkipped, g_pcs + i * kDepth + std::max<int>(kSkipped, g_depths[i]));
    ++split[Classify(frames, sourceOf)];
  }
  return split;
}

// Sorts by count, largest first, with ties in descending name order. {driver: 3, host: 1} gives
// "driver 75.0%, host 25.0%"; an empty map gives an empty string.
std::string Describe(const std::map<std::string, size_t>& split) {
  size_t total = 0;
  for (const auto& [part, count] : split) total += count;
  std::vector<std::pair<size_t, std::string>> order;
  for (const auto& [part, count] : split) order.emplace_back(count, part);
  std::sort(order.rbegin(), order.rend());
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(1);
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) s << ", ";
    s << order[i].second << " " << (total != 0 ? 100.0 * double(order[i].first) / double(total) : 0.0) << "%";
  }
  return s.str();
}

}  // namespace cpu_split
