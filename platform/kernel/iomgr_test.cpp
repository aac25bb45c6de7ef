// Device interfaces, probing, processes and scattered views of user pages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/hw_user_pages.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/kernel/world_ext.h"

namespace {

// Config space that reads as zeros and accepts any write, reporting the full length each time, so
// a function can be registered without a device model.
struct NullConfig : IHwConfigSpace {
  uint32_t ConfigRead(uint32_t, void* buffer, uint32_t length) override {
    std::memset(buffer, 0, length);
    return length;
  }
  uint32_t ConfigWrite(uint32_t, const void*, uint32_t length) override { return length; }
};

// GuidText renders it as "{11112222-3333-4444-5555-666666666666}", the category part of the
// unknown link built below.
constexpr GUID kCategory = {0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66}};

std::u16string Text(const UNICODE_STRING& s) {
  // Length is in bytes, so half of it is the character count; the buffer's terminator is not
  // relied on.
  return std::u16string(s.Buffer, s.Length / 2);
}

class IoManagerTest : public KernelTest {};

TEST_F(IoManagerTest, InterfacesRegisterEnableListAndKeepValues) {
  NullConfig config;
  HwPciFunction* function = HwRegisterPciFunction(&config);
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(function);
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, u"{ABC}");
  UNICODE_STRING link{};
  // The call allocates link's buffer, which RtlFreeUnicodeString releases at the end of the test.
  ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kCategory, &reference, &link), STATUS_SUCCESS);
  EXPECT_EQ(Text(link).substr(0, 4), u"\\??\\");
  // "\{ABC}" is six characters: the backslash and the five-character reference.
  EXPECT_EQ(Text(link).substr(Text(link).size() - 6), u"\\{ABC}");
  EXPECT_EQ(KernelDeviceOfInterface(&link), pdo);

  PWSTR list = nullptr;
  ASSERT_EQ(IoGetDeviceInterfaces(&kCategory, nullptr, 0, &list), STATUS_SUCCESS);
  // A registered but never enabled interface is not listed, so the list holds only its terminating
  // zero.
  EXPECT_EQ(list[0], 0);  // not active yet
  ExFreePool(list);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  // A second enable reports STATUS_OBJECT_NAME_EXISTS instead of STATUS_SUCCESS.
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
  ASSERT_EQ(IoGetDeviceInterfaces(&kCategory, pdo, 0, &list), STATUS_SUCCESS);
  // With one link, the list up to its first zero is exactly that link.
  EXPECT_EQ(std::u16string(list), Text(link));
  ExFreePool(list);

  HANDLE key = nullptr;
  // GENERIC_WRITE is widened to KEY_WRITE, which the ZwSetValueKey below needs.
  ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, GENERIC_WRITE, &key), STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"FriendlyName");
  const char16_t value[] = u"Card";
  ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<char16_t*>(value), sizeof value), STATUS_SUCCESS);
  ZwClose(key);
  ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_READ, &key), STATUS_SUCCESS);
  uint8_t info[64];
  ULONG length = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof info, &length),
            STATUS_SUCCESS);
  ZwClose(key);
  // The stored data is the whole array: four characters plus the zero, two bytes each, 10 bytes.
  EXPECT_EQ(reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(info)->DataLength, sizeof value);

  UNICODE_STRING unknown;
  // The link is well formed, so parsing succeeds, but no such key exists, so both calls below give
  // STATUS_OBJECT_NAME_NOT_FOUND.
  RtlInitUnicodeString(&unknown, u"\\??\\PCI#NOTHING#0000#{11112222-3333-4444-5555-666666666666}\\{ABC}");
  EXPECT_EQ(IoOpenDeviceInterfaceRegistryKey(&unknown, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
  RtlFreeUnicodeString(&link);
  HwUnregisterPciFunction(function);
}

TEST_F(IoManagerTest, ProbingAcceptsOnlyUserMemory) {
  void* user = KernelAllocateUserBuffer(100);
  EXPECT_NO_THROW(ProbeForRead(user, 100, 4));
  // A zero length passes without any check.
  EXPECT_NO_THROW(ProbeForWrite(user, 0, 1));
  uint8_t stack[16];
  try {
    ProbeForRead(stack, sizeof stack, 1);
    ADD_FAILURE() << "kernel memory passed a user-mode probe";
  } catch (const KernelException& e) {
    EXPECT_EQ(e.status, STATUS_ACCESS_VIOLATION);
  }
  try {
    // user + 1 is not a multiple of 4, and the alignment check comes before the memory check.
    ProbeForRead(static_cast<char*>(user) + 1, 8, 4);
    ADD_FAILURE() << "a misaligned address passed";
  } catch (const KernelException& e) {
    EXPECT_EQ(e.status, STATUS_DATATYPE_MISALIGNMENT);
  }
  KernelFreeUserBuffer(user);
}

TEST_F(IoManagerTest, ProcessesAndThePrivilegeCheck) {
  const LUID loadDriver = RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE);
  const LUID changeNotify = RtlConvertLongToLuid(SE_CHANGE_NOTIFY_PRIVILEGE);
  // Outside any process scope, the current process is the system process and the previous mode is
  // kernel.
  EXPECT_EQ(PsGetCurrentProcess(), KernelSystemProcess());
  EXPECT_EQ(ExGetPreviousMode(), KernelMode);
  EXPECT_TRUE(SeSinglePrivilegeCheck(loadDriver, KernelMode));
  KernelProcess user("user", false);
  KernelProcess admin("admin", true);
  {
    KernelProcessScope scope(user);
    EXPECT_EQ(PsGetCurrentProcess(), user.Process());
    EXPECT_EQ(ExGetPreviousMode(), UserMode);
    EXPECT_FALSE(SeSinglePrivilegeCheck(loadDriver, UserMode));
    EXPECT_TRUE(SeSinglePrivilegeCheck(changeNotify, UserMode));
    {
      // Scopes nest; leaving the inner one restores the user process, as checked after it.
      KernelProcessScope inner(admin);
      EXPECT_TRUE(SeSinglePrivilegeCheck(loadDriver, UserMode));
    }
    EXPECT_EQ(PsGetCurrentProcess(), user.Process());
  }
  EXPECT_NE(PsGetProcessId(user.Process()), PsGetProcessId(admin.Process()));
}

