// Layouts and slot orders of what the core shares with the decoder layer and
// the chip drivers: both sides are built from these declarations, and the
// decoder's C tables are addressed by position.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/adapters/decoder_adapters.h"
#include "driver/device/capture_device.h"
#include "driver/device/front_end_power.h"
#include "driver/frontend/encoder_chip.h"
#include "driver/frontend/front_end_module.h"
#include "driver/os/decoder_interfaces.h"
#include "driver/os/testing/table_slot.h"

namespace {

using table_slot::Slot;

// Builds the expected slot list first, first+1, ..., with count entries; Consecutive(2, 16) gives
// 2 through 17.
std::vector<size_t> Consecutive(size_t first, size_t count) {
  std::vector<size_t> slots;
  for (size_t i = 0; i < count; ++i) slots.push_back(first + i);
  return slots;
}

// The sixteen methods must sit in slots 2 through 17 in exactly this order, because the decoder's
// C tables find them by position; Reserved11 holds its place so the methods after it do not shift.
// Slots 0 and 1 are not checked here.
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

// The encoder chip's fourteen methods must fill slots 2 through 15 in this order; inserting or
// reordering a method fails the comparison.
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

// The adapter's eight methods must take slots 2 through 9 in this order.
TEST(BoardDeclarations, RegisterDeviceAdapterIsATmDevice) {
  EXPECT_EQ(
      (std::vector<size_t>{
          Slot(&CRegisterDeviceAdapter::CreateBusLayer), Slot(&CRegisterDeviceAdapter::GetRegisterAccess),
          Slot(&CRegisterDeviceAdapter::CreateGpioLayer), Slot(&CRegisterDeviceAdapter::DestroyGpioLayer),
          Slot(&CRegisterDeviceAdapter::Open), Slot(&CRegisterDeviceAdapter::Close),
          Slot(&CRegisterDeviceAdapter::SetPowerState), Slot(&CRegisterDeviceAdapter::WriteBoardRegisters)}),
      Consecutive(2, 8));
}

TEST(BoardDeclarations, DecoderAdapterSlots) {
  using V = CVideoDecoderAdapter;
  // The video adapter's seventeen methods must take slots 2 through 18.
  EXPECT_EQ((std::vector<size_t>{Slot(&V::SetOutputMode), Slot(&V::GetStandard), Slot(&V::SetStandard),
                                 Slot(&V::GetStatus), Slot(&V::GetInput), Slot(&V::SetInput),
                                 Slot(&V::EnableOutput), Slot(&V::SetOutputFormat), Slot(&V::Blank),
                                 Slot(&V::SetAutoBlank), Slot(&V::GetSettingRange), Slot(&V::GetSetting),
                                 Slot(&V::SetSetting), Slot(&V::ReadVbiField), Slot(&V::AccessVbiField),
                                 Slot(&V::SetScalerOffsets), Slot(&V::GetRegisterBlock)}),
            Consecutive(2, 17));
  using A = CAudioDecoderAdapter;
  // The audio adapter's twenty-two methods must take slots 2 through 23, with each getter and
  // setter in the order listed.
  EXPECT_EQ((std::vector<size_t>{Slot(&A::SetMode),        Slot(&A::GetStandard), Slot(&A::SetStandard),
                                 Slot(&A::Restart),        Slot(&A::SetLevel),    Slot(&A::GetSource),
                                 Slot(&A::SetSource),      Slot(&A::SetMute),     Slot(&A::GetCapabilities),
                                 Slot(&A::GetValue),       Slot(&A::SetValue),    Slot(&A::GetStatus),
                                 Slot(&A::SetPath),        Slot(&A::GetPath),     Slot(&A::SetVirtualMode),
                                 Slot(&A::GetVirtualMode), Slot(&A::SetAgc),      Slot(&A::GetAgc),
                                 Slot(&A::SetBass),        Slot(&A::GetBass),     Slot(&A::SetTreble),
                                 Slot(&A::GetTreble)}),
            Consecutive(2, 22));
}

// The adapters' range record is the encoder-parameter record.
static_assert(sizeof(DecoderRangeRecord) == sizeof(EncoderParameterInfo));
// Each shared field must sit at the same offset in both records, so one can be read as the other;
// changing either struct breaks the build here instead of at run time.
static_assert(offsetof(DecoderRangeRecord, first) == offsetof(EncoderParameterInfo, first));
static_assert(offsetof(DecoderRangeRecord, stepOrCount) == offsetof(EncoderParameterInfo, stepOrCount));
static_assert(offsetof(DecoderRangeRecord, current) == offsetof(EncoderParameterInfo, current));
static_assert(offsetof(DecoderRangeRecord, defaultValue) == offsetof(EncoderParameterInfo, defaultValue));

// Codes no board uses make nothing (the known codes are each driver's own tests).
TEST(BoardDeclarations, FactoriesMakeNothingForUnknownCodes) {
  // Each code gets a zeroed descriptor with only typeCode set, and all seven other arguments are
  // null, so the factory is expected to return null for these codes without using any of them.
  for (uint32_t code : {0u, 1u, 40u, 140u, 500u, 0xFFFFu}) {
    TunerDescriptor tuner{};
    tuner.typeCode = code;
    EXPECT_EQ(CreateFrontEndModule(&tuner, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
  }
  // For the encoder factory the descriptor is the second argument; every other argument is null.
  for (uint32_t code : {1u, 4u, 6u, 99u}) {
    EncoderDescriptor encoder{};
    encoder.typeCode = code;
    EXPECT_EQ(CreateEncoderChip(nullptr, &encoder, nullptr, nullptr, nullptr, nullptr), nullptr);
  }
}

}  // namespace
