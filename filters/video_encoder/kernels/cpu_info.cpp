/*
 * Detects the processor's features through CPUID and its topology by pinning the thread to each
 * processor in turn, and fills a kernel dispatch table with one form per slot. DetectCpuFeatures
 * turns CPUID answers into a flag word, SelectKernels maps that word to a full table, and MCpuInfo
 * copies the table into the one it was given, storing a slot only when it changes. All processor
 * and OS access goes through an MProcessorProvider. GetCpuInfo builds a single process-wide
 * MCpuInfo over the host provider and a static table; GetKernels reads that table.
 */
#include "filters/video_encoder/kernels/cpu_info.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>

#include "filters/video_encoder/kernels/kernel_forms.h"

#if TVB_ARCH_X86
#include <cpuid.h>
#endif
#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

namespace {

constexpr uint32_t Bit(int n) {
  return uint32_t{1} << n;
}

class MHostProcessorProvider final : public MProcessorProvider {
 public:
  // On x86 the intrinsic always succeeds, so true is returned unconditionally; elsewhere the
  // registers are zeroed and false tells callers there is no CPUID.
  bool Cpuid(uint32_t leaf, uint32_t subleaf, MCpuidRegs& regs) override {
#if TVB_ARCH_X86
    __cpuid_count(leaf, subleaf, regs.eax, regs.ebx, regs.ecx, regs.edx);
    return true;
#else
    (void)leaf;
    (void)subleaf;
    regs = {};
    return false;
#endif
  }

  bool GetProcessAffinityMask(uint64_t& processMask, uint64_t& systemMask) override {
#if defined(__linux__)
    // Only the first 64 processors are read into processMask, and systemMask is built from the
    // configured processor count. For example, 8 configured gives 0xFF. A count of 64 or more
    // gives all ones, which also avoids shifting by 64.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
    processMask = 0;
    for (int i = 0; i < 64; ++i)
      if (CPU_ISSET(i, &set)) processMask |= uint64_t{1} << i;
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    if (configured <= 0) return false;
    systemMask = configured >= 64 ? ~uint64_t{0} : (uint64_t{1} << configured) - 1;
    return true;
#else
    (void)processMask;
    (void)systemMask;
    return false;
#endif
  }

  // Only the low 64 bits of the mask can be expressed; pid 0 applies the affinity to the calling
  // thread.
  bool SetThreadAffinityMask(uint64_t mask) override {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < 64; ++i)
      if (mask & (uint64_t{1} << i)) CPU_SET(i, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
#else
    (void)mask;
    return false;
#endif
  }

  void YieldProcessor() override {
#if defined(__linux__)
    // Off Linux this does nothing, so a new affinity takes effect whenever the scheduler next
    // moves the thread.
    sched_yield();
#endif
  }

  void OutputDebugString(const char* text) override {
    // The sink is loaded once per call, so a concurrent SetProcessorDebugSink swap yields either
    // the old sink or the new one. A null sink discards the text.
    if (MProcessorDebugSink sink = DebugSink().load()) sink(text);
  }

  void WriteStandardOutput(const char* text) override {
    std::fputs(text, stdout);
    // The flush pushes each fragment of the report to the descriptor at once. The test that
    // captures stdout relies on this to see it whole.
    std::fflush(stdout);
  }

  static std::atomic<MProcessorDebugSink>& DebugSink() {
    // A function-local static is initialised on first use and shared by every caller and by
    // SetProcessorDebugSink.
    static std::atomic<MProcessorDebugSink> sink{nullptr};
    return sink;
  }
};

// Whether leaf 0 names `vendor` (12 bytes in EBX, EDX, ECX order).
bool VendorIs(const MCpuidRegs& leaf0, const char* vendor) {
  // The thirteenth byte stays zero, so strcmp sees a terminated 12-character name.
  char name[13] = {};
  std::memcpy(name, &leaf0.ebx, 4);
  std::memcpy(name + 4, &leaf0.edx, 4);
  std::memcpy(name + 8, &leaf0.ecx, 4);
  return std::strcmp(name, vendor) == 0;
}

// Field width of an APIC id part that counts n things.
int FieldWidth(uint32_t n) {
  // The width is the number of bits needed for n - 1. For example, n = 1 gives 0, n = 2 gives 1, n
  // = 4 gives 2 and n = 8 gives 3. An n of 0 wraps to 0xFFFF and gives 16.
  const uint32_t m = (n - 1) & 0xFFFF;
  if (m == 0) return 0;
  int width = 0;
  while ((m >> width) != 0) ++width;
  return width;
}

// Stores `value` into `slot` only when it differs, so that a refill on the
// same processor writes nothing that running encoders read.
template <typename T>
void StoreIfChanged(T& slot, T value) {
  if (slot != value) slot = value;
}

// Zero-initialised at first use; it is the table GetCpuInfo fills and GetKernels exposes.
MKernelTable& ProcessKernelTable() {
  static MKernelTable table{};
  return table;
}

}  // namespace

