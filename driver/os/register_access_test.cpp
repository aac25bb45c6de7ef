/*
 * Tests the register accessors against fakes wired into the kernel test world: CBarRegisterAccess
 * over an MMIO window backed by FakeBar, CPciConfigAccess over a 256-byte configuration space, and
 * CEepromImageFile over files the world holds. Each fixture registers its fake and builds the
 * accessor in SetUp, then tears down in reverse order, so the accessor never outlives the mapping
 * or registration it points into. The cases check that a sub-address is a little-endian number of
 * the given width, and that width, length and bounds are validated without 32-bit wrap. Injected
 * faults (FailNth, shrunk files, unregistered functions, Invalidate) must come back as distinct
 * statuses, never as success. One test drives a level interrupt whose ISR reaches the device only
 * through the accessor, and checks that CInterruptSync holds that ISR off.
 */
#include "driver/os/register_access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/os/kernel_helpers.h"
#include "driver/os/os_services.h"
#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/testing/kernel_test.h"

namespace {

// ---------------------------------------------------------------------------
// CBarRegisterAccess over a fake register window
// ---------------------------------------------------------------------------
struct FakeBar : IHwMmioDevice {
  // 64 zeroed 32-bit registers cover the 0x100-byte window; a byte offset indexes them as offset /
  // 4, so 0x10 is regs[4].
  std::vector<uint32_t> regs = std::vector<uint32_t>(0x100 / 4, 0);
  // Every offset that reached the device by a write, in order, so a test can count device
  // accesses, not just check final values.
  std::vector<uint64_t> writes;
  uint32_t MmioRead32(uint64_t offset) override { return regs[offset / 4]; }
  void MmioWrite32(uint64_t offset, uint32_t value) override {
    regs[offset / 4] = value;
    writes.push_back(offset);
  }
};

class BarAccessTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // The window is registered before it is mapped, so the mapping below routes its loads and
    // stores to bar_.
    range_ = HwRegisterMmio(kBase, 0x100, &bar_);
    PHYSICAL_ADDRESS base;
    base.QuadPart = kBase;
    mapped_ = static_cast<volatile uint32_t*>(MmMapIoSpace(base, 0x100, MmNonCached));
    // Built on the mapped pointer and the same 0x100 length that bounds every access in the cases
    // below.
    access_ = new CBarRegisterAccess(mapped_, 0x100);
  }
  void TearDown() override {
    // The accessor holds mapped_, so it is freed first; the mapping goes before the registration
    // it was made from.
    delete access_;
    MmUnmapIoSpace(const_cast<uint32_t*>(mapped_), 0x100);
    HwUnregisterMmio(range_);
    KernelTest::TearDown();
  }
  static constexpr uint64_t kBase = 0xF0000000;
  FakeBar bar_;
  HwMmioRange* range_ = nullptr;
  volatile uint32_t* mapped_ = nullptr;
  CBarRegisterAccess* access_ = nullptr;
};

TEST_F(BarAccessTest, ReachesTheDeviceWithOneAlignedAccess) {
  // 0xFC / 4 is register 63, the last word of the window.
  bar_.regs[0xFC / 4] = 0xDEADBEEF;
  uint16_t offset16 = 0xFE;  // rounded down to 0xFC
  uint32_t value = 0;
  // The sub-address is two little-endian bytes; the test expects the read to land on the aligned
  // word and return it whole.
  EXPECT_EQ(access_->Read(reinterpret_cast<uint8_t*>(&offset16), 2, reinterpret_cast<uint8_t*>(&value), 4),
            Status::Ok);
  EXPECT_EQ(value, 0xDEADBEEFu);
  uint32_t offset32 = 0x10;
  value = 0x1234;
  EXPECT_EQ(access_->Write(reinterpret_cast<uint8_t*>(&offset32), 4, reinterpret_cast<uint8_t*>(&value), 4),
            Status::Ok);
  EXPECT_EQ(bar_.regs[4], 0x1234u);
  // A single recorded offset shows the 4-byte write reached the device as one 32-bit store, not
  // split into smaller ones.
  EXPECT_EQ(bar_.writes, std::vector<uint64_t>{0x10});
}

