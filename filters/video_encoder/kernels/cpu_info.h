// The process's processor description (feature word and topology) and the
// choice of kernel forms it drives.
//
// Everything that touches the processor or the operating system goes through
// MProcessorProvider, so that tests (and the filter, which owns the platform
// stand-ins) can inject a processor profile: its CPUID answers, its affinity
// masks and where the debugger and report texts go.
#pragma once

#include <cstdint>

#include "filters/video_encoder/kernels/kernel_table.h"

// Feature word bits (MCpuInfo::flags).
inline constexpr uint32_t CpuFlagCpuid = 0x1;
inline constexpr uint32_t CpuFlagStdFeatures = 0x2;
inline constexpr uint32_t CpuFlagExtFeatures = 0x4;
inline constexpr uint32_t CpuFlagTsc = 0x10;
inline constexpr uint32_t CpuFlagMmx = 0x20;
inline constexpr uint32_t CpuFlagCmov = 0x40;
inline constexpr uint32_t CpuFlag3DNow = 0x80;
inline constexpr uint32_t CpuFlag3DNowExt = 0x100;
inline constexpr uint32_t CpuFlagMmxExt = 0x200;
inline constexpr uint32_t CpuFlagSseFp = 0x400;
inline constexpr uint32_t CpuFlagK6Mtrr = 0x800;
inline constexpr uint32_t CpuFlagP6Mtrr = 0x1000;
inline constexpr uint32_t CpuFlagSse = 0x2000;
inline constexpr uint32_t CpuFlagSse2 = 0x4000;
inline constexpr uint32_t CpuFlagSse3 = 0x8000;

struct MCpuidRegs {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// Topology status of DetectProcessorTopology.
inline constexpr int TopologyHtEnabled = 1;            // one core per package, hyper-threading on
inline constexpr int TopologyHtDisabled = 2;           // one core per package, capable but off
inline constexpr int TopologyHtNotCapable = 4;         // one core per package, not capable
inline constexpr int TopologyMultiCoreNotCapable = 5;  // several cores per package, not capable
inline constexpr int TopologyMultiCoreHtEnabled = 6;   // several cores per package, hyper-threading on
inline constexpr int TopologyMultiCoreHtDisabled = 7;  // several cores per package, hyper-threading off
inline constexpr int TopologyAffinityRestricted = 8;   // process affinity differs from the system's

// The processor and operating-system services detection needs.
class MProcessorProvider {
 public:
  virtual ~MProcessorProvider() = default;
  // Executes CPUID with EAX = leaf, ECX = subleaf on the processor the
  // calling thread runs on; false when the instruction raises an exception.
  virtual bool Cpuid(uint32_t leaf, uint32_t subleaf, MCpuidRegs& regs) = 0;
  // The process's and the system's affinity masks; false on failure.
  virtual bool GetProcessAffinityMask(uint64_t& processMask, uint64_t& systemMask) = 0;
  // Pins the calling thread to `mask`; false on failure.
  virtual bool SetThreadAffinityMask(uint64_t mask) = 0;
  // Gives up the rest of the time slice (Sleep(0)), so that a new affinity
  // takes effect.
  virtual void YieldProcessor() = 0;
  // Debugger output (OutputDebugStringA).
  virtual void OutputDebugString(const char* text) = 0;
  // The topology report's standard output.
  virtual void WriteStandardOutput(const char* text) = 0;
};

// The host's processor: CPUID through the compiler's intrinsic, affinity
// through the host operating system where it has one (otherwise the
// affinity calls fail and the topology stays at one processor), debugger
// output to the debug sink (below) when one is set, and the topology report
// on the process's standard output. A host whose standard output carries
// data (a stream written to it) moves that descriptor before the filter's
// library is loaded.
MProcessorProvider& HostProcessorProvider();

// Where the host provider's debugger texts (the extensions a fill chose) go
// (null: discarded, as with no debugger). The filter's library sends them to
// OutputDebugStringA.
using MProcessorDebugSink = void (*)(const char* text);
void SetProcessorDebugSink(MProcessorDebugSink sink);

// Reads the feature word with CPUID (0 when CPUID faults).
uint32_t DetectCpuFeatures(MProcessorProvider& provider);

// The dispatch table for a feature word: the form of each slot that a
// processor with these features runs (C forms where no SIMD form is built).
MKernelTable SelectKernels(uint32_t flags);

// Pins the calling thread to each processor in turn and counts distinct cores
// and packages from their initial APIC ids. Returns a Topology* status; the
// counts stay 1 when fewer than two processors are found.
int DetectProcessorTopology(MProcessorProvider& provider, uint32_t& logicalCount, uint32_t& coreCount,
                            uint32_t& packageCount);

// The topology report's text for a status (empty for TopologyAffinityRestricted).
const char* TopologyStatusText(int status);

class MCpuInfo {
 public:
  uint32_t flags = 0;         // feature word, rewritten by every FillKernelTable
  uint32_t coreCount = 1;     // distinct cores; 1 until topology detection succeeds
  uint32_t packageCount = 1;  // distinct packages; 1 until topology detection succeeds

  // Fills `table` for the detected features, then detects and reports the
  // topology. provider and table must outlive the object.
  MCpuInfo(MProcessorProvider& provider, MKernelTable& table);
  MCpuInfo(const MCpuInfo&) = delete;
  MCpuInfo& operator=(const MCpuInfo&) = delete;

  // Detects the features again and stores them and the chosen forms. Safe
  // while other threads call kernels through the table: the final form of
  // every slot is worked out first and a slot is stored only when it
  // changes, which on a given processor never happens.
  void FillKernelTable();
  // Runs the topology detection, prints its report and stores the counts
  // (nothing at all when the process affinity is restricted).
  void ReportProcessorTopology();

  bool HasSeveralProcessors() const { return coreCount > 1 || packageCount > 1; }
  const MKernelTable& Kernels() const { return *table_; }

 private:
  MProcessorProvider* provider_;
  MKernelTable* table_;
};

// The process's MCpuInfo over the host provider and the process's dispatch
// table; constructed once, thread-safely, on first use. The filter's library
// constructs it when it is loaded, and every filter it makes calls
// GetCpuInfo().FillKernelTable() again.
MCpuInfo& GetCpuInfo();