MProcessorProvider& HostProcessorProvider() {
  static MHostProcessorProvider provider;
  return provider;
}

void SetProcessorDebugSink(MProcessorDebugSink sink) {
  MHostProcessorProvider::DebugSink().store(sink);
}

uint32_t DetectCpuFeatures(MProcessorProvider& provider) {
  MCpuidRegs r;
  // A CPUID that cannot run yields an empty word, which SelectKernels turns into the all-C table.
  if (!provider.Cpuid(0, 0, r)) return 0;
  uint32_t flags = CpuFlagCpuid;
  const bool amd = VendorIs(r, "AuthenticAMD");
  // A maximum standard leaf of 0 means leaf 1 must not be read.
  if (r.eax == 0) return flags;

  flags |= CpuFlagStdFeatures;
  MCpuidRegs l1;
  // The result is ignored; a failed call leaves l1 zeroed by its initialisers, so no feature bits
  // are set.
  provider.Cpuid(1, 0, l1);
  if (l1.edx & Bit(4)) flags |= CpuFlagTsc;
  if (l1.edx & Bit(23)) flags |= CpuFlagMmx;
  if (l1.edx & Bit(15)) flags |= CpuFlagCmov;
  if (l1.edx & Bit(12)) flags |= CpuFlagP6Mtrr;
  // The SSE bit alone also grants the MMX-extension and SSE-FP flags.
  if (l1.edx & Bit(25)) flags |= CpuFlagMmxExt | CpuFlagSseFp | CpuFlagSse;
  if (l1.edx & Bit(26)) flags |= CpuFlagSse2;
  if (l1.ecx & Bit(0)) flags |= CpuFlagSse3;

  MCpuidRegs ext;
  provider.Cpuid(0x80000000u, 0, ext);
  // The maximum extended leaf must be strictly above 0x80000000 for leaf 0x80000001 to exist.
  if (ext.eax <= 0x80000000u) return flags;
  flags |= CpuFlagExtFeatures;
  MCpuidRegs e1;
  provider.Cpuid(0x80000001u, 0, e1);
  if (e1.edx & Bit(31)) flags |= CpuFlag3DNow;

  // 3DNow! is accepted from any vendor, but the bits below are honoured only for AMD.
  if (!amd) return flags;
  if (e1.edx & Bit(30)) flags |= CpuFlag3DNowExt;
  // The MMX-extension flag comes from extended bit 22 only when SSE has not already set it.
  if (!(flags & CpuFlagMmxExt) && (e1.edx & Bit(22))) flags |= CpuFlagMmxExt;
  const uint32_t signature = l1.eax & 0xFFF;
  // The low twelve bits of leaf 1 EAX must fall in the window. For example, 0x58C sets the K6 MTRR
  // flag, while 0x587 and 0x600 do not.
  if (signature >= 0x588 && signature <= 0x5FF) flags |= CpuFlagK6Mtrr;
  return flags;
}

// Every slot starts at its C form and the feature blocks then override it in order, so a later
// block wins. For an Athlon (3DNow! and MMX-ext), the 3DNow! block first sets the MMX variance,
// the 3DNow! prediction set and the 3DNow! inverse DCT; the MMX-ext block then replaces the
// inverse DCT. SSE2 overrides all slots except SqDiff16[1..3], which keep the MMX-ext forms.
MKernelTable SelectKernels(uint32_t flags) {
  MKernelTable t{};
  for (int hp = 0; hp < 4; ++hp) {
    t.Sad16[hp] = kSad16_C[hp];
    t.SqDiff16[hp] = kSqDiff16_C[hp];
  }
  t.Variance16x16 = Variance16x16_C;
  t.GreyDeviation16x16 = GreyDeviation16x16_C;
  t.ForwardDct8x8 = ForwardDct8x8_C;
  t.InverseDct8x8 = InverseDct8x8_C;
  for (int i = 0; i < 16; ++i) t.PredictTable[i] = kPredict_C[i];

#if TVB_ARCH_X86
  auto takePredictSet = [&t](const PredictFn* set) {
    for (int i = 0; i < 16; ++i) t.PredictTable[i] = set[i];
  };
  if (flags & CpuFlag3DNow) {
    // Without the build option the 3DNow! inverse DCT is missing and that
    // processor class keeps the C form.
    if (Dct8x8Fn idct = InverseDct8x8_3DNowForm()) t.InverseDct8x8 = idct;
    t.Variance16x16 = Variance16x16_Mmx;
    // The 3DNow! prediction set needs the MMX extensions as well; a K6-2 keeps the C set.
    if (flags & CpuFlagMmxExt) takePredictSet(kPredict_3DNow);
  }
  // SSE replaces any 3DNow! prediction set chosen just above.
  if (flags & CpuFlagSse) takePredictSet(kPredict_Sse);
  if (flags & CpuFlagMmxExt) {
    for (int hp = 0; hp < 4; ++hp) {
      t.Sad16[hp] = kSad16_MmxExt[hp];
      t.SqDiff16[hp] = kSqDiff16_MmxExt[hp];
    }
    t.InverseDct8x8 = InverseDct8x8_MmxExt;
    t.GreyDeviation16x16 = GreyDeviation16x16_MmxExt;
    t.Variance16x16 = Variance16x16_Mmx;
  }
  if (flags & CpuFlagSse2) {
    takePredictSet(kPredict_Sse2);
    for (int hp = 0; hp < 4; ++hp) t.Sad16[hp] = kSad16_Sse2[hp];
    t.SqDiff16[0] = SqDiff16Full_Sse2;
    t.ForwardDct8x8 = ForwardDct8x8_Sse2;
    t.InverseDct8x8 = InverseDct8x8_Sse2;
    t.Variance16x16 = Variance16x16_Sse2;
    t.GreyDeviation16x16 = GreyDeviation16x16_Sse2;
  }
#else
  (void)flags;
#endif
  return t;
}