TEST_F(BarAccessTest, ChecksWidthLengthAndBoundsWithoutWrapping) {
  struct Case {
    uint32_t offset;
    uint32_t width;
    uint32_t length;
    DrvStatus status;
  };
  // Only width 2 or 4 with length 4 is accepted; a bad width or a length other than 4 is
  // NotSupported, and zero in either is BadArgument.
  const Case cases[] = {
      {0xFC, 4, 4, Status::Ok},                 // mapped length - 4
      {0x100, 4, 4, Status::BadArgument},       // the mapped length
      {0xFFFFFFFE, 4, 4, Status::BadArgument},  // would wrap a 32-bit bound check
      {0xFFFFFFFC, 4, 4, Status::BadArgument},
      {0x10, 4, 2, Status::NotSupported},
      {0x10, 2, 8, Status::NotSupported},
      {0x10, 3, 4, Status::NotSupported},
      {0x10, 1, 4, Status::NotSupported},
      {0x10, 0, 4, Status::BadArgument},
      {0x10, 4, 0, Status::BadArgument},
  };
  // Each case goes through both Read and Write, so the two directions share the same checks.
  for (const Case& c : cases) {
    uint32_t value = 0;
    EXPECT_EQ(access_->Read(reinterpret_cast<const uint8_t*>(&c.offset), c.width,
                            reinterpret_cast<uint8_t*>(&value), c.length),
              c.status)
        << std::hex << c.offset << " " << c.width << " " << c.length;
    EXPECT_EQ(access_->Write(reinterpret_cast<const uint8_t*>(&c.offset), c.width,
                             reinterpret_cast<uint8_t*>(&value), c.length),
              c.status);
  }
  uint32_t value = 0;
  // A null sub-address or a null buffer is BadArgument here, where the EEPROM image file answers
  // NullPointer.
  EXPECT_EQ(access_->Read(nullptr, 4, reinterpret_cast<uint8_t*>(&value), 4), Status::BadArgument);
  uint32_t offset = 0;
  EXPECT_EQ(access_->Read(reinterpret_cast<uint8_t*>(&offset), 4, nullptr, 4), Status::BadArgument);
  // The BAR accessor has no gate, so both gate operations are NotSupported, even with a null gate.
  EXPECT_EQ(access_->AttachGate(nullptr), Status::NotSupported);
  EXPECT_EQ(access_->SetGateState(1, 0, 0), Status::NotSupported);
}

TEST_F(BarAccessTest, InvalidatedOrUnmappedAccessorsRefuse) {
  uint32_t offset = 0;
  uint32_t value = 0;
  // A null mapping or a zero length leaves the accessor NotInitialised, and every transfer
  // refuses.
  EXPECT_EQ(CBarRegisterAccess(nullptr, 0x100)
                .Read(reinterpret_cast<uint8_t*>(&offset), 4, reinterpret_cast<uint8_t*>(&value), 4),
            Status::NotInitialised);
  EXPECT_EQ(CBarRegisterAccess(mapped_, 0).GetStatus(), Status::NotInitialised);
  EXPECT_EQ(access_->Invalidate(), Status::Ok);
  // After Invalidate every transfer answers DeviceGone; the empty write log shows none reached the
  // device.
  EXPECT_EQ(access_->Read(reinterpret_cast<uint8_t*>(&offset), 4, reinterpret_cast<uint8_t*>(&value), 4),
            Status::DeviceGone);
  EXPECT_EQ(access_->Write(reinterpret_cast<uint8_t*>(&offset), 4, reinterpret_cast<uint8_t*>(&value), 4),
            Status::DeviceGone);
  EXPECT_TRUE(bar_.writes.empty());
}

// A fake device raises its level interrupt from a hardware event; the ISR
// reads and clears the status through the accessor and queues its DPC, and
// CInterruptSync keeps the ISR out while a routine runs.
struct InterruptingBar : FakeBar {
  // Created with the object and destroyed explicitly at the end of the test that owns it.
  HwInterruptLine* line = HwCreateInterruptLine(HwInterruptMode::Level);
  void MmioWrite32(uint64_t offset, uint32_t value) override {
    FakeBar::MmioWrite32(offset, value);
    // The clear register works as write-1-to-clear: the written bits leave the status, and the
    // level line drops only once no bits remain.
    if (offset == kClear) {
      regs[kStatus / 4] &= ~value;
      if (regs[kStatus / 4] == 0) HwDeassertInterrupt(line);
    }
  }
  static constexpr uint32_t kStatus = 0x40;
  static constexpr uint32_t kClear = 0x44;
};

