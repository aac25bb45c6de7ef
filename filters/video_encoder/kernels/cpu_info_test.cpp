/*
 * Exercises feature detection, kernel selection and topology detection against FakeProcessor
 * profiles that script CPUID answers, affinity masks and which processors can be pinned. Each
 * profile is traced to an exact flag word, dispatch table, topology status and counts, report text
 * and debug text. Host tests compare live detection with what MCpuInfo prints and sends to a
 * chosen debug sink. Another host test checks that repeated refills of the process instance leave
 * the table unchanged while a second thread keeps calling a kernel through it. The final test
 * checks that ClearMmxState lets x87 arithmetic work after an MMX-register kernel.
 */
#include "filters/video_encoder/kernels/cpu_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "filters/video_encoder/kernels/kernel_forms.h"
#include "filters/video_encoder/kernels/testing/fake_processor.h"

namespace {

// Leaf 1 EDX bit positions, matching those DetectCpuFeatures tests.
constexpr uint32_t kEdxTsc = 1u << 4, kEdxMtrr = 1u << 12, kEdxCmov = 1u << 15, kEdxMmx = 1u << 23,
                   kEdxSse = 1u << 25, kEdxSse2 = 1u << 26, kEdxHtt = 1u << 28;
// Leaf 0x80000001 EDX bit positions.
constexpr uint32_t kExtMmxExt = 1u << 22, kExt3DNowExt = 1u << 30, kExt3DNow = 1u << 31;

// Processor profiles of the classes the dispatch table distinguishes.
FakeProcessor NoExtension() {
  FakeProcessor p;
  p.leaf1Edx = kEdxTsc;
  return p;
}
// Signature 0x58C lies inside the 0x588–0x5FF window, so the K6 MTRR flag is expected. There is no
// MMX-ext, because extended bit 22 is clear.
FakeProcessor K6_2() {  // 3DNow! only
  FakeProcessor p;
  p.vendor = "AuthenticAMD";
  p.signature = 0x58C;
  p.leaf1Edx = kEdxTsc | kEdxMmx;
  p.maxExtLeaf = 0x80000001u;
  p.ext1Edx = kExt3DNow;
  return p;
}
// No SSE in leaf 1, so the MMX-ext flag can come only from AMD extended bit 22.
FakeProcessor Athlon() {  // MMX extensions and 3DNow!, no SSE
  FakeProcessor p;
  p.vendor = "AuthenticAMD";
  p.signature = 0x642;
  p.leaf1Edx = kEdxTsc | kEdxMmx | kEdxCmov | kEdxMtrr;
  p.maxExtLeaf = 0x80000001u;
  p.ext1Edx = kExtMmxExt | kExt3DNow | kExt3DNowExt;
  return p;
}
// The extended maximum leaf is left at its default, and the expected word carries no
// CpuFlagExtFeatures.
FakeProcessor PentiumIII() {  // SSE, no SSE2
  FakeProcessor p;
  p.maxLeaf = 2;
  p.leaf1Edx = kEdxTsc | kEdxMmx | kEdxCmov | kEdxMtrr | kEdxSse;
  return p;
}
FakeProcessor Pentium4() {  // SSE2 and SSE3
  FakeProcessor p;
  p.maxLeaf = 5;
  p.signature = 0xF41;
  p.leaf1Edx = kEdxTsc | kEdxMmx | kEdxCmov | kEdxMtrr | kEdxSse | kEdxSse2;
  // ECX bit 0 sets the SSE3 flag.
  p.leaf1Ecx = 1;
  p.maxExtLeaf = 0x80000008u;
  return p;
}

TEST(DetectCpuFeaturesTest, FeatureWordPerProfile) {
  struct Case {
    const char* name;
    FakeProcessor processor;
    uint32_t flags;
  } cases[] = {
      {"no extension", NoExtension(), CpuFlagCpuid | CpuFlagStdFeatures | CpuFlagTsc},
      {"K6-2", K6_2(),
       CpuFlagCpuid | CpuFlagStdFeatures | CpuFlagExtFeatures | CpuFlagTsc | CpuFlagMmx | CpuFlag3DNow |
           CpuFlagK6Mtrr},
      {"Athlon", Athlon(),
       CpuFlagCpuid | CpuFlagStdFeatures | CpuFlagExtFeatures | CpuFlagTsc | CpuFlagMmx | CpuFlagCmov |
           CpuFlagP6Mtrr | CpuFlag3DNow | CpuFlag3DNowExt | CpuFlagMmxExt},
      {"Pentium III", PentiumIII(),
       CpuFlagCpuid | CpuFlagStdFeatures | CpuFlagTsc | CpuFlagMmx | CpuFlagCmov | CpuFlagP6Mtrr |
           CpuFlagMmxExt | CpuFlagSseFp | CpuFlagSse},
      {"Pentium 4", Pentium4(),
       CpuFlagCpuid | CpuFlagStdFeatures | CpuFlagExtFeatures | CpuFlagTsc | CpuFlagMmx | CpuFlagCmov |
           CpuFlagP6Mtrr | CpuFlagMmxExt | CpuFlagSseFp | CpuFlagSse | CpuFlagSse2 | CpuFlagSse3},
  };
  for (auto& c : cases) EXPECT_EQ(DetectCpuFeatures(c.processor), c.flags) << c.name;
}

TEST(DetectCpuFeaturesTest, FaultsAndVendorRules) {
  FakeProcessor faulting;
  faulting.cpuidFaults = true;
  EXPECT_EQ(DetectCpuFeatures(faulting), 0u);

  // Leaf 0 reports maximum leaf 0, so detection stops with only CpuFlagCpuid despite the Pentium 4
  // bits.
  FakeProcessor noLeaves = Pentium4();
  noLeaves.maxLeaf = 0;
  EXPECT_EQ(DetectCpuFeatures(noLeaves), CpuFlagCpuid);

  // Extended leaf 0x80000000 exactly: not "above", so no extended features.
  FakeProcessor atBoundary = K6_2();
  atBoundary.maxExtLeaf = 0x80000000u;
  EXPECT_EQ(DetectCpuFeatures(atBoundary) & (CpuFlagExtFeatures | CpuFlag3DNow), 0u);

  // 3DNow! counts for any vendor; the AMD-only bits do not.
  FakeProcessor other = Athlon();
  // Any vendor other than AuthenticAMD loses extended bits 30 and 22. With no SSE in leaf 1,
  // MMX-ext is then absent too.
  other.vendor = "CyrixInstead";
  const uint32_t flags = DetectCpuFeatures(other);
  EXPECT_TRUE(flags & CpuFlag3DNow);
  EXPECT_FALSE(flags & (CpuFlag3DNowExt | CpuFlagMmxExt));

  // K6 MTRR signature window 0x588 .. 0x5FF.
  for (uint32_t sig : {0x587u, 0x588u, 0x5FFu, 0x600u}) {
    FakeProcessor k6 = K6_2();
    // The 0xA000 bits lie above the 0xFFF mask applied to leaf 1 EAX, so only the low twelve bits
    // decide.
    k6.signature = 0xA000 | sig;
    EXPECT_EQ((DetectCpuFeatures(k6) & CpuFlagK6Mtrr) != 0, sig >= 0x588 && sig <= 0x5FF) << std::hex << sig;
  }
}

#if TVB_ARCH_X86
// The forms of each processor class, written out slot by slot.
enum class SetKind { C, ThreeDNow, Sse, Sse2 };
// sq0 is separate because SSE2 replaces only SqDiff16[0] and leaves entries 1 to 3 with the
// MMX-ext forms.
struct ClassForms {
  const Sad16Fn* sad;
  SqDiff16Fn sq0;
  const SqDiff16Fn* sq123;
  Variance16x16Fn variance;
  GreyDeviation16x16Fn grey;
  Dct8x8Fn fdct;
  Dct8x8Fn idct;
  const PredictFn* predict;
};

MKernelTable TableOf(const ClassForms& f) {
  MKernelTable t{};
  for (int hp = 0; hp < 4; ++hp) t.Sad16[hp] = f.sad[hp];
  t.SqDiff16[0] = f.sq0;
  // sq123 is indexed at 1..3 directly, so whole four-entry arrays are passed.
  for (int hp = 1; hp < 4; ++hp) t.SqDiff16[hp] = f.sq123[hp];
  t.Variance16x16 = f.variance;
  t.GreyDeviation16x16 = f.grey;
  t.ForwardDct8x8 = f.fdct;
  t.InverseDct8x8 = f.idct;
  for (int i = 0; i < 16; ++i) t.PredictTable[i] = f.predict[i];
  return t;
}

TEST(SelectKernelsTest, TablePerProcessorClass) {
  // Without the 3DNow! build option, SelectKernels keeps the C inverse DCT.
  const Dct8x8Fn idct3DNow = KernelForms3DNowBuilt() ? InverseDct8x8_3DNowForm() : InverseDct8x8_C;
  FakeProcessor athlonNo3DNow = Athlon();  // MMX extensions without 3DNow!
  // Clearing the 3DNow! bits keeps MMX-ext but drops the 3DNow! prediction set.
  athlonNo3DNow.ext1Edx = kExtMmxExt;
  FakeProcessor athlonXp = Athlon();  // SSE and 3DNow!
  // Adding SSE makes the SSE prediction set replace the 3DNow! set.
  athlonXp.leaf1Edx |= kEdxSse;
  FakeProcessor athlon64 = Athlon();
  athlon64.leaf1Edx |= kEdxSse | kEdxSse2;

  struct Case {
    const char* name;
    FakeProcessor processor;
    ClassForms forms;
  } cases[] = {
      {"no extension",
       NoExtension(),
       {kSad16_C, kSqDiff16_C[0], kSqDiff16_C, Variance16x16_C, GreyDeviation16x16_C, ForwardDct8x8_C,
        InverseDct8x8_C, kPredict_C}},
      {"3DNow! only",
       K6_2(),
       {kSad16_C, kSqDiff16_C[0], kSqDiff16_C, Variance16x16_Mmx, GreyDeviation16x16_C, ForwardDct8x8_C,
        idct3DNow, kPredict_C}},
      {"MMX-ext and 3DNow!, no SSE",
       Athlon(),
       {kSad16_MmxExt, kSqDiff16_MmxExt[0], kSqDiff16_MmxExt, Variance16x16_Mmx, GreyDeviation16x16_MmxExt,
        ForwardDct8x8_C, InverseDct8x8_MmxExt, kPredict_3DNow}},
      {"MMX-ext, no 3DNow!, no SSE",
       athlonNo3DNow,
       {kSad16_MmxExt, kSqDiff16_MmxExt[0], kSqDiff16_MmxExt, Variance16x16_Mmx, GreyDeviation16x16_MmxExt,
        ForwardDct8x8_C, InverseDct8x8_MmxExt, kPredict_C}},
      {"SSE, no SSE2",
       PentiumIII(),
       {kSad16_MmxExt, kSqDiff16_MmxExt[0], kSqDiff16_MmxExt, Variance16x16_Mmx, GreyDeviation16x16_MmxExt,
        ForwardDct8x8_C, InverseDct8x8_MmxExt, kPredict_Sse}},
      {"SSE and 3DNow!, no SSE2",
       athlonXp,
       {kSad16_MmxExt, kSqDiff16_MmxExt[0], kSqDiff16_MmxExt, Variance16x16_Mmx, GreyDeviation16x16_MmxExt,
        ForwardDct8x8_C, InverseDct8x8_MmxExt, kPredict_Sse}},
      {"SSE2",
       Pentium4(),
       {kSad16_Sse2, SqDiff16Full_Sse2, kSqDiff16_MmxExt, Variance16x16_Sse2, GreyDeviation16x16_Sse2,
        ForwardDct8x8_Sse2, InverseDct8x8_Sse2, kPredict_Sse2}},
      {"SSE2 and 3DNow!",
       athlon64,
       {kSad16_Sse2, SqDiff16Full_Sse2, kSqDiff16_MmxExt, Variance16x16_Sse2, GreyDeviation16x16_Sse2,
        ForwardDct8x8_Sse2, InverseDct8x8_Sse2, kPredict_Sse2}},
  };
  // The constructor's table must match both the spelled-out forms and SelectKernels of the flags
  // it detected.
  for (auto& c : cases) {
    MKernelTable table{};
    MCpuInfo info(c.processor, table);
    EXPECT_EQ(table, TableOf(c.forms)) << c.name;
    EXPECT_EQ(table, SelectKernels(info.flags)) << c.name;
  }
}

// The SSE2 set borrows the MMX-extension kernels at entries 5 and 13 only;
// the 3DNow! and SSE sets differ only at entry 0.
TEST(SelectKernelsTest, PredictionSetsShareWhereTheyShould) {
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(kPredict_Sse2[i] == kPredict_Sse[i], i == 5 || i == 13) << i;
    EXPECT_EQ(kPredict_3DNow[i] == kPredict_Sse[i], i != 0) << i;
  }
}
#endif

