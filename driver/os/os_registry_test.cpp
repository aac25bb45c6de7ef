/*
 * Drives COsRegistry against the simulated kernel's registry. SetUp registers a PCI function whose
 * config space accepts every access, then builds the registry object on its physical device
 * object. The tests seed values through World(), call the reads and writes, and check statuses,
 * output buffers and stored data. Case tables cover type and length mismatches, defaults, buffer
 * sizes at each limit, case-insensitive names, and paths that are absolute, user-relative or under
 * an RTL root.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/os/os_services.h"
#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/testing/kernel_test.h"

namespace {

// Answers every config read and write with the requested length, so registering the PCI function
// succeeds without hardware.
struct FakeConfig : IHwConfigSpace {
  uint32_t ConfigRead(uint32_t, void*, uint32_t length) override { return length; }
  uint32_t ConfigWrite(uint32_t, const void*, uint32_t length) override { return length; }
};

// The path where the simulated world keeps this device's driver key, so values seeded under it are
// the ones OpenSubkey finds.
const std::string kDriverKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}"
    "\\0000";

class RegistryTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    pdo_ = KernelWorld::PhysicalDeviceObject(HwRegisterPciFunction(&config_));
    registry_ = new COsRegistry(pdo_);
  }
  void TearDown() override {
    delete registry_;
    KernelTest::TearDown();
  }

  // Builds UTF-16LE bytes from ASCII text, each byte followed by a zero, with an optional two-byte
  // terminator, to seed or compare raw REG_SZ data.
  std::vector<uint8_t> Utf16(const std::string& text, bool terminate = true) {
    std::vector<uint8_t> data;
    for (unsigned char c : text) data.push_back(c), data.push_back(0);
    if (terminate) data.push_back(0), data.push_back(0);
    return data;
  }

  FakeConfig config_;
  PDEVICE_OBJECT pdo_ = nullptr;
  COsRegistry* registry_ = nullptr;
};

TEST_F(RegistryTest, ReadDwordTakesOnlyDwordValuesAndOtherwiseLeavesTheDefault) {
  World().SetRegistryDword(kDriverKey + "\\Parameters", "I2CBusSpeed", 2);
  World().SetRegistryString(kDriverKey + "\\Parameters", "AsText", "5");
  // These two REG_DWORD values hold 2 and 8 bytes. Neither is four bytes, so reading either must
  // keep the default.
  World().SetRegistryValue(kDriverKey + "\\Parameters", "Short", REG_DWORD, {1, 2});
  World().SetRegistryValue(kDriverKey + "\\Parameters", "Wide", REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  struct Case {
    const char* name;
    DrvStatus status;
    uint32_t value;
  };
  // Name lookup ignores case, so "i2cbusspeed" finds the value. A string, a short or wide DWORD,
  // and a missing value all give SystemFailure with out left at the default 77.
  for (const Case& c :
       {Case{"I2CBusSpeed", Status::Ok, 2}, Case{"i2cbusspeed", Status::Ok, 2},
        Case{"AsText", Status::SystemFailure, 77}, Case{"Short", Status::SystemFailure, 77},
        Case{"Wide", Status::SystemFailure, 77}, Case{"Missing", Status::SystemFailure, 77}}) {
    uint32_t out = 0;
    EXPECT_EQ(registry_->ReadDword(c.name, &out, "Parameters", 77), c.status) << c.name;
    EXPECT_EQ(out, c.value) << c.name;
  }
  uint32_t out = 0;
  EXPECT_EQ(registry_->ReadDword(nullptr, &out, nullptr, 1), Status::NullPointer);
  EXPECT_EQ(registry_->ReadDword("x", nullptr, nullptr, 1), Status::NullPointer);
  // A registry object with no device is refused with NullPointer.
  EXPECT_EQ(COsRegistry(nullptr).ReadDword("x", &out, nullptr, 1), Status::NullPointer);
  KIRQL old = KeRaiseIrqlToDpcLevel();
  // At DISPATCH_LEVEL the read fails, yet out still receives the default 9, because the default is
  // stored before the IRQL check.
  EXPECT_EQ(registry_->ReadDword("I2CBusSpeed", &out, "Parameters", 9), Status::SystemFailure);
  EXPECT_EQ(out, 9u);
  KeLowerIrql(old);
  // One injected registry fault is enough to make the read fail.
  World().FailNth(KernelFault::Registry, 1);
  EXPECT_EQ(registry_->ReadDword("I2CBusSpeed", &out, "Parameters", 9), Status::SystemFailure);
}

TEST_F(RegistryTest, ReadingCreatesMissingSubkeysComponentByComponent) {
  uint32_t out;
  // Even a read creates the missing subkeys, because OpenSubkey creates every component it walks.
  registry_->ReadDword("SettlingTime", &out, "AudioDecoder\\Path0", 0);
  EXPECT_TRUE(World().RegistryKeyExists(kDriverKey + "\\AudioDecoder\\Path0"));
  EXPECT_EQ(registry_->WriteDword("Value", 5, "VideoDecoder\\Tuner"), Status::Ok);
  // Subkey components also match regardless of case, so the lower-case path reaches the key the
  // write created.
  EXPECT_EQ(registry_->ReadDword("Value", &out, "videodecoder\\tuner", 0), Status::Ok);
  EXPECT_EQ(out, 5u);
}

TEST_F(RegistryTest, ReadStringCopiesTerminatedTextOrKeepsTheDefault) {
  const std::string key = kDriverKey + "\\Parameters";
  World().SetRegistryString(key, "Prefix", "7160");
  // Seeded without a terminator, as 12 bytes, to show that the copy stops at the end of the data.
  World().SetRegistryValue(key, "Unterminated", REG_SZ, Utf16("ABCDEF", false));
  // A binary value with an odd byte count. ReadString does not check the type, and it drops the
  // odd trailing byte.
  World().SetRegistryValue(key, "Odd", REG_BINARY, {'H', 0, 'i', 0, '!'});
  struct Case {
    const char* name;
    uint32_t size;
    const char* defaultValue;
    DrvStatus status;
    const char* text;
  };
  // "Prefix" is stored with its terminator as 10 bytes, so size 10 fails and 11 succeeds. At size
  // 4 the five-byte default does not fit. "Unterminated" needs 12 + 1 = 13 bytes and "Odd" needs 5
  // + 1 = 6.
  const Case cases[] = {
      {"Prefix", 32, "716x", Status::Ok, "7160"},
      {"Prefix", 10, "716x", Status::SystemFailure, "716x"},  // smaller than the stored bytes + 1
      {"Prefix", 11, nullptr, Status::Ok, "7160"},
      {"Prefix", 4, "716x", Status::BufferTooSmall, nullptr},  // default does not fit
      {"Unterminated", 13, "-", Status::Ok, "ABCDEF"},
      {"Odd", 6, "-", Status::Ok, "Hi"},
      {"Missing", 32, "716x", Status::SystemFailure, "716x"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    // Filling with 'z' makes a missing terminator show up in the string comparison.
    std::memset(buffer, 'z', sizeof buffer);
    DrvStatus s = registry_->ReadString(c.name, buffer, c.size, "Parameters", c.defaultValue);
    EXPECT_EQ(s, c.status) << c.name << " " << c.size;
    if (c.text != nullptr) {
      EXPECT_STREQ(buffer, c.text) << c.name << " " << c.size;
    }
  }
}

TEST_F(RegistryTest, WritesRoundTripAndRefuseBadArguments) {
  EXPECT_EQ(registry_->WriteString("FriendlyName", "7160 Main Device", "Parameters"), Status::Ok);
  auto v = World().GetRegistryValue(kDriverKey + "\\Parameters", "FriendlyName");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type, REG_SZ);
  // The stored bytes include the two-byte terminator that WriteString appends.
  EXPECT_EQ(v->data, Utf16("7160 Main Device"));
  // Null arguments to the writes give SystemFailure, not NullPointer.
  EXPECT_EQ(registry_->WriteString(nullptr, "x", nullptr), Status::SystemFailure);
  EXPECT_EQ(registry_->WriteString("x", nullptr, nullptr), Status::SystemFailure);
  EXPECT_EQ(registry_->WriteDword(nullptr, 1, nullptr), Status::SystemFailure);
  // The narrow face forwards to the same operations.
  IOsRegistryLite* lite = registry_->Lite();
  EXPECT_EQ(lite->WriteDword("Count", 3, nullptr), Status::Ok);
  uint32_t out = 0;
  EXPECT_EQ(lite->ReadDword("Count", &out, nullptr, 0), Status::Ok);
  EXPECT_EQ(out, 3u);
  // Its destructor slot releases the whole object to the pool.
  IOsRegistryLite* owned = (new COsRegistry(pdo_))->Lite();
  delete owned;
}

TEST_F(RegistryTest, AbsoluteReadsAreTypeCheckedSoNoValueOverrunsTheBuffer) {
  const char* path =
      "\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Settings";
  World().SetRegistryDword(path, "Ident", 42);
  World().SetRegistryString(path, "Name", "a long string value that would not fit in four bytes");
  uint32_t out = 1;
  EXPECT_EQ(registry_->ReadAbsoluteDword("Ident", path, &out, 0), Status::Ok);
  EXPECT_EQ(out, 42u);
  out = 1;
  // A REG_SZ value fails Store's type check, so out keeps 1.
  EXPECT_EQ(registry_->ReadAbsoluteDword("Name", path, &out, 0), Status::SystemFailure);
  EXPECT_EQ(out, 1u);
  // A path that does not exist makes the read fail.
  EXPECT_EQ(registry_->ReadAbsoluteDword("Ident", "\\Registry\\Machine\\Nowhere", &out, 0),
            Status::SystemFailure);
  World().SetRegistryDword("\\Registry\\User\\CurrentUser\\Control Panel\\International", "iCountry", 49);
  // With userRelative 1, the path resolves below the current user's key, which the world keeps
  // under \Registry\User\CurrentUser.
  EXPECT_EQ(registry_->ReadAbsoluteDword("iCountry", "Control Panel\\International", &out, 1), Status::Ok);
  EXPECT_EQ(out, 49u);
  EXPECT_EQ(registry_->ReadAbsoluteDword(nullptr, path, &out, 0), Status::NullPointer);
  // The value is optional: a missing one leaves `out` as it was.
  out = 7;
  EXPECT_EQ(registry_->ReadAbsoluteDword("Missing", path, &out, 0), Status::Ok);
  EXPECT_EQ(out, 7u);
  // A DWORD value of the wrong length is not a DWORD: nothing lands beyond `out`.
  World().SetRegistryValue(path, "Wide", REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  World().SetRegistryValue(path, "Half", REG_DWORD, {1, 2});
  // Four bytes of another type are no DWORD either (a string is read into a
  // counted string, not into `out`).
  World().SetRegistryString(path, "Letter", "a");
  World().SetRegistryValue(path, "Bytes", REG_BINARY, {1, 2, 3, 4});
  // out is followed by zeroed words in the struct, so any byte written beyond four would show up
  // in after.
  for (const char* name : {"Wide", "Half", "Letter", "Bytes"}) {
    struct {
      uint32_t out = 100;  // a caller's default
      uint32_t after[4] = {};
    } target;
    EXPECT_EQ(registry_->ReadAbsoluteDword(name, path, &target.out, 0), Status::SystemFailure) << name;
    EXPECT_EQ(target.out, 100u) << name;
    EXPECT_EQ(target.after[0] | target.after[1] | target.after[2] | target.after[3], 0u) << name;
  }
}

TEST_F(RegistryTest, ReadAbsoluteStringCutsAValueTooLongAndTakesAMissingOneAsEmpty) {
  const char* path = "\\Registry\\Machine\\Software\\Vendor";
  World().SetRegistryString(path, "Code", "DE-BY");
  World().SetRegistryDword(path, "Number", 5);
  struct Case {
    uint32_t size;
    const char* name;
    DrvStatus status;
    const char* text;
  };
  // Size 6 holds five characters and the terminator; size 4 cuts to "DE-" and size 2 to "D". A
  // missing value is Ok with empty text. Sizes 1 and 261 fall outside 2..kMaxName, and a DWORD
  // fails the REG_SZ type check.
  for (const Case& c : {Case{32, "Code", Status::Ok, "DE-BY"}, Case{6, "Code", Status::Ok, "DE-BY"},
                        Case{4, "Code", Status::Ok, "DE-"}, Case{2, "Code", Status::Ok, "D"},
                        Case{32, "Missing", Status::Ok, ""}, Case{1, "Code", Status::SystemFailure, nullptr},
                        Case{261, "Code", Status::SystemFailure, nullptr},
                        Case{32, "Number", Status::SystemFailure, nullptr}}) {
    char buffer[300];
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(registry_->ReadAbsoluteString(c.size, buffer, path, c.name, 0), c.status) << c.size << c.name;
    if (c.text != nullptr) {
      EXPECT_STREQ(buffer, c.text) << c.size;
    }
  }
}

// A value of up to four bytes is stored by the kernel straight into the query
// entry, not behind a length: it must still come back with its own length.
TEST_F(RegistryTest, ShortBinaryValuesComeBackWithTheirLength) {
  // The path is relative to RTL_REGISTRY_CONTROL, which every call below passes.
  const char* path = "Power\\PowerSettings\\Idle\\1";
  struct Case {
    std::vector<uint8_t> stored;
    uint32_t size;
  };
  // Stored lengths run from 2 to 5 bytes, into buffers that fit exactly or have room to spare. For
  // example, {1, 2, 3} fills a 3-byte buffer to its end and leaves back[3] at 0xEE.
  for (const Case& c : {Case{{0x10, 0, 0, 0}, 32}, Case{{5, 0}, 32}, Case{{1, 2, 3}, 3}, Case{{0xA, 0xB}, 2},
                        Case{{7, 8}, 4}, Case{{1, 2}, 3}, Case{{1, 2, 3, 4, 5}, 5}}) {
    ASSERT_EQ(
        registry_->WriteAbsolute(uint32_t(c.stored.size()), c.stored.data(), path, "V", RTL_REGISTRY_CONTROL),
        Status::Ok);
    uint8_t back[32];
    std::memset(back, 0xEE, sizeof back);
    uint32_t length = 0;
    EXPECT_EQ(registry_->ReadBinary(c.size, &length, back, path, "V", RTL_REGISTRY_CONTROL), Status::Ok)
        << c.stored.size() << " " << c.size;
    EXPECT_EQ(length, c.stored.size()) << c.size;
    EXPECT_EQ(std::vector<uint8_t>(back, back + c.stored.size()), c.stored) << c.size;
    EXPECT_EQ(back[c.stored.size()], 0xEE) << c.size;  // nothing written past the value
  }
  // A value longer than the caller's buffer is refused, whatever its size.
  const uint8_t four[4] = {1, 2, 3, 4};
  ASSERT_EQ(registry_->WriteAbsolute(4, four, path, "V", RTL_REGISTRY_CONTROL), Status::Ok);
  uint8_t small[3] = {9, 9, 9};
  uint32_t length = 0;
  // Store refuses 4 bytes for a 3-byte buffer before copying anything, so small keeps its 9s.
  EXPECT_EQ(registry_->ReadBinary(3, &length, small, path, "V", RTL_REGISTRY_CONTROL), Status::SystemFailure);
  EXPECT_EQ(small[0], 9);
}

TEST_F(RegistryTest, BinaryValuesRoundTripUnderAnRtlRoot) {
  const char* path = "Power\\PowerSettings\\Idle\\0";  // under RTL_REGISTRY_CONTROL
  uint8_t value[32];
  for (int i = 0; i < 32; ++i) value[i] = uint8_t(i * 3);
  EXPECT_EQ(registry_->WriteAbsolute(32, value, path, "SettingValue", RTL_REGISTRY_CONTROL), Status::Ok);
  uint8_t back[32] = {};
  uint32_t length = 0;
  EXPECT_EQ(registry_->ReadBinary(32, &length, back, path, "SettingValue", RTL_REGISTRY_CONTROL), Status::Ok);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(std::memcmp(back, value, 32), 0);
  // Too small a buffer, another type, a missing value, a size with bit 31.
  uint8_t small[4] = {9, 9, 9, 9};
  EXPECT_EQ(registry_->ReadBinary(4, &length, small, path, "SettingValue", RTL_REGISTRY_CONTROL),
            Status::SystemFailure);
  EXPECT_EQ(small[0], 9);
  // RTL_REGISTRY_CONTROL resolves below CurrentControlSet\Control, so this full path names the
  // same key. A REG_DWORD there fails the REG_BINARY check.
  World().SetRegistryDword(
      "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Power\\PowerSettings\\Idle\\0", "AsDword", 3);
  EXPECT_EQ(registry_->ReadBinary(32, &length, back, path, "AsDword", RTL_REGISTRY_CONTROL),
            Status::SystemFailure);
  // REQUIRED makes a missing value a failure here, unlike ReadAbsoluteDword.
  EXPECT_EQ(registry_->ReadBinary(32, &length, back, path, "Missing", RTL_REGISTRY_CONTROL),
            Status::SystemFailure);
  // A size with bit 31 set is refused even though the buffer is big enough.
  EXPECT_EQ(registry_->ReadBinary(0x80000000u, &length, back, path, "SettingValue", RTL_REGISTRY_CONTROL),
            Status::SystemFailure);
  EXPECT_EQ(registry_->ReadBinary(32, nullptr, back, path, "SettingValue", RTL_REGISTRY_CONTROL),
            Status::NullPointer);
  // Sizes of 1 and 261 fall outside WriteAbsolute's range of 2 to kMaxName bytes.
  EXPECT_EQ(registry_->WriteAbsolute(1, value, path, "SettingValue", RTL_REGISTRY_CONTROL),
            Status::SystemFailure);
  EXPECT_EQ(registry_->WriteAbsolute(261, value, path, "SettingValue", RTL_REGISTRY_CONTROL),
            Status::SystemFailure);
  EXPECT_EQ(registry_->WriteAbsolute(32, nullptr, path, "SettingValue", RTL_REGISTRY_CONTROL),
            Status::NullPointer);
}

}  // namespace