struct IsrContext {
  // The accessor the ISR reads and writes through; it must stay alive until the interrupt is
  // disconnected.
  IRegisterDevice* bar;
  KDPC dpc;
  // The ISR and DPC each append here, so the tests can check both which ran and in what order.
  std::vector<std::string> order;
};

BOOLEAN DeviceIsr(PKINTERRUPT, PVOID context) {
  auto* c = static_cast<IsrContext*>(context);
  uint32_t offset = InterruptingBar::kStatus;
  uint32_t status = 0;
  c->bar->Read(reinterpret_cast<uint8_t*>(&offset), 4, reinterpret_cast<uint8_t*>(&status), 4);
  // A zero status means the interrupt is not this device's; FALSE lets a shared line go on to
  // other handlers.
  if (status == 0) return FALSE;
  offset = InterruptingBar::kClear;
  // Writing back exactly the bits read clears them: status 5 leaves 0 and drops the line, so the
  // level interrupt does not fire again.
  c->bar->Write(reinterpret_cast<uint8_t*>(&offset), 4, reinterpret_cast<uint8_t*>(&status), 4);
  c->order.push_back("isr " + std::to_string(status));
  // Queues the DPC, which appends "dpc" after the ISR's own entry.
  KeInsertQueueDpc(&c->dpc, nullptr, nullptr);
  return TRUE;
}

using DeviceInterruptTest = KernelTest;

TEST_F(DeviceInterruptTest, FakeDeviceInterruptRunsIsrThroughTheAccessorThenDpc) {
  InterruptingBar device;
  HwMmioRange* range = HwRegisterMmio(0xF0000000, 0x100, &device);
  PHYSICAL_ADDRESS base;
  base.QuadPart = 0xF0000000;
  auto* mapped = static_cast<volatile uint32_t*>(MmMapIoSpace(base, 0x100, MmNonCached));
  auto* bar = new CBarRegisterAccess(mapped, 0x100);
  // The DPC is initialised before the interrupt is connected, because the ISR may queue it as soon
  // as it is connected.
  IsrContext context{bar, {}, {}};
  KeInitializeDpc(
      &context.dpc, [](PKDPC, PVOID p, PVOID, PVOID) { static_cast<IsrContext*>(p)->order.push_back("dpc"); },
      &context);
  PKINTERRUPT interrupt = nullptr;
  // Irql and SynchronizeIrql 6, level-sensitive, shared, processor mask 1, no floating-point save.
  ASSERT_EQ(IoConnectInterrupt(&interrupt, DeviceIsr, &context, nullptr, HwInterruptVector(device.line), 6, 6,
                               LevelSensitive, TRUE, 1, FALSE),
            STATUS_SUCCESS);
  auto* sync = new CInterruptSync(interrupt);
  // Fires during the 5 ms sleep below; the first expectation relies on that, with status 5 and the
  // line raised together.
  HwScheduleAfter(3'000'000, [&] {
    device.regs[InterruptingBar::kStatus / 4] = 0x5;
    HwAssertInterrupt(device.line);
  });
  COsDelay delay;
  delay.Sleep(5);
  EXPECT_EQ(context.order, (std::vector<std::string>{"isr 5", "dpc"}));
  // Inside the synchronised routine the device interrupts, but the ISR waits
  // until the routine is done.
  struct Inside {
    InterruptingBar* device;
    IsrContext* context;
    size_t seen;
  } inside{&device, &context, 0};
  // Inside the routine the interrupt is raised and time passes, yet seen stays 2 (only the first
  // ISR and DPC), so the ISR waited for the routine.
  EXPECT_EQ(sync->Call(
                [](void* p) -> BOOLEAN {
                  auto* in = static_cast<Inside*>(p);
                  in->device->regs[InterruptingBar::kStatus / 4] = 0x2;
                  HwAssertInterrupt(in->device->line);
                  KeStallExecutionProcessor(1);
                  in->seen = in->context->order.size();
                  return TRUE;
                },
                &inside),
            Status::Ok);
  EXPECT_EQ(inside.seen, 2u);
  // Once Call returns, the held-back interrupt has been handled and its DPC run, without any
  // further sleep.
  EXPECT_EQ(context.order, (std::vector<std::string>{"isr 5", "dpc", "isr 2", "dpc"}));
  // The sync wrapper goes before the interrupt it wraps, and the interrupt is disconnected before
  // the accessor its ISR uses is deleted.
  delete sync;
  IoDisconnectInterrupt(interrupt);
  delete bar;
  MmUnmapIoSpace(const_cast<uint32_t*>(mapped), 0x100);
  HwUnregisterMmio(range);
  HwDestroyInterruptLine(device.line);
}