// A machine with `processors` processors whose APIC ids are given.
FakeProcessor Machine(std::vector<uint32_t> apicIds) {
  FakeProcessor p;
  // Both masks cover exactly the listed processors; for example, three ids give 0b111, so the
  // affinity is not restricted.
  p.systemMask = p.processMask = (uint64_t{1} << apicIds.size()) - 1;
  for (size_t i = 0; i < apicIds.size(); ++i) p.apicIdByProcessor[static_cast<int>(i)] = apicIds[i];
  return p;
}

TEST(ProcessorTopologyTest, StatusAndCounts) {
  struct Case {
    const char* name;
    FakeProcessor processor;
    int status;
    uint32_t logical, cores, packages;
  };
  FakeProcessor htSingle = Machine({0, 1});  // one core, hyper-threading on
  htSingle.maxLeaf = 4;
  htSingle.leaf1Edx = kEdxHtt;
  // Two logical processors per package with leaf 4 zero gives one core, so perCore is 2, wT is 1
  // and wL is 1. APIC ids 0 and 1 share core 0 and package 0, so one core against two logical
  // processors gives HtEnabled.
  htSingle.leaf1Ebx = 2 << 16;

  // Without GenuineIntel every width is 0, so each APIC id becomes its own package and core.
  FakeProcessor amdDual = Machine({0, 1});  // not GenuineIntel: each core looks like a package
  amdDual.vendor = "AuthenticAMD";

  FakeProcessor intelDual = Machine({0, 1});  // two cores, no hyper-threading
  intelDual.maxLeaf = 4;
  intelDual.leaf1Edx = kEdxHtt;
  intelDual.leaf1Ebx = 2 << 16;
  // Leaf 4 bits 26 and up give 1 + 1 = 2 cores, so perCore is 1. APIC ids 0 and 1 become cores 0
  // and 1 of package 0, giving MultiCoreNotCapable.
  intelDual.leaf4Eax = 1u << 26;

  FakeProcessor intelQuadHt = Machine({0, 1, 2, 3, 4, 5, 6, 7});  // 4 cores x 2 threads
  intelQuadHt.maxLeaf = 4;
  intelQuadHt.leaf1Edx = kEdxHtt;
  intelQuadHt.leaf1Ebx = 8 << 16;
  // perPackage is 8, there are 4 cores and perCore is 2, so wT = 1, wC = 2 and wL = 3. Ids 0–7 map
  // to cores 0,0,1,1,2,2,3,3, all in package 0. Four cores against eight logical processors gives
  // MultiCoreHtEnabled.
  intelQuadHt.leaf4Eax = 3u << 26;

  // With wL = 1, ids 0 and 2 land in packages 0 and 2. Two cores equal two logical processors, so
  // HT is reported capable but off.
  FakeProcessor htCapableOff = Machine({0, 2});  // HT capable package, sibling disabled
  htCapableOff.maxLeaf = 4;
  htCapableOff.leaf1Edx = kEdxHtt;
  htCapableOff.leaf1Ebx = 2 << 16;

  // Ids 0–3 fall in packages 0 and 2, with one core each. Two cores against four logical
  // processors and no more cores than packages gives TopologyHtEnabled.
  FakeProcessor twoPackagesHt = Machine({0, 1, 2, 3});  // two packages, one core and two threads each
  twoPackagesHt.maxLeaf = 4;
  twoPackagesHt.leaf1Edx = kEdxHtt;
  twoPackagesHt.leaf1Ebx = 2 << 16;

  // One logical processor leaves the counts at 1, and perCore 1 gives HtNotCapable.
  FakeProcessor single = Machine({0});

  Case cases[] = {
      {"single-core HT", htSingle, TopologyHtEnabled, 2, 1, 1},
      {"AMD dual-core", amdDual, TopologyHtNotCapable, 2, 2, 2},
      {"Intel dual-core", intelDual, TopologyMultiCoreNotCapable, 2, 2, 1},
      {"Intel quad-core HT", intelQuadHt, TopologyMultiCoreHtEnabled, 8, 4, 1},
      {"HT capable, off", htCapableOff, TopologyHtDisabled, 2, 2, 2},
      {"two HT packages", twoPackagesHt, TopologyHtEnabled, 4, 2, 2},
      {"one processor", single, TopologyHtNotCapable, 1, 1, 1},
  };
  for (auto& c : cases) {
    // Seeding with 99 shows that every output is written.
    uint32_t logical = 99, cores = 99, packages = 99;
    EXPECT_EQ(DetectProcessorTopology(c.processor, logical, cores, packages), c.status) << c.name;
    EXPECT_EQ(logical, c.logical) << c.name;
    EXPECT_EQ(cores, c.cores) << c.name;
    EXPECT_EQ(packages, c.packages) << c.name;
    // The thread's affinity goes back to the process mask.
    EXPECT_EQ(c.processor.threadMask, c.processor.processMask) << c.name;
  }
}

