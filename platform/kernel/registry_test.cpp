/*
 * Tests for the registry of the simulated kernel, each run on a fresh machine from the
 * RegistryTest fixture. The tests write through the Zw and Rtl services and read back through
 * World(), and the other way round, so both sides are checked against the one store. The last test
 * saves the registry to a host file, replaces the machine with TearDown and SetUp, and loads the
 * file back. OpenKey turns any failing status into a null handle, so tests only compare the handle
 * with nullptr.
 */
#include <gtest/gtest.h>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/kernel/testing/test_helpers.h"
#include "platform/kernel/world.h"
#include "tests/support/scoped_temp_dir.h"

namespace {

using namespace kernel_test;

// ---------------------------------------------------------------------------
// Registry and files
// ---------------------------------------------------------------------------
using RegistryTest = KernelTest;

// Opens or creates one key from an absolute path with a case-insensitive kernel handle. The caller
// closes a non-null result with ZwClose.
HANDLE OpenKey(const char16_t* path, bool create) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  NTSTATUS s =
      create ? ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)
             : ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
  return NT_SUCCESS(s) ? key : nullptr;
}

TEST_F(RegistryTest, KeysAndTypedValuesRoundTripThroughZwCalls) {
  // Nowhere does not exist, so creating Deeper fails: ZwCreateKey makes only the last level.
  // Vendor succeeds on the next line because a fresh machine already has Software.
  EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\Software\\Nowhere\\Deeper", true), nullptr);  // parent missing
  HANDLE key = OpenKey(u"\\Registry\\Machine\\Software\\Vendor", true);
  ASSERT_NE(key, nullptr);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Speed");
  ULONG value = 400;
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, 4), STATUS_SUCCESS);
  UCHAR buffer[16];
  ULONG result = 0;
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  // The partial information is a 12-byte header (TitleIndex, Type, DataLength) followed by the
  // data, so a DWORD needs 12 + 4 = 16 bytes. An 8-byte buffer is refused, and result still
  // reports the 16 needed.
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, 8, &result),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result, 16u);
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, 16, &result), STATUS_SUCCESS);
  EXPECT_EQ(info->Type, REG_DWORD);
  EXPECT_EQ(*reinterpret_cast<ULONG*>(info->Data), 400u);
  UNICODE_STRING upper;
  RtlInitUnicodeString(&upper, u"SPEED");
  // Value names are matched without regard to case.
  EXPECT_EQ(ZwQueryValueKey(key, &upper, KeyValuePartialInformation, buffer, 16, &result), STATUS_SUCCESS);
  ZwClose(key);
  // World looks up the lower-case path and name and finds what the Zw calls wrote, because both
  // work on the same store.
  auto stored = World().GetRegistryValue("\\registry\\machine\\software\\vendor", "speed");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->type, REG_DWORD);
}

TEST_F(RegistryTest, DirectQueriesCheckTypesAndRefuseUncheckedEntries) {
  World().SetRegistryString("\\Registry\\Machine\\Software\\Vendor", "Name", "tuner");
  World().SetRegistryDword("\\Registry\\Machine\\Software\\Vendor", "Count", 3);
  ULONG count = 0;
  // table[1] stays zeroed and ends the table.
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_TYPECHECK;
  table[0].Name = const_cast<PWSTR>(u"Name");
  table[0].EntryContext = &count;
  // With RTL_QUERY_REGISTRY_TYPECHECK, the expected type sits in DefaultType's bits above the
  // shift. Name holds REG_SZ, so the query fails and count stays 0. Count holds REG_DWORD and is
  // copied straight into EntryContext.
  table[0].DefaultType = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Software\\Vendor", table,
                                   nullptr, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(count, 0u);
  table[0].Name = const_cast<PWSTR>(u"Count");
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Software\\Vendor", table,
                                   nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(count, 3u);
  // A direct query without the type check is refused and raises a verifier error. ExpectErrors
  // takes that error so TearDown does not fail the test.
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Software\\Vendor", table,
                                   nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  ExpectErrors({"without RTL_QUERY_REGISTRY_TYPECHECK"});
  // A relative root and an optional missing key.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_USER, u"Software\\App", u"Mode", REG_DWORD, &count, 4),
            STATUS_SUCCESS);
  // The RTL_REGISTRY_USER root resolves to \Registry\User\CurrentUser.
  EXPECT_TRUE(World().GetRegistryValue("\\Registry\\User\\CurrentUser\\Software\\App", "Mode").has_value());
  // With RTL_REGISTRY_OPTIONAL, a missing key is a success, not an error.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL,
                                   u"\\Registry\\Machine\\None", table, nullptr, nullptr),
            STATUS_SUCCESS);
}

// "7160 Main" has 9 characters, so the stored REG_SZ is (9 + 1) * 2 = 20 bytes in UTF-16 with its
// terminator. The name "Friendly Name" contains a space and survives the round trip because the
// name is the last field of its line. Empty data is saved as "-" and loads back as an empty
// REG_BINARY. The check before Load shows that the new machine starts without Vendor.
TEST_F(RegistryTest, SavesAndLoadsForHostPrograms) {
  World().SetRegistryString("\\Registry\\Machine\\Software\\Vendor", "Friendly Name", "7160 Main");
  World().SetRegistryValue("\\Registry\\Machine\\Software\\Vendor\\Sub", "Empty", REG_BINARY, {});
  tvb::testing::ScopedTempDir dir("kernel_registry");
  std::string path = dir.File("registry.txt");
  ASSERT_TRUE(World().SaveRegistry(path));
  TearDown();
  SetUp();
  EXPECT_FALSE(World().RegistryKeyExists("\\Registry\\Machine\\Software\\Vendor"));
  ASSERT_TRUE(World().LoadRegistry(path));
  auto v = World().GetRegistryValue("\\Registry\\Machine\\Software\\Vendor", "friendly name");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type, REG_SZ);
  EXPECT_EQ(v->data.size(), 20u);
  EXPECT_TRUE(World().GetRegistryValue("\\Registry\\Machine\\Software\\Vendor\\Sub", "Empty").has_value());
}

}  // namespace