// ---------------------------------------------------------------------------
// CPciConfigAccess over a fake configuration space
// ---------------------------------------------------------------------------
struct MemoryConfigSpace : IHwConfigSpace {
  uint8_t bytes[256] = {};
  uint32_t ConfigRead(uint32_t offset, void* buffer, uint32_t length) override {
    // 256 - offset would wrap for a larger offset, so an offset past the array moves nothing and
    // reports 0 bytes.
    if (offset >= 256) return 0;  // no pointer past the array is formed
    // A transfer running past the end is cut short: 4 bytes at 254 move 2, and the caller sees the
    // shortfall in the count.
    uint32_t n = std::min<uint32_t>(length, 256 - offset);
    std::memcpy(buffer, bytes + offset, n);
    return n;
  }
  uint32_t ConfigWrite(uint32_t offset, const void* buffer, uint32_t length) override {
    if (offset >= 256) return 0;
    uint32_t n = std::min<uint32_t>(length, 256 - offset);
    std::memcpy(bytes + offset, buffer, n);
    return n;
  }
};

class PciConfigTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Read as one little-endian dword these four bytes give 0x71601131, the value the first PCI
    // test expects.
    config_.bytes[0] = 0x31;
    config_.bytes[1] = 0x11;
    config_.bytes[2] = 0x60;
    config_.bytes[3] = 0x71;
    function_ = HwRegisterPciFunction(&config_);
    // The accessor reaches the configuration space through the physical device object of the
    // registered function.
    access_ = new CPciConfigAccess(KernelWorld::PhysicalDeviceObject(function_));
  }
  void TearDown() override {
    delete access_;
    KernelTest::TearDown();
  }
  MemoryConfigSpace config_;
  HwPciFunction* function_ = nullptr;
  CPciConfigAccess* access_ = nullptr;
};

TEST_F(PciConfigTest, ReadsAndWritesThroughConfigurationIrps) {
  uint8_t zero = 0;
  uint32_t id = 0;
  // A one-byte sub-address of 0 is configuration offset 0.
  EXPECT_EQ(access_->Read(&zero, 1, reinterpret_cast<uint8_t*>(&id), 4), Status::Ok);
  EXPECT_EQ(id, 0x71601131u);
  uint16_t pmOffset = 0x78;
  uint8_t d3 = 3;
  // A two-byte sub-address; one data byte lands at 0x78.
  EXPECT_EQ(access_->Write(reinterpret_cast<uint8_t*>(&pmOffset), 2, &d3, 1), Status::Ok);
  EXPECT_EQ(config_.bytes[0x78], 3);
}