TEST(ProcessorTopologyTest, EnumerationLimitsAndFailures) {
  FakeProcessor all32;
  // All 32 bits are set, so the loop ends on its count of 32 rather than on the system mask.
  all32.systemMask = all32.processMask = 0xFFFFFFFFu;
  all32.vendor = "AuthenticAMD";
  for (int i = 0; i < 32; ++i) all32.apicIdByProcessor[i] = static_cast<uint32_t>(i);
  uint32_t logical = 0, cores = 0, packages = 0;
  DetectProcessorTopology(all32, logical, cores, packages);
  EXPECT_EQ(logical, 32u);
  EXPECT_EQ(all32.pinnedMasks.size(), 33u);  // 32 processors, then the process mask again
  EXPECT_EQ(packages, 32u);

  FakeProcessor restricted = Machine({0, 1});
  // A process mask of 1 against a system mask of 3 makes the topology code return before any
  // pinning.
  restricted.processMask = 1;
  EXPECT_EQ(DetectProcessorTopology(restricted, logical, cores, packages), TopologyAffinityRestricted);
  EXPECT_EQ(cores, 1u);
  EXPECT_EQ(packages, 1u);
  EXPECT_TRUE(restricted.pinnedMasks.empty());

  FakeProcessor queryFails = Machine({0, 1});
  queryFails.affinityQueryFails = true;
  // A failed affinity query yields the same status as a restricted one.
  EXPECT_EQ(DetectProcessorTopology(queryFails, logical, cores, packages), TopologyAffinityRestricted);

  FakeProcessor unpinnable = Machine({0, 1, 2});
  unpinnable.vendor = "AuthenticAMD";
  // Processor 1 cannot be pinned, so it is neither counted nor given a package; ids 0 and 2
  // remain.
  unpinnable.unpinnableMask = 2;
  DetectProcessorTopology(unpinnable, logical, cores, packages);
  EXPECT_EQ(logical, 2u);
  EXPECT_EQ(packages, 2u);
}