int DetectProcessorTopology(MProcessorProvider& provider, uint32_t& logicalCount, uint32_t& coreCount,
                            uint32_t& packageCount) {
  // Outputs are reset first, so every return path leaves defined counts.
  logicalCount = 0;
  coreCount = 1;
  packageCount = 1;
  uint64_t processMask = 0, systemMask = 0;
  // A failed query is treated like a restricted process: nothing is detected.
  if (!provider.GetProcessAffinityMask(processMask, systemMask) || processMask != systemMask)
    return TopologyAffinityRestricted;

  uint32_t perPackage = 1, coresPerPackage = 1;
  MCpuidRegs l0;
  if (provider.Cpuid(0, 0, l0)) {
    MCpuidRegs l1;
    // Logical-per-package and core counts are read only for GenuineIntel parts with the HTT bit
    // (leaf 1 EDX bit 28). Any other processor keeps 1 and 1, so its APIC ids are read as package
    // ids alone.
    if (VendorIs(l0, "GenuineIntel") && l0.eax >= 1 && provider.Cpuid(1, 0, l1) && (l1.edx & Bit(28))) {
      perPackage = (l1.ebx >> 16) & 0xFF;
      MCpuidRegs l4;
      // Leaf 4 EAX bits 26–31 hold cores per package minus one.
      if (l0.eax >= 4 && provider.Cpuid(4, 0, l4)) coresPerPackage = ((l4.eax >> 26) & 0x3F) + 1;
    }
  }
  const uint32_t perCore = perPackage / coresPerPackage;
  // The APIC id splits into the low wT bits (thread within core), the next wC bits (core), and the
  // bits from wL up (package).
  const int wT = FieldWidth(perCore), wC = FieldWidth(coresPerPackage), wL = FieldWidth(perPackage);

  std::set<uint32_t> cores, packages;
  for (int i = 0; i < 32; ++i) {
    const uint64_t mask = uint64_t{1} << i;
    // At most the first 32 processors are visited, and the loop stops once the bit passes the
    // system mask.
    if (mask > systemMask) break;
    // A processor the thread cannot be pinned to is skipped and not counted.
    if (!provider.SetThreadAffinityMask(mask)) continue;
    // The yield lets the thread move to the pinned processor before CPUID reads its APIC id.
    provider.YieldProcessor();
    MCpuidRegs l1;
    provider.Cpuid(1, 0, l1);
    const uint32_t apicId = l1.ebx >> 24;
    const uint32_t coreId = (apicId >> wT) & ((uint32_t{1} << wC) - 1);
    const uint32_t packageId = apicId & ~((uint32_t{1} << wL) - 1) & 0xFF;
    // Adding the package bits keeps core 0 of package 0 distinct from core 0 of package 2.
    cores.insert(coreId | packageId);
    packages.insert(packageId);
    ++logicalCount;
  }
  // The thread's affinity goes back to the whole process mask after enumeration.
  provider.SetThreadAffinityMask(processMask);
  provider.YieldProcessor();

  // With fewer than two logical processors found, the counts stay at 1.
  if (logicalCount >= 2) {
    coreCount = static_cast<uint32_t>(cores.size());
    packageCount = static_cast<uint32_t>(packages.size());
  }
  // More cores than packages means multi-core. Within each branch, perCore 1 means not HT-capable,
  // and fewer cores than logical processors means HT is on.
  if (coreCount > packageCount) {
    if (perCore == 1) return TopologyMultiCoreNotCapable;
    return coreCount < logicalCount ? TopologyMultiCoreHtEnabled : TopologyMultiCoreHtDisabled;
  }
  if (perCore == 1) return TopologyHtNotCapable;
  return coreCount < logicalCount ? TopologyHtEnabled : TopologyHtDisabled;
}