TEST_F(PciConfigTest, FailuresAreReportedNotPassedOffAsSuccess) {
  uint32_t value = 0;
  uint32_t offset = 0;
  auto read = [&](uint32_t at, uint32_t width, uint32_t length) {
    offset = at;
    return access_->Read(reinterpret_cast<uint8_t*>(&offset), width, reinterpret_cast<uint8_t*>(&value),
                         length);
  };
  EXPECT_EQ(read(0, 3, 4), Status::NotSupported);
  offset = 0x78;
  EXPECT_EQ(access_->Write(reinterpret_cast<uint8_t*>(&offset), 3, reinterpret_cast<uint8_t*>(&value), 1),
            Status::NotSupported);
  EXPECT_EQ(read(0, 0, 4), Status::BadArgument);
  EXPECT_EQ(read(0, 4, 0), Status::BadArgument);
  // The fake returns 0 bytes for an offset past 256, and the accessor turns that into
  // SystemFailure.
  EXPECT_EQ(read(0x1000, 4, 4), Status::SystemFailure);  // beyond the space: the bus refuses
  // 254 + 4 runs 2 bytes past the space, so only 2 of 4 bytes move.
  EXPECT_EQ(read(254, 4, 4), Status::SystemFailure);     // short transfer
  // Fails the next IRP allocation, which the accessor reports as NoMemory.
  World().FailNth(KernelFault::Irp, 1);
  EXPECT_EQ(read(0, 4, 4), Status::NoMemory);
  HwUnregisterPciFunction(function_);
  // With the function gone the request fails on the bus side: SystemFailure, not DeviceGone.
  EXPECT_EQ(read(0, 4, 4), Status::SystemFailure);
  EXPECT_EQ(access_->Invalidate(), Status::Ok);
  // After Invalidate the answer is DeviceGone even though the function is already gone.
  EXPECT_EQ(read(0, 4, 4), Status::DeviceGone);
  EXPECT_EQ(CPciConfigAccess(nullptr).GetStatus(), Status::NotInitialised);
}

// ---------------------------------------------------------------------------
// CEepromImageFile
// ---------------------------------------------------------------------------
using EepromImageTest = KernelTest;

// Every EEPROM test shares this path; PutFile replaces its contents before each use.
constexpr const char* kImage = "\\SystemRoot\\SAA716x.bin";

TEST_F(EepromImageTest, ReadsWithinTheImageAndRefusesPastItsEnd) {
  std::vector<uint8_t> image(1024);
  // Byte i holds i mod 256, so the byte at 1020 is 252.
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i);
  World().PutFile(kImage, image);
  CEepromImageFile file(kImage, GENERIC_READ);
  ASSERT_EQ(file.GetStatus(), Status::Ok);
  uint8_t buffer[16];
  uint16_t at = 1020;
  // 1020 + 4 ends exactly at the 1024-byte image end, so it succeeds; one more byte is refused as
  // BufferTooSmall.
  EXPECT_EQ(file.Read(reinterpret_cast<uint8_t*>(&at), 2, buffer, 4), Status::Ok);
  EXPECT_EQ(buffer[0], uint8_t(1020));
  EXPECT_EQ(file.Read(reinterpret_cast<uint8_t*>(&at), 2, buffer, 5), Status::BufferTooSmall);
  EXPECT_EQ(file.Read(nullptr, 0, buffer, 16), Status::Ok);  // width 0: the start
  EXPECT_EQ(buffer[15], 15);
  EXPECT_EQ(file.Read(reinterpret_cast<uint8_t*>(&at), 3, buffer, 4), Status::NotSupported);
  // Unlike the BAR accessor, a null sub-address with a non-zero width is NullPointer here.
  EXPECT_EQ(file.Read(nullptr, 2, buffer, 4), Status::NullPointer);
  EXPECT_EQ(file.Read(reinterpret_cast<uint8_t*>(&at), 2, nullptr, 4), Status::NullPointer);
  // Read-only: writing is not supported.
  EXPECT_EQ(file.Write(nullptr, 0, buffer, 4), Status::NotSupported);
  EXPECT_EQ(file.Invalidate(), Status::NotSupported);
  EXPECT_EQ(file.AttachGate(nullptr), Status::NullPointer);
  EXPECT_EQ(file.SetGateState(0, 0, 0), Status::NotSupported);
  World().FailNth(KernelFault::File, 3);  // open, query, then the read fails
  // The fault injected in the third file operation makes the read fail, and the failure is not
  // passed off as success.
  EXPECT_EQ(file.Read(nullptr, 0, buffer, 4), Status::I2cReadFailure);
}