TEST(MCpuInfoTest, ReportAndCounts) {
  FakeProcessor htSingle = Machine({0, 1});
  htSingle.maxLeaf = 4;
  htSingle.leaf1Edx = kEdxHtt;
  htSingle.leaf1Ebx = 2 << 16;
  MKernelTable table{};
  MCpuInfo info(htSingle, table);
  EXPECT_EQ(htSingle.standardOutput,
            "\tHyper-Threading Technology: Enabled  \n\tMulti-core: No \n\tMulti-processor: No\n");
  // One core and one package give HasSeveralProcessors false.
  EXPECT_FALSE(info.HasSeveralProcessors());

  FakeProcessor amdDual = Machine({0, 1});
  amdDual.vendor = "AuthenticAMD";
  MCpuInfo dual(amdDual, table);
  EXPECT_EQ(amdDual.standardOutput,
            "\tHyper-Threading Technology: Not capable  \n\tMulti-core: No \n\tMulti-processor: yes\n");
  EXPECT_EQ(dual.coreCount, 2u);
  EXPECT_EQ(dual.packageCount, 2u);
  EXPECT_TRUE(dual.HasSeveralProcessors());

  FakeProcessor restricted = Machine({0, 1, 2, 3});
  // A restricted affinity prints nothing and leaves both counts at 1.
  restricted.processMask = 3;
  MCpuInfo quiet(restricted, table);
  EXPECT_EQ(restricted.standardOutput, "");
  EXPECT_EQ(quiet.coreCount, 1u);
  EXPECT_EQ(quiet.packageCount, 1u);
}