TEST_F(IoManagerTest, ScatteredPagesReachTheUserBytes) {
  auto* user = static_cast<uint8_t*>(KernelAllocateUserBuffer(3 * 4096));
  for (bool contiguous : {false, true}) {
    // The 5000 bytes from offset 4000 end at 8999 and touch pages 0 (0 to 4095), 1 (4096 to 8191)
    // and 2 (from 8192), so the view has three pages, with the buffer taken as page-aligned.
    HwUserPageView* view = HwMapUserPages(user + 4000, 5000, contiguous);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(HwUserPageCount(view), 3u);
    for (size_t i = 0; i < 3; ++i) {
      auto* page = static_cast<uint8_t*>(HwResolvePhysical(HwUserPageBusAddress(view, i), 4096));
      ASSERT_NE(page, nullptr);
      // Offset 10 of page i is user byte i * 4096 + 10; the value differs for each pass and each
      // page.
      page[10] = static_cast<uint8_t>(contiguous ? 0x40 + i : 0x20 + i);
      EXPECT_EQ(user[i * 4096 + 10], page[10]);
      if (i > 0) {
        // Bus addresses of neighbouring pages are 4096 apart exactly when the view was asked to be
        // contiguous.
        bool adjacent = HwUserPageBusAddress(view, i) == HwUserPageBusAddress(view, i - 1) + 4096;
        EXPECT_EQ(adjacent, contiguous);
      }
    }
    HwUnmapUserPages(view);
  }
  uint8_t kernel[64];
  // Memory that did not come from KernelAllocateUserBuffer gets no view.
  EXPECT_EQ(HwMapUserPages(kernel, sizeof kernel, false), nullptr);
  KernelFreeUserBuffer(user);
}

// A client locks the same buffers frame after frame, so an unlocked view's
// mappings are kept for the next lock. Kept or not, an unlocked page is out
// of reach, and a buffer allocated after another's free never gets the freed
// buffer's pages, even when it has the same descriptor number and address,
// and even when the freed buffer's view was still locked at the free.
TEST_F(IoManagerTest, ALockAgainReachesTheSameBytesAndNoUnlockedOrFreedPage) {
  auto* user = static_cast<uint8_t*>(KernelAllocateUserBuffer(2 * 4096));
  user[4096 + 7] = 0x5A;
  HwUserPageView* view = HwMapUserPages(user, 2 * 4096, false);
  ASSERT_NE(view, nullptr);
  // Kept across the unmap to show that the old bus address no longer resolves.
  const uint64_t second = HwUserPageBusAddress(view, 1);
  HwUnmapUserPages(view);
  EXPECT_EQ(HwResolvePhysical(second, 1), nullptr);

  view = HwMapUserPages(user, 2 * 4096, false);
  ASSERT_NE(view, nullptr);
  auto* page = static_cast<uint8_t*>(HwResolvePhysical(HwUserPageBusAddress(view, 1), 4096));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page[7], 0x5A);
  page[8] = 0xA5;
  EXPECT_EQ(user[4096 + 8], 0xA5);

  // Freed while locked, then unlocked: nothing of it is kept for the next buffer.
  KernelFreeUserBuffer(user);
  // The buffer was freed while its view was still locked; unmapping afterwards must keep none of
  // its pages for later buffers.
  HwUnmapUserPages(view);
  for (int round = 0; round < 3; ++round) {
    auto* next = static_cast<uint8_t*>(KernelAllocateUserBuffer(2 * 4096));
    ASSERT_NE(next, nullptr);
    // Each round stamps its own value, so a view that reached an older buffer's page would show
    // the wrong round number.
    next[4096 + 7] = static_cast<uint8_t>(round);
    HwUserPageView* fresh = HwMapUserPages(next, 2 * 4096, false);
    ASSERT_NE(fresh, nullptr);
    auto* bytes = static_cast<uint8_t*>(HwResolvePhysical(HwUserPageBusAddress(fresh, 1), 4096));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[7], round) << "round " << round;
    bytes[9] = 0x33;
    EXPECT_EQ(next[4096 + 9], 0x33);
    HwUnmapUserPages(fresh);
    KernelFreeUserBuffer(next);
  }
}

}  // namespace