// The bytes before a non-zero offset are read into a temporary block: without
// memory for it the read answers 28 and leaves the caller's buffer alone.
TEST_F(EepromImageTest, AnOffsetReadNeedsATemporaryBlock) {
  std::vector<uint8_t> image(1024);
  // Byte i holds (3 * i) mod 256, so the 8 bytes from 200 differ from those at the start.
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 3);
  World().PutFile(kImage, image);
  CEepromImageFile file(kImage, GENERIC_READ);
  uint8_t buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  const uint8_t at = 200;
  World().FailNth(KernelFault::Pool, 2);  // the path's wide form, then the block
  EXPECT_EQ(file.Read(&at, 1, buffer, 8), Status::NoTransferMemory);
  // 0xEE untouched proves a failed read leaves the caller's buffer alone.
  EXPECT_EQ(buffer[0], 0xEE);
  // With the fault spent, the same read succeeds and returns bytes 200 to 207.
  EXPECT_EQ(file.Read(&at, 1, buffer, 8), Status::Ok);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8),
            std::vector<uint8_t>(image.begin() + 200, image.begin() + 208));
  // An offset that would wrap 32 bits is past the end, not at the start.
  const uint32_t far = 0xFFFFFFF0u;
  // 0xFFFFFFF0 + 32 wraps to 0x10 in 32 bits; the expected BufferTooSmall shows no read from near
  // the start.
  EXPECT_EQ(file.Read(reinterpret_cast<const uint8_t*>(&far), 4, buffer, 32), Status::BufferTooSmall);
}

// An image whose size cannot be had is not read as success: the caller's
// buffer would otherwise pass for the EEPROM's contents.
TEST_F(EepromImageTest, AnImageOfUnknownSizeIsAReadFailure) {
  World().PutFile(kImage, std::vector<uint8_t>(1024, 0x5A));
  CEepromImageFile file(kImage, GENERIC_READ);
  uint8_t buffer[4] = {};
  World().FailNth(KernelFault::File, 2);  // open, then the size query fails
  EXPECT_EQ(file.Read(nullptr, 0, buffer, 4), Status::I2cReadFailure);
  // The buffer still holds its zero: nothing was copied before the failure.
  EXPECT_EQ(buffer[0], 0);
}

// An image cut by another writer between the size query and the read gives
// fewer bytes than asked: the rest of the caller's buffer is no EEPROM content.
TEST_F(EepromImageTest, AnImageCutBeforeTheReadIsAShortReadNotSuccess) {
  World().PutFile(kImage, std::vector<uint8_t>(1024, 0x5A));
  CEepromImageFile file(kImage, GENERIC_READ);
  uint8_t buffer[16] = {};
  // The file is cut to 8 bytes after the size query has seen 1024, so the read gets back fewer
  // bytes than asked.
  World().ShrinkFileBeforeNextRead(kImage, 8);
  EXPECT_EQ(file.Read(nullptr, 0, buffer, 16), Status::BufferTooSmall);
  // Restored, then cut again, because the previous cut left the file at 8 bytes.
  World().PutFile(kImage, std::vector<uint8_t>(1024, 0x5A));
  World().ShrinkFileBeforeNextRead(kImage, 8);
  const uint8_t at = 4;  // through the temporary block
  // 4 + 8 = 12 bytes are needed against 8 left.
  EXPECT_EQ(file.Read(&at, 1, buffer, 8), Status::BufferTooSmall);
}

TEST_F(EepromImageTest, ADumpWritesTheImageThatEmulationThenReads) {
  std::vector<uint8_t> eeprom(1024);
  // Byte i holds (7 * i) mod 256, so a write-then-read round trip is checked on varied data.
  for (size_t i = 0; i < eeprom.size(); ++i) eeprom[i] = uint8_t(i * 7);
  {
    CEepromImageFile dump(kImage, GENERIC_WRITE);
    ASSERT_EQ(dump.GetStatus(), Status::Ok);
    EXPECT_EQ(dump.Write(nullptr, 0, eeprom.data(), 1024), Status::Ok);
  }
  EXPECT_EQ(World().GetFile(kImage), eeprom);
  {
    // Reading through an image made for writing does not create it anew.
    CEepromImageFile dump(kImage, GENERIC_WRITE);
    ASSERT_EQ(dump.Write(nullptr, 0, eeprom.data(), 1024), Status::Ok);
    uint8_t byte = 0;
    EXPECT_NE(dump.Read(nullptr, 0, &byte, 1), Status::Ok);  // a handle for writing reads nothing
    // Unchanged contents show that opening for writing again, and the failed read, left the
    // existing image as it was.
    EXPECT_EQ(World().GetFile(kImage), eeprom);
  }
  CEepromImageFile emulation(kImage, GENERIC_READ);
  std::vector<uint8_t> back(1024);
  // A separate read handle gets back the whole 1024-byte image.
  EXPECT_EQ(emulation.Read(nullptr, 0, back.data(), 1024), Status::Ok);
  EXPECT_EQ(back, eeprom);
}