TEST(MCpuInfoTest, FaultingCpuidLeavesCForms) {
  FakeProcessor faulting;
  faulting.cpuidFaults = true;
  MKernelTable table{};
  MCpuInfo info(faulting, table);
  EXPECT_EQ(info.flags, 0u);
  // A flag word of 0 selects the C form for every slot.
  EXPECT_EQ(table, SelectKernels(0));
  EXPECT_EQ(table.InverseDct8x8, &InverseDct8x8_C);
  EXPECT_EQ(table.PredictTable[3], kPredict_C[3]);
}

TEST(MCpuInfoTest, DebugOutputNamesTheExtensions) {
  FakeProcessor p4 = Pentium4();
  MKernelTable table{};
  MCpuInfo info(p4, table);
  // The Pentium 4 profile has no 3DNow! and the Athlon has no SSE2, so each fill names one
  // extension.
  EXPECT_EQ(p4.debugOutput, " SSE2");
  FakeProcessor athlon = Athlon();
  MCpuInfo info2(athlon, table);
  EXPECT_EQ(athlon.debugOutput, " 3DNow");
}

// On the host the report goes to the process's standard output, whole, at
// every detection (nothing at all under a restricted affinity).
TEST(MCpuInfoTest, HostReportGoesToStandardOutput) {
  uint32_t logical = 0, cores = 1, packages = 1;
  // The expected text is built from a direct detection, which assumes the host gives the same
  // answer on each run.
  const int status = DetectProcessorTopology(HostProcessorProvider(), logical, cores, packages);
  const std::string expected =
      status == TopologyAffinityRestricted
          ? ""
          : std::string(TopologyStatusText(status)) + (packages <= 1 ? "No\n" : "yes\n");
  MKernelTable table{};
  ::testing::internal::CaptureStdout();
  MCpuInfo reported(HostProcessorProvider(), table);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
  ::testing::internal::CaptureStdout();
  // A second report on the same object must print the same text again.
  reported.ReportProcessorTopology();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
}