const char* TopologyStatusText(int status) {
  switch (status) {
    case TopologyHtEnabled:
      // Each text ends after "Multi-processor: " so the caller can append the yes/no answer.
      return "\tHyper-Threading Technology: Enabled  \n\tMulti-core: No \n\tMulti-processor: ";
    case TopologyHtDisabled:
      return "\tHyper-Threading Technology: Disabled  \n\tMulti-core: No \n\tMulti-processor: ";
    case TopologyHtNotCapable:
      return "\tHyper-Threading Technology: Not capable  \n\tMulti-core: No \n\tMulti-processor: ";
    case TopologyMultiCoreNotCapable:
      return "\tHyper-Threading Technology: not capable  \n\tMulti-core: Yes \n\tMulti-processor: ";
    case TopologyMultiCoreHtEnabled:
      return "\tHyper-Threading Technology: Enabled  \n\tMulti-core: Yes \n\tMulti-processor: ";
    case TopologyMultiCoreHtDisabled:
      return "\tHyper-Threading Technology: Disabled  \n\tMulti-core: Yes \n\tMulti-processor: ";
    default:
      return "";
  }
}

MCpuInfo::MCpuInfo(MProcessorProvider& provider, MKernelTable& table) : provider_(&provider), table_(&table) {
  FillKernelTable();
  // The counts are reset after the fill and before the report, so a restricted affinity leaves
  // them at 1.
  coreCount = 1;
  packageCount = 1;
  ReportProcessorTopology();
}

void MCpuInfo::FillKernelTable() {
  // The complete table is worked out before any slot of the shared table is touched.
  const uint32_t features = DetectCpuFeatures(*provider_);
  const MKernelTable chosen = SelectKernels(features);
  if (features & CpuFlag3DNow) provider_->OutputDebugString(" 3DNow");
  if (features & CpuFlagSse2) provider_->OutputDebugString(" SSE2");

  // StoreIfChanged means a refill on the same processor writes nothing that encoder threads read.
  StoreIfChanged(flags, features);
  MKernelTable& t = *table_;
  for (int hp = 0; hp < 4; ++hp) {
    StoreIfChanged(t.Sad16[hp], chosen.Sad16[hp]);
    StoreIfChanged(t.SqDiff16[hp], chosen.SqDiff16[hp]);
  }
  StoreIfChanged(t.Variance16x16, chosen.Variance16x16);
  StoreIfChanged(t.GreyDeviation16x16, chosen.GreyDeviation16x16);
  StoreIfChanged(t.ForwardDct8x8, chosen.ForwardDct8x8);
  StoreIfChanged(t.InverseDct8x8, chosen.InverseDct8x8);
  for (int i = 0; i < 16; ++i) StoreIfChanged(t.PredictTable[i], chosen.PredictTable[i]);
}

void MCpuInfo::ReportProcessorTopology() {
  uint32_t logical = 0, cores = 1, packages = 1;
  const int status = DetectProcessorTopology(*provider_, logical, cores, packages);
  // A restricted or failed affinity query prints nothing and leaves the counts untouched.
  if (status == TopologyAffinityRestricted) return;
  provider_->WriteStandardOutput(TopologyStatusText(status));
  // One package or fewer answers "No"; more than one answers "yes".
  provider_->WriteStandardOutput(packages <= 1 ? "No\n" : "yes\n");
  coreCount = cores;
  packageCount = packages;
}

MCpuInfo& GetCpuInfo() {
  // C++ guarantees this static is initialised exactly once, even when threads race on the first
  // call.
  static MCpuInfo info(HostProcessorProvider(), ProcessKernelTable());
  return info;
}

const MKernelTable& GetKernels() {
  return GetCpuInfo().Kernels();
}

#if !TVB_ARCH_X86
// Without x86 there is no MMX form; the exact C form gives the same sums.
int BiSqDiff16(const uint8_t* referenceA, const uint8_t* referenceB, const uint8_t* current, int stride,
               int hxA, int hyA, int hxB, int hyB, int rows) {
  // Delegates to the C form when no x86 kernels are built.
  return BiSqDiff16_C(referenceA, referenceB, current, stride, hxA, hyA, hxB, hyB, rows);
}
// Without MMX there is no register state to release.
void ClearMmxState() {}
#endif
