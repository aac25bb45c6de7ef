/*
 * Tests FirmwareStore on the ChipBench fixture, whose simulated world supplies files, registry
 * values and injected kernel faults. They cover the exact-size read and its reuse, the kept
 * failure answers and their single trace lines, the directory setting, a registry without a
 * device, and the argument and level checks.
 */
#include "driver/frontend/firmware_store.h"

#include <gtest/gtest.h>

#include "driver/frontend/testing/front_end_bench.h"
#include "sim/chips/synthetic_firmware.h"

namespace {

class FirmwareStoreTest : public ChipBench {
 protected:
  // The same join Read makes with the default directory, which has no trailing backslash.
  std::string DefaultPath(FirmwareId id) {
    return std::string(kDefaultFirmwareDirectory) + "\\" + FirmwareFileOf(id).name;
  }
};

TEST_F(FirmwareStoreTest, ExactSizeImageIsReadOnceAndKept) {
  // An image of exactly the table size, so the size check passes.
  auto image = sim::SyntheticFirmware(FirmwareFileOf(FirmwareId::Tda10046).size, kFirmwareSeed);
  World().PutFile(DefaultPath(FirmwareId::Tda10046), image);
  const uint8_t* got = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(firmware->Get(FirmwareId::Tda10046, &got, &size), Status::Ok);
  EXPECT_EQ(size, 24602u);
  EXPECT_EQ(std::vector<uint8_t>(got, got + size), image);
  // Read once: the file going away changes nothing.
  World().PutFile(DefaultPath(FirmwareId::Tda10046), {});
  // The file was just replaced with empty content; getting the same pointer back shows the kept
  // buffer is served.
  const uint8_t* again = nullptr;
  ASSERT_EQ(firmware->Get(FirmwareId::Tda10046, &again, &size), Status::Ok);
  EXPECT_EQ(again, got);
}

TEST_F(FirmwareStoreTest, MissingWrongSizeOrUnreadableAnswers80WithOneTraceLine) {
  struct Case {
    FirmwareId id;
    int64_t length;  // -1: no file
    const char* trace;
  };
  // Each case uses a different id, so every case is that slot's first read.
  const Case cases[] = {
      {FirmwareId::Tda10046, -1, "tda10046.bin: missing"},
      {FirmwareId::Tda10048, 23704, "tda10048.bin: 23704 bytes found, 23705 bytes expected"},
      {FirmwareId::Af9013, 13443, "af9013.bin: 13443 bytes found, 13442 bytes expected"},
  };
  for (const Case& c : cases) {
    // A length of -1 skips PutFile, leaving the file absent.
    if (c.length >= 0) World().PutFile(DefaultPath(c.id), std::vector<uint8_t>(size_t(c.length), 1));
    const uint8_t* image = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(firmware->Get(c.id, &image, &size), Status::BadData) << c.trace;
    EXPECT_EQ(firmware->Get(c.id, &image, &size), Status::BadData) << c.trace;  // kept, not read again
    // Two Get calls but one trace line: the second call never reached Read.
    EXPECT_EQ(TraceLines(c.trace), 1u) << c.trace;
    // A failed Get writes no output, so image stays null.
    EXPECT_EQ(image, nullptr);
  }
  // The exact file appearing later is not picked up: the answer is kept.
  World().PutFile(DefaultPath(FirmwareId::Tda10048), std::vector<uint8_t>(23705, 1));
  // Tda10048 already answered BadData in the loop above.
  const uint8_t* image = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(firmware->Get(FirmwareId::Tda10048, &image, &size), Status::BadData);
}

TEST_F(FirmwareStoreTest, DirectoryComesFromTheSettingAndAFailedReadCounts) {
  // The trailing backslash in the setting checks that Read trims it.
  World().SetRegistryString(DriverKey() + "\\Parameters", "FirmwareDirectory", "\\SystemRoot\\fw\\");
  World().PutFile("\\SystemRoot\\fw\\af9013.bin", std::vector<uint8_t>(13442, 7));
  World().PutFile("\\SystemRoot\\fw\\tda10046.bin", std::vector<uint8_t>(24602, 7));
  const uint8_t* image = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(firmware->Get(FirmwareId::Af9013, &image, &size), Status::Ok);
  EXPECT_EQ(image[13441], 7);
  World().FailNth(KernelFault::File, 3);  // open and size query work, the read fails
  // This failure comes after the buffer is allocated, so Read frees it and returns BadData.
  EXPECT_EQ(firmware->Get(FirmwareId::Tda10046, &image, &size), Status::BadData);
  EXPECT_EQ(TraceLines("tda10046.bin: unreadable"), 1u);
}

// A registry object without a device reads nothing, not even the default
// directory: the store answers 20 with its trace line and opens no file.
TEST_F(FirmwareStoreTest, RegistryWithoutADeviceFailsCleanly) {
  InstallFirmware();
  // With no device, ReadString answers NullPointer, the one status Read turns into SystemFailure.
  COsRegistry noDevice(nullptr);
  // A local store, so it reads from the deviceless registry instead of the fixture's.
  FirmwareStore store(services, &noDevice);
  const uint8_t* image = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(store.Get(FirmwareId::Tda10046, &image, &size), Status::SystemFailure);
  EXPECT_EQ(store.Get(FirmwareId::Tda10046, &image, &size), Status::SystemFailure);  // kept
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(TraceLines("tda10046.bin: the registry cannot be read"), 1u);
  EXPECT_EQ(TraceLines("tda10046.bin: missing"), 0u);
}

TEST_F(FirmwareStoreTest, ArgumentsAndLevel) {
  const uint8_t* image = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(firmware->Get(FirmwareId::Tda10046, nullptr, &size), Status::NullPointer);
  // 3 equals kFirmwareCount, the first value out of range.
  EXPECT_EQ(firmware->Get(static_cast<FirmwareId>(3), &image, &size), Status::BadArgument);
  // Above PASSIVE_LEVEL the first Get fails before the slot is marked as tried.
  KIRQL old = KeRaiseIrqlToDpcLevel();
  EXPECT_EQ(firmware->Get(FirmwareId::Tda10046, &image, &size), Status::IrqlTooHigh);
  KeLowerIrql(old);
  InstallFirmware();
  EXPECT_EQ(firmware->Get(FirmwareId::Tda10046, &image, &size), Status::Ok);  // nothing was kept
  // The argument checks pass, so the null services and registry are what answer NotInitialised.
  FirmwareStore none(nullptr, nullptr);
  EXPECT_EQ(none.Get(FirmwareId::Tda10046, &image, &size), Status::NotInitialised);
}

}  // namespace