// The host's debugger texts go to the sink the filter's library chooses
// (none: discarded), one per fill.
std::string g_debugText;
void CollectDebugText(const char* text) {
  g_debugText += text;
}

TEST(MCpuInfoTest, HostDebugTextsGoToAChosenSink) {
  const uint32_t flags = DetectCpuFeatures(HostProcessorProvider());
  // Each fill emits these names once, in this order.
  const std::string names =
      std::string((flags & CpuFlag3DNow) ? " 3DNow" : "") + ((flags & CpuFlagSse2) ? " SSE2" : "");
  MKernelTable table{};
  g_debugText.clear();
  SetProcessorDebugSink(&CollectDebugText);
  MCpuInfo info(HostProcessorProvider(), table);
  EXPECT_EQ(g_debugText, names);
  info.FillKernelTable();
  EXPECT_EQ(g_debugText, names + names);
  SetProcessorDebugSink(nullptr);
  // With the sink cleared, the fill's texts are discarded.
  info.FillKernelTable();
  EXPECT_EQ(g_debugText, names + names);
}

// The process's instance on the host: detection runs once and a refill (a
// second filter constructed while the first encodes) changes no slot.
TEST(MCpuInfoTest, ProcessInstanceRefillChangesNothing) {
  MCpuInfo& info = GetCpuInfo();
  // Both calls return the same static instance.
  EXPECT_EQ(&info, &GetCpuInfo());
  const MKernelTable before = GetKernels();
  const uint32_t flags = info.flags;
  EXPECT_EQ(before, SelectKernels(flags));

  std::atomic<bool> stop{false};
  // This thread keeps calling through the shared table while the main thread refills it.
  std::thread encoder([&] {
    alignas(16) uint8_t block[16 * 16] = {};
    while (!stop.load()) {
      volatile int v = GetKernels().Variance16x16(block, 16);
      (void)v;
    }
    // Releases the MMX state the SIMD kernel may have left set.
    ClearMmxState();
  });
  // Each refill reselects the same forms, so StoreIfChanged writes no slot.
  for (int i = 0; i < 20; ++i) info.FillKernelTable();
  stop = true;
  encoder.join();
  EXPECT_EQ(GetKernels(), before);
  EXPECT_EQ(info.flags, flags);
}

}  // namespace

