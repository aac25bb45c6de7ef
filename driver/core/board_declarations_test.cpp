// Layouts and slot orders of what the core shares with the decoder layer and
// the chip drivers: both sides are built from these declarations, and the
// decoder's C tables are addressed by position.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/core/capture_device.h"
#include "driver/core/decoder_interfaces.h"
#include "driver/core/front_end_power.h"
#include "driver/frontend/encoder_chip.h"
#include "driver/frontend/front_end_module.h"

namespace {

// Reads the first word of a pointer to a virtual member function. Under the Itanium C++ ABI that
// word is one plus the vtable byte offset, so this gives the vtable slot index. The static_assert
// guards the two-word pointer layout this relies on.
template <class F>
size_t Slot(F f) {
  static_assert(sizeof(F) == 2 * sizeof(uintptr_t));
  uintptr_t word;
  std::memcpy(&word, &f, sizeof word);
  return (word - 1) / sizeof(void*);
}

// Builds first, first + 1, …, first + count - 1 as the expected slots for methods declared in
// order.
std::vector<size_t> Consecutive(size_t first, size_t count) {
  std::vector<size_t> slots;
  for (size_t i = 0; i < count; ++i) slots.push_back(first + i);
  return slots;
}

// The first listed method must sit at slot 2, so exactly two entries come before it. The rest must
// follow with no gap, including Reserved11, which holds its position.
TEST(BoardDeclarations, FrontEndModuleSlots) {
  EXPECT_EQ((std::vector<size_t>{
                Slot(&IFrontEndModule::GetCaps), Slot(&IFrontEndModule::Initialize),
                Slot(&IFrontEndModule::SetPowerState), Slot(&IFrontEndModule::Tune),
                Slot(&IFrontEndModule::SearchAnalog), Slot(&IFrontEndModule::RestoreDefaultIf),
                Slot(&IFrontEndModule::GetStatus), Slot(&IFrontEndModule::GetModeCaps),
                Slot(&IFrontEndModule::GetDemodInfo), Slot(&IFrontEndModule::SetProperty),
                Slot(&IFrontEndModule::Reserved11), Slot(&IFrontEndModule::GetSignalStatistics),
                Slot(&IFrontEndModule::SetDemodIfFrequency), Slot(&IFrontEndModule::GetDemodIfFrequency),
                Slot(&IFrontEndModule::SetTunerIfFrequency), Slot(&IFrontEndModule::GetTunerIfFrequency)}),
            Consecutive(2, 16));
}

TEST(BoardDeclarations, EncoderChipSlots) {
  EXPECT_EQ((std::vector<size_t>{Slot(&IEncoderChip::GetVersion), Slot(&IEncoderChip::GetState),
                                 Slot(&IEncoderChip::SetState), Slot(&IEncoderChip::GetPowerState),
                                 Slot(&IEncoderChip::SetPowerState), Slot(&IEncoderChip::Query),
                                 Slot(&IEncoderChip::GetParameterInfo), Slot(&IEncoderChip::GetParameter),
                                 Slot(&IEncoderChip::SetParameter), Slot(&IEncoderChip::SetInputParameters),
                                 Slot(&IEncoderChip::NotifyTunerLocked), Slot(&IEncoderChip::SetVideoSystem),
                                 Slot(&IEncoderChip::GetStatusWord), Slot(&IEncoderChip::ProcessBuffer)}),
            Consecutive(2, 14));
}

// CRegisterDeviceAdapter's methods must occupy the same consecutive slots, starting at 2, in the
// listed order.
TEST(BoardDeclarations, RegisterDeviceAdapterIsATmDevice) {
  EXPECT_EQ(
      (std::vector<size_t>{
          Slot(&CRegisterDeviceAdapter::CreateBusLayer), Slot(&CRegisterDeviceAdapter::GetRegisterAccess),
          Slot(&CRegisterDeviceAdapter::CreateGpioLayer), Slot(&CRegisterDeviceAdapter::DestroyGpioLayer),
          Slot(&CRegisterDeviceAdapter::Open), Slot(&CRegisterDeviceAdapter::Close),
          Slot(&CRegisterDeviceAdapter::SetPowerState), Slot(&CRegisterDeviceAdapter::WriteBoardRegisters)}),
      Consecutive(2, 8));
}

// Whatever the type code, including 0 and 500, the factories must return null when given null
// collaborators rather than building a module or chip.
TEST(BoardDeclarations, NullFactoriesMakeNothing) {
  for (uint32_t code : {0u, 41u, 48u, 134u, 135u, 136u, 137u, 138u, 139u, 500u}) {
    TunerDescriptor tuner{};
    tuner.typeCode = code;
    EXPECT_EQ(CreateFrontEndModule(&tuner, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
  }
  for (uint32_t code : {0u, 5u, 7u}) {
    EncoderDescriptor encoder{};
    encoder.typeCode = code;
    EXPECT_EQ(CreateEncoderChip(nullptr, &encoder, nullptr, nullptr, nullptr, nullptr), nullptr);
  }
}

}  // namespace
