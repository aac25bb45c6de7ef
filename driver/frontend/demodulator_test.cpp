// One table over the five IDemodulator implementations: which slots each
// overrides (read from the classes' virtual tables, as the tuner modules'
// calls land) and what every slot it leaves alone answers, without a bus
// transfer.
#include "driver/frontend/demodulator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "driver/frontend/testing/demod_bench.h"

namespace {

// Position of a virtual function in its class's table (the Itanium C++ ABI
// keeps it in the member pointer, plus one).
template <class F>
size_t TableIndex(F f) {
  static_assert(sizeof(F) == 2 * sizeof(uintptr_t));
  uintptr_t word;
  std::memcpy(&word, &f, sizeof word);
  return (word - 1) / sizeof(void*);
}

const void* TableEntry(const IDemodulator* object, size_t index) {
  auto table = *reinterpret_cast<const void* const* const*>(object);
  return table[index];
}

// A demodulator that overrides nothing but its destructor's home.
class CPlainDemod : public IDemodulator {};

// The table index of slot 1..20 (slot 0, the destructor, takes two entries:
// the complete-object and the deleting destructor).
size_t IndexOfSlot(uint32_t slot) {
  const size_t kIndex[] = {
      1,  // deleting destructor
      TableIndex(&IDemodulator::SetPower),
      TableIndex(&IDemodulator::Initialize),
      TableIndex(&IDemodulator::EnableOutput),
      TableIndex(&IDemodulator::Reserved4),
      TableIndex(&IDemodulator::Reserved5),
      TableIndex(&IDemodulator::SetAutoOffset),
      TableIndex(&IDemodulator::StartAcquisition),
      TableIndex(&IDemodulator::SetBandwidth),
      TableIndex(&IDemodulator::GetLock),
      TableIndex(&IDemodulator::GetOffsetCode),
      TableIndex(&IDemodulator::GetIfHint),
      TableIndex(&IDemodulator::GetSignal),
      TableIndex(&IDemodulator::GetBandwidth),
      TableIndex(&IDemodulator::SetI2cGate),
      TableIndex(&IDemodulator::SetProperty),
      TableIndex(&IDemodulator::SetTransmissionParameters),
      TableIndex(&IDemodulator::GetDemodInfo),
      TableIndex(&IDemodulator::GetStatistics),
      TableIndex(&IDemodulator::SetIfFrequency),
      TableIndex(&IDemodulator::GetIfFrequency),
  };
  return kIndex[slot];
}

constexpr uint32_t kSentinel = 0xA5A5A5A5;

// Calls slot `slot` as a tuner module would; checks the default's answer.
void ExpectDefault(IDemodulator* d, uint32_t slot, const std::string& who) {
  SCOPED_TRACE(who + " slot " + std::to_string(slot));
  uint32_t out = kSentinel;
  uint8_t code = 0xA5;
  DvbtTuneRequest request{506'000'000, 1, 8, 3, 0, 2, 0, 1, 0, 4, 2};
  uint32_t on = 1;
  uint32_t errors = kSentinel, bits = kSentinel;
  uint16_t aborts = 0xA5A5, quality = 0xA5A5, strength = 0xA5A5;
  switch (slot) {
    case 1:
      EXPECT_EQ(d->SetPower(1), Status::Ok);
      break;
    case 2:
      EXPECT_EQ(d->Initialize(), Status::Ok);
      break;
    case 3:
      EXPECT_EQ(d->EnableOutput(1), Status::Ok);
      break;
    case 4:
      EXPECT_EQ(d->Reserved4(112), Status::Ok);
      break;
    case 5:
      EXPECT_EQ(d->Reserved5(0, 0, 0), Status::Ok);
      break;
    case 6:
      EXPECT_EQ(d->SetAutoOffset(1), Status::Ok);
      break;
    case 7:
      EXPECT_EQ(d->StartAcquisition(), Status::Ok);
      break;
    case 8:
      EXPECT_EQ(d->SetBandwidth(7), Status::Ok);
      break;
    case 9:
      EXPECT_EQ(d->GetLock(&out), Status::Ok);
      EXPECT_EQ(out, 1u);
      EXPECT_EQ(d->GetLock(nullptr), Status::Ok);
      break;
    case 10:
      EXPECT_EQ(d->GetOffsetCode(&code), Status::Ok);
      EXPECT_EQ(code, 0);
      break;
    case 11:
      out = 4;  // the caller's preset
      EXPECT_EQ(d->GetIfHint(&out), Status::Ok);
      EXPECT_EQ(out, 4u);
      break;
    case 12:
      for (uint32_t which : {1u, 2u, 4u, 8u, 16u}) {
        out = kSentinel;
        EXPECT_EQ(d->GetSignal(0, which, &out), Status::Ok);
        EXPECT_EQ(out, 1u);
      }
      break;
    case 13:
      EXPECT_EQ(d->GetBandwidth(&out), Status::Ok);
      EXPECT_EQ(out, kSentinel);
      break;
    case 14:
      EXPECT_EQ(d->SetI2cGate(1), Status::Ok);
      break;
    case 15:
      EXPECT_EQ(d->SetProperty(kFrontEndPropertyTransportOutput, &on, sizeof on), Status::Ok);
      break;
    case 16:
      EXPECT_EQ(d->SetTransmissionParameters(&request), Status::Ok);
      break;
    case 17:
      EXPECT_EQ(d->GetDemodInfo(kDemodInfoModulation, &out), Status::Ok);
      EXPECT_EQ(out, kSentinel);
      break;
    case 18:
      EXPECT_EQ(d->GetStatistics(&errors, &bits, &aborts, &quality, &strength), Status::Ok);
      EXPECT_EQ(errors, kSentinel);
      EXPECT_EQ(bits, kSentinel);
      EXPECT_EQ(aborts, 0xA5A5);
      EXPECT_EQ(quality, 0xA5A5);
      EXPECT_EQ(strength, 0xA5A5);
      break;
    case 19:
      EXPECT_EQ(d->SetIfFrequency(4'000'000), Status::Ok);
      break;
    case 20:
      EXPECT_EQ(d->GetIfFrequency(&out), Status::Ok);
      EXPECT_EQ(out, 0u);
      break;
    default:
      FAIL();
  }
}

using DemodulatorTable = DemodBench;

TEST_F(DemodulatorTable, SlotsFollowTheInterfaceOrder) {
  for (uint32_t slot = 1; slot <= 20; ++slot) EXPECT_EQ(IndexOfSlot(slot), slot + 1) << slot;
  // The 3304 adds slot 21 after the interface's.
  EXPECT_EQ(TableIndex(&CDemod3304::SetModulation), 22u);
}

TEST_F(DemodulatorTable, OverriddenSlotsAndTheDefaultsOfTheRest) {
  CPlainDemod plain;
  struct Row {
    const char* name;
    IDemodulator* object;
    std::set<uint32_t> overridden;
  };
  const Row rows[] = {
      {"CTda10048Demod", MakeTda10048(Module48Config()), {0, 1, 2, 3, 6, 7, 8, 9, 10, 12, 13, 16, 17}},
      {"CAf9013Demod", MakeAf9013(), {0, 7, 9, 12, 13, 18, 19, 20}},
      {"CDemodulator136", Make136(), {0, 2, 3, 7, 8, 9, 10, 12, 13, 16, 17}},
      {"CDemodulator139", Make139(), {0, 2, 3, 7, 9, 10, 12, 13, 16, 17}},
      // Slot 11 answers 1 (the IF hint of an ATSC chip), which needs a body
      // of its own.
      {"CDemod3304", Make3304(), {0, 7, 11, 12, 15}},
  };
  for (const Row& row : rows) {
    for (uint32_t slot = 0; slot <= 20; ++slot) {
      bool overridden = TableEntry(row.object, IndexOfSlot(slot)) != TableEntry(&plain, IndexOfSlot(slot));
      EXPECT_EQ(overridden, row.overridden.count(slot) != 0) << row.name << " slot " << slot;
      if (overridden || slot == 0) continue;
      uint64_t before = i2c->Transfers();
      ExpectDefault(row.object, slot, row.name);
      EXPECT_EQ(i2c->Transfers(), before) << row.name << " slot " << slot << " reached the bus";
    }
  }
  // The fixed answers the classes give in slots they override without
  // reaching the chip.
  uint32_t out = 4;
  auto* d3304 = rows[4].object;
  EXPECT_EQ(d3304->GetIfHint(&out), Status::Ok);
  EXPECT_EQ(out, 1u);
  for (IDemodulator* d : {rows[2].object, rows[3].object}) {
    uint8_t code = 0xA5;
    EXPECT_EQ(d->GetOffsetCode(&code), Status::Ok);
    EXPECT_EQ(code, 0xA5);  // left as it was
  }
  out = kSentinel;
  EXPECT_EQ(rows[3].object->GetLock(&out), Status::Ok);
  EXPECT_EQ(out, kSentinel);
  EXPECT_EQ(rows[3].object->GetBandwidth(&out), Status::Ok);
  EXPECT_EQ(out, kSentinel);
}

TEST_F(DemodulatorTable, DefaultsWithoutOutputsWriteNothing) {
  CPlainDemod plain;
  EXPECT_EQ(plain.GetLock(nullptr), Status::Ok);
  EXPECT_EQ(plain.GetOffsetCode(nullptr), Status::Ok);
  EXPECT_EQ(plain.GetSignal(0, 1, nullptr), Status::Ok);
  EXPECT_EQ(plain.GetIfFrequency(nullptr), Status::Ok);
  EXPECT_EQ(plain.GetStatistics(nullptr, nullptr, nullptr, nullptr, nullptr), Status::Ok);
}

}  // namespace