namespace {

// The SIMD kernels leave the MMX state set; x87 arithmetic (long double on
// x86-64) is sound again only after ClearMmxState.
TEST(MmxStateTest, ClearMmxStateHandsTheRegistersBackToFloatingPoint) {
#if TVB_ARCH_X86
  // The host needs the MMX extensions to run the form below.
  if ((DetectCpuFeatures(HostProcessorProvider()) & CpuFlagMmxExt) == 0)
    GTEST_SKIP() << "host processor cannot execute the MMX-ext forms";
  alignas(16) uint8_t block[17 * 16];
  for (int i = 0; i < 17 * 16; ++i) block[i] = static_cast<uint8_t>(i * 7);
  // The result is checked against the C form, so the comparison also covers the kernel's output.
  volatile int sum = kSqDiff16_MmxExt[1](block, block + 16, 16, 8);  // an MMX-register form
  ClearMmxState();
  volatile long double x = 1.25L;
  // This x87 arithmetic gives 5.5 only after ClearMmxState has released the registers.
  volatile long double y = x * 4.0L + 0.5L;
  EXPECT_EQ(y, 5.5L);
  EXPECT_EQ(sum, kSqDiff16_C[1](block, block + 16, 16, 8));
#else
  GTEST_SKIP() << "no MMX in this build";
#endif
}

}  // namespace
