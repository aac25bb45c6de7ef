// A scripted processor for tests: CPUID answers, affinity masks and initial
// APIC ids per processor, and a record of the texts written.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "filters/video_encoder/kernels/cpu_info.h"

// Every answer comes from public fields set before a call, and the affinity and output calls
// record into fields. A test therefore scripts the processor first and inspects it afterwards.
class FakeProcessor final : public MProcessorProvider {
 public:
  bool cpuidFaults = false;
  std::string vendor = "GenuineIntel";
  uint32_t maxLeaf = 1;
  uint32_t signature = 0x6B1;  // leaf 1 EAX
  uint32_t leaf1Ebx = 0;       // bits 23-16 logical processors per package
  uint32_t leaf1Ecx = 0;
  uint32_t leaf1Edx = 0;
  uint32_t leaf4Eax = 0;  // bits 31-26 cores per package - 1
  uint32_t maxExtLeaf = 0x80000000u;
  uint32_t ext1Edx = 0;

  bool affinityQueryFails = false;
  uint64_t processMask = 1;
  uint64_t systemMask = 1;
  std::map<int, uint32_t> apicIdByProcessor;  // processor (bit) -> initial APIC id
  uint64_t unpinnableMask = 0;                // SetThreadAffinityMask fails for these bits

  // Last mask accepted by SetThreadAffinityMask. Leaf 1 reads it to report the APIC id of the
  // processor the thread is pinned to.
  uint64_t threadMask = 0;
  std::vector<uint64_t> pinnedMasks;
  std::string debugOutput;
  std::string standardOutput;

  // Leaves above maxLeaf or maxExtLeaf, and any unlisted leaf, still succeed with all-zero
  // registers. subleaf is ignored.
  bool Cpuid(uint32_t leaf, uint32_t subleaf, MCpuidRegs& regs) override {
    (void)subleaf;
    if (cpuidFaults) return false;
    regs = {};
    if (leaf == 0) {
      regs.eax = maxLeaf;
      char v[12] = {};
      // The vendor text is cut or zero-padded to 12 bytes and split over EBX, EDX and ECX, in that
      // order.
      std::memcpy(v, vendor.data(), std::min<size_t>(12, vendor.size()));
      std::memcpy(&regs.ebx, v, 4);
      std::memcpy(&regs.edx, v + 4, 4);
      std::memcpy(&regs.ecx, v + 8, 4);
    } else if (leaf == 1 && maxLeaf >= 1) {
      regs.eax = signature;
      // The id goes into bits 31-24 of EBX, ORed with whatever leaf1Ebx holds in those bits.
      regs.ebx = leaf1Ebx | (CurrentApicId() << 24);
      regs.ecx = leaf1Ecx;
      regs.edx = leaf1Edx;
    } else if (leaf == 4 && maxLeaf >= 4) {
      regs.eax = leaf4Eax;
    } else if (leaf == 0x80000000u) {
      regs.eax = maxExtLeaf;
    } else if (leaf == 0x80000001u && maxExtLeaf >= 0x80000001u) {
      regs.edx = ext1Edx;
    }
    return true;
  }

  bool GetProcessAffinityMask(uint64_t& process, uint64_t& system) override {
    if (affinityQueryFails) return false;
    process = processMask;
    system = systemMask;
    return true;
  }

  bool SetThreadAffinityMask(uint64_t mask) override {
    // A mask that touches any unpinnable bit fails and leaves threadMask and pinnedMasks
    // unchanged.
    if (mask & unpinnableMask) return false;
    threadMask = mask;
    pinnedMasks.push_back(mask);
    return true;
  }

  void YieldProcessor() override {}
  void OutputDebugString(const char* text) override { debugOutput += text; }
  void WriteStandardOutput(const char* text) override { standardOutput += text; }

 private:
  // Only a mask with exactly one bit set selects a processor. A zero mask, several bits, or a
  // processor missing from the map all give 0.
  uint32_t CurrentApicId() const {
    for (int i = 0; i < 64; ++i) {
      if (threadMask == (uint64_t{1} << i)) {
        auto it = apicIdByProcessor.find(i);
        return it == apicIdByProcessor.end() ? 0 : it->second;
      }
    }
    return 0;
  }
};