TEST_F(EepromImageTest, AnEmptyOrMissingImageIsNeverReadAsSuccess) {
  uint8_t buffer[8] = {};
  World().PutFile(kImage, {});
  // A zero-byte image cannot fill 8 bytes, so it is BufferTooSmall, not an empty success.
  EXPECT_EQ(CEepromImageFile(kImage, GENERIC_READ).Read(nullptr, 0, buffer, 8), Status::BufferTooSmall);
  CEepromImageFile missing("\\SystemRoot\\none.bin", GENERIC_READ);
  // The open's own NT status is kept as the object's status.
  EXPECT_EQ(missing.GetStatus(), static_cast<DrvStatus>(STATUS_OBJECT_NAME_NOT_FOUND));
  EXPECT_EQ(missing.Read(nullptr, 0, buffer, 8), Status::NotInitialised);
  EXPECT_EQ(missing.Write(nullptr, 0, buffer, 8), Status::NotInitialised);
  // A path that cannot be converted (no pool for its wide form) is no success.
  World().PutFile(kImage, std::vector<uint8_t>(16, 1));
  // Fails the pool allocation for the path's wide form, so the object never opens the file.
  World().FailNth(KernelFault::Pool, 1);
  CEepromImageFile unconverted(kImage, GENERIC_READ);
  EXPECT_EQ(unconverted.GetStatus(), Status::BadArgument);
  EXPECT_EQ(unconverted.Read(nullptr, 0, buffer, 8), Status::NotInitialised);
  EXPECT_EQ(CEepromImageFile("", GENERIC_READ).GetStatus(),
            static_cast<DrvStatus>(STATUS_OBJECT_NAME_INVALID));
  EXPECT_EQ(CEepromImageFile(nullptr, GENERIC_READ).GetStatus(), Status::BadArgument);
}

// A path longer than 255 characters is refused whole: cut, it would name
// another file, which an image made for writing would replace.
TEST_F(EepromImageTest, APathTooLongIsRefusedNotCutToAnotherFile) {
  const std::string longPath = "\\SystemRoot\\" + std::string(300, 'a');
  // The name a path cut to kMaxPath characters would have; a file placed there must not be
  // touched.
  const std::string cut = longPath.substr(0, CEepromImageFile::kMaxPath);
  const std::vector<uint8_t> other(64, 0x77);
  World().PutFile(cut, other);
  CEepromImageFile dump(longPath.c_str(), GENERIC_WRITE);
  EXPECT_EQ(dump.GetStatus(), Status::BadArgument);
  EXPECT_EQ(dump.Write(nullptr, 0, other.data(), 8), Status::NotInitialised);
  // The other file still holds its 64 bytes of 0x77: the refused writer never opened it.
  EXPECT_EQ(World().GetFile(cut), other);
  EXPECT_EQ(CEepromImageFile(longPath.c_str(), GENERIC_READ).GetStatus(), Status::BadArgument);
  // 12 prefix characters plus kMaxPath - 12 gives exactly kMaxPath characters, the longest path
  // that must be accepted.
  const std::string longest = "\\SystemRoot\\" + std::string(CEepromImageFile::kMaxPath - 12, 'b');
  World().PutFile(longest, other);
  EXPECT_EQ(CEepromImageFile(longest.c_str(), GENERIC_READ).GetStatus(), Status::Ok);
}

}  // namespace
