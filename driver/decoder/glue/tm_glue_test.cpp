/*
 * Tests the glue that turns C++ decoder objects into C function tables and back.
 * tmDeviceCWrapper_Init fills a tmDeviceCInterface over an ITmDevice, and its entries hand out
 * register-access and GPIO tables built over the device's own objects.
 * tmDummyDeviceCInterface_Init builds a table around a bare register access, and
 * tmDecoderHalRegistry_Init builds a registry table over COsRegistry. Every table comes from
 * tmosalMemGet, so the tests draw on the KernelTest pool, whose FailNth makes a chosen allocation
 * fail to exercise each cleanup path. The last group runs the same tables over the bridge of a
 * simulated card set up by DecoderOnCard.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "driver/decoder/testing/decoder_on_card.h"
#include "driver/decoder/testing/fake_tm_device.h"
#include "driver/os/decoder_interfaces.h"
#include "driver/os/os_services.h"
#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/testing/kernel_test.h"

namespace {

// Allocates one zeroed T from the pool, as the glue's callers must; on an allocation failure the
// EXPECT records it and null comes back, because MemGet nulls its out pointer.
template <typename T>
T* NewTable() {
  T* table = nullptr;
  EXPECT_EQ(tmosalMemGet(reinterpret_cast<void**>(&table), sizeof(T)), 0u);
  return table;
}

class GlueTest : public KernelTest {
 protected:
  // DeInit runs only for tables that still have both a private record and the entry, since a
  // failed Init leaves them unset; PoolFree of the table always follows, and KernelTest::TearDown
  // runs only after every table is back in the pool.
  void TearDown() override {
    for (tmDeviceCInterface* t : tables_) {
      if (t->privateData && t->DeInit) t->DeInit(t);
      PoolFree(t);
    }
    KernelTest::TearDown();
  }
  // The table is kept in tables_ for TearDown, so a test must not free it itself.
  tmDeviceCInterface* Wrapper(ITmDevice* device) {
    tmDeviceCInterface* table = NewTable<tmDeviceCInterface>();
    EXPECT_EQ(tmDeviceCWrapper_Init(table, device), 0u);
    tables_.push_back(table);
    return table;
  }
  // Fake whose counters and result fields the tests set and read to see what reached the device.
  FakeTmDevice device_;
  std::vector<tmDeviceCInterface*> tables_;
};

TEST_F(GlueTest, MemGetHandsOutZeroedPoolMemory) {
  // A null out pointer is refused with 40 before anything is allocated.
  EXPECT_EQ(tmosalMemGet(nullptr, 16), 40u);
  uint8_t* block = nullptr;
  ASSERT_EQ(tmosalMemGet(reinterpret_cast<void**>(&block), 64), 0u);
  // Comparing with 64 zero bytes shows that a table from tmosalMemGet starts with every entry
  // null.
  EXPECT_EQ(std::vector<uint8_t>(block, block + 64), std::vector<uint8_t>(64, 0));
  PoolFree(block);
  // The next pool allocation fails; block is preset to a non-null value so the check below proves
  // the failure path writes null.
  World().FailNth(KernelFault::Pool, 1);
  block = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(tmosalMemGet(reinterpret_cast<void**>(&block), 64), 12u);
  EXPECT_EQ(block, nullptr);
}

TEST_F(GlueTest, WrapperPowerEntriesAnswerNotSupportedAndOpenChecksItsArgument) {
  tmDeviceCInterface* t = Wrapper(&device_);
  uint32_t state = 7;
  // The power entries answer 19 without consulting the device, but a null state pointer is caught
  // first with 40.
  EXPECT_EQ(t->GetPowerState(t, &state), 19u);
  EXPECT_EQ(t->GetPowerState(t, nullptr), 40u);
  EXPECT_EQ(t->SetPowerState(t, 0), 19u);
  tmDecoderInterfaces interfaces{};
  // Open only checks its argument and Close just succeeds; neither is forwarded.
  EXPECT_EQ(t->Open(t, &interfaces), 0u);
  EXPECT_EQ(t->Open(t, nullptr), 40u);
  EXPECT_EQ(t->Close(t), 0u);
  EXPECT_EQ(device_.others, 0);  // none of them reaches the device
}

// The bus-switch and gate entries are the decoder device's alone: the
// wrapper and the dummy leave them as the caller's table has them (zero from
// tmosalMemGet), and a caller tells "no gates" by the null entry.
TEST_F(GlueTest, GateEntriesOfWrapperAndDummyAreLeftAsTheCallersTableHasThem) {
  // The wrapper sits in a zeroed table, so a null entry here means Init never set it.
  tmDeviceCInterface* wrapper = Wrapper(&device_);
  EXPECT_EQ(wrapper->CreateBusSwitch, nullptr);
  EXPECT_EQ(wrapper->DestroyBusSwitch, nullptr);
  EXPECT_EQ(wrapper->CreateGate, nullptr);
  EXPECT_EQ(wrapper->DestroyGate, nullptr);
  tmRegAccessCInterface* access = nullptr;
  // The wrapper's register access is only borrowed to build the dummy below; this test never frees
  // it.
  ASSERT_EQ(wrapper->GetRegAccess(wrapper, &access), 0u);
  // A table whose entries the caller filled keeps them.
  auto createGate = [](tmDeviceCInterface*, uint32_t, const void*, uint32_t, tmIGate**) -> uint32_t {
    return 77;
  };
  tmDeviceCInterface* dummy = NewTable<tmDeviceCInterface>();
  tables_.push_back(dummy);
  dummy->CreateGate = createGate;
  ASSERT_EQ(tmDummyDeviceCInterface_Init(dummy, access), 0u);
  EXPECT_EQ(dummy->CreateBusSwitch, nullptr);
  EXPECT_EQ(dummy->DestroyBusSwitch, nullptr);
  // Unary plus turns the captureless lambda into a plain function pointer, so it compares with the
  // stored entry.
  EXPECT_EQ(dummy->CreateGate, +createGate);
  EXPECT_EQ(dummy->DestroyGate, nullptr);
}

TEST_F(GlueTest, DummyHandsOutItsRegisterAccessAndNothingElse) {
  FakeRegisterDevice registers;
  tmRegAccessCInterface* access = NewTable<tmRegAccessCInterface>();
  // This register-access table is not in tables_; the test owns it and releases it at the end with
  // DeInit, then PoolFree.
  ASSERT_EQ(tmRegAccessCWrapper_Init(access, &registers), 0u);
  tmDeviceCInterface* dummy = NewTable<tmDeviceCInterface>();
  tables_.push_back(dummy);
  // A null table or a null register access is refused with 40.
  EXPECT_EQ(tmDummyDeviceCInterface_Init(nullptr, access), 40u);
  EXPECT_EQ(tmDummyDeviceCInterface_Init(dummy, nullptr), 40u);
  ASSERT_EQ(tmDummyDeviceCInterface_Init(dummy, access), 0u);
  tmRegAccessCInterface* out = nullptr;
  EXPECT_EQ(dummy->GetRegAccess(dummy, &out), 0u);
  EXPECT_EQ(out, access);
  // The dummy answers a null out pointer with 9, where the wrapper's null checks give 40.
  EXPECT_EQ(dummy->GetRegAccess(dummy, nullptr), 9u);
  uint32_t state;
  tmDecoderInterfaces interfaces{};
  // The refusing entries leave the caller's out pointers as they were.
  auto* layerMark = reinterpret_cast<tmRegAccessCInterface*>(8);
  auto* gpioMark = reinterpret_cast<tmGpioCInterface*>(8);
  tmRegAccessCInterface* layer = layerMark;
  tmGpioCInterface* gpio = gpioMark;
  uint8_t descriptor = 0xC0;
  // Every other entry of the dummy answers 19.
  EXPECT_EQ(dummy->Open(dummy, &interfaces), 19u);
  EXPECT_EQ(dummy->Close(dummy), 19u);
  EXPECT_EQ(dummy->GetPowerState(dummy, &state), 19u);
  EXPECT_EQ(dummy->SetPowerState(dummy, 0), 19u);
  EXPECT_EQ(dummy->CreateBusLayer(dummy, 0, &descriptor, 1, &layer, nullptr), 19u);
  EXPECT_EQ(layer, layerMark);
  EXPECT_EQ(dummy->DestroyBusLayer(dummy, access), 19u);
  EXPECT_EQ(dummy->CreateGpioLayer(dummy, &gpio), 19u);
  EXPECT_EQ(gpio, gpioMark);
  EXPECT_EQ(dummy->DestroyGpioLayer(dummy, nullptr), 19u);
  // GetDevice knows the dummy holds no device.
  ITmDevice* device = &device_;
  // device is preset non-null, so the check that GetDevice nulls it on refusal is meaningful.
  EXPECT_EQ(tmDeviceCWrapper_GetDevice(dummy, &device), 19u);
  EXPECT_EQ(device, nullptr);
  access->DeInit(access);
  PoolFree(access);
}

// Out pointers left null are refused with 40 before anything is asked of
// the device, never written through.
TEST_F(GlueTest, NullOutPointersAreRefused) {
  // Each call below is refused before the device is asked, so gpioCreates stays zero.
  tmDeviceCInterface* t = Wrapper(&device_);
  EXPECT_EQ(t->CreateGpioLayer(t, nullptr), 40u);
  EXPECT_EQ(device_.gpioCreates, 0);
  EXPECT_EQ(tmDeviceCWrapper_GetDevice(t, nullptr), 40u);
  // The registry glue checks its out pointer the same way.
  EXPECT_EQ(tmDecoderHalRegistry_Init(0, nullptr, nullptr), 40u);
}

TEST_F(GlueTest, GetDeviceGivesTheWrappedDeviceBack) {
  tmDeviceCInterface* t = Wrapper(&device_);
  ITmDevice* out = nullptr;
  EXPECT_EQ(tmDeviceCWrapper_GetDevice(t, &out), 0u);
  EXPECT_EQ(out, &device_);
  EXPECT_EQ(tmDeviceCWrapper_GetDevice(nullptr, &out), 40u);
  // A zeroed stack table has no private record, so GetDevice refuses it and still clears out.
  tmDeviceCInterface empty{};
  EXPECT_EQ(tmDeviceCWrapper_GetDevice(&empty, &out), 40u);
  EXPECT_EQ(out, nullptr);
}

TEST_F(GlueTest, WrapperInitFailures) {
  // One table is reused for every failing Init and is freed by hand, since it never enters
  // tables_.
  tmDeviceCInterface* table = NewTable<tmDeviceCInterface>();
  EXPECT_EQ(tmDeviceCWrapper_Init(nullptr, &device_), 40u);
  EXPECT_EQ(tmDeviceCWrapper_Init(table, nullptr), 40u);
  // A failure status from the device's register-access call comes back unchanged.
  device_.registerAccessResult = 17;
  EXPECT_EQ(tmDeviceCWrapper_Init(table, &device_), 17u);
  device_.registerAccessResult = 0;
  device_.handOutRegisters = false;  // "success" without a register access
  // A device that reports success but hands out no register access still makes Init fail with 17.
  EXPECT_EQ(tmDeviceCWrapper_Init(table, &device_), 17u);
  device_.handOutRegisters = true;
  // Each pass fails exactly one of the first three allocations of Init, and each gives 12;
  // ClearFaults resets the injection before the next pass.
  for (uint32_t n = 1; n <= 3; ++n) {
    World().FailNth(KernelFault::Pool, n);
    EXPECT_EQ(tmDeviceCWrapper_Init(table, &device_), 12u) << n;
    World().ClearFaults();
  }
  // The failed Inits leave DeInit null, so the table is freed without a DeInit call.
  EXPECT_EQ(table->DeInit, nullptr);  // a failed Init leaves nothing to call
  PoolFree(table);
}

TEST_F(GlueTest, CreateBusLayerForwardsToTheDeviceAndOwnsTheHandle) {
  tmDeviceCInterface* t = Wrapper(&device_);
  uint8_t descriptor[2] = {0xC0, 0x01};
  tmRegAccessCInterface* layer = nullptr;
  // A fourth argument of 0 and a null out pointer are each refused with 9 before the device is
  // reached, as busLayers stays zero.
  EXPECT_EQ(t->CreateBusLayer(t, 1, descriptor, 0, &layer, nullptr), 9u);  // kind 0
  EXPECT_EQ(t->CreateBusLayer(t, 1, descriptor, 1, nullptr, nullptr), 9u);
  EXPECT_EQ(device_.busLayers, 0);
  // The bus number, the descriptor pointer itself and the gate provider reach the device as given.
  ASSERT_EQ(t->CreateBusLayer(t, 1, descriptor, 1, &layer, t), 0u);
  EXPECT_EQ(device_.lastBus, 1u);
  EXPECT_EQ(device_.lastDescriptor, descriptor);
  EXPECT_EQ(device_.lastGateProvider, t);
  uint8_t sub[2] = {0x34, 0x12}, data[3] = {1, 2, 3};
  // The returned layer is a register-access table over the device's new handle.
  EXPECT_EQ(layer->SetReg(layer, sub, 2, data, 3), 0u);
  // Destroying the layer deletes the device's handle, counted in busDeletions.
  EXPECT_EQ(t->DestroyBusLayer(t, layer), 0u);
  EXPECT_EQ(device_.busDeletions, 1);
  EXPECT_EQ(t->DestroyBusLayer(t, nullptr), 9u);
  // A device failure is returned; an allocation failure deletes the new handle.
  device_.busLayerResult = 19;
  EXPECT_EQ(t->CreateBusLayer(t, 4, descriptor, 1, &layer, nullptr), 19u);
  device_.busLayerResult = 0;
  // With the handle as the first allocation, failing the second makes the glue delete the new
  // handle, so busDeletions reaches 2, and set layer to null.
  World().FailNth(KernelFault::Pool, 2);  // the handle is the first allocation
  EXPECT_EQ(t->CreateBusLayer(t, 1, descriptor, 1, &layer, nullptr), 12u);
  EXPECT_EQ(layer, nullptr);
  EXPECT_EQ(device_.busDeletions, 2);
}

// A refusal of the device leaves *out as it was; a table whose filling fails
// goes with the new handle, and *out ends null.
TEST_F(GlueTest, CreateBusLayerLeavesNothingBehindWhenItFails) {
  tmDeviceCInterface* t = Wrapper(&device_);
  uint8_t descriptor = 0xC0;
  auto* mark = reinterpret_cast<tmRegAccessCInterface*>(8);
  tmRegAccessCInterface* layer = mark;
  device_.busLayerResult = 17;
  // The device's refusal status is returned and layer keeps its marker.
  EXPECT_EQ(t->CreateBusLayer(t, 1, &descriptor, 1, &layer, nullptr), 17u);
  EXPECT_EQ(layer, mark);
  device_.busLayerResult = 0;
  World().FailNth(KernelFault::Pool, 3);  // the handle, the table, then the table's private record
  EXPECT_EQ(t->CreateBusLayer(t, 1, &descriptor, 1, &layer, nullptr), 12u);
  World().ClearFaults();
  EXPECT_EQ(layer, nullptr);
  // The one deletion is the handle made for the call whose table filling failed.
  EXPECT_EQ(device_.busDeletions, 1);
  // The fixture's pool count shows that no table stayed behind.
}

// A null table, or a wrapper whose private record is gone, is refused with
// 40 before the layer is looked at; the layer stays whole.
TEST_F(GlueTest, DestroyBusLayerChecksItsOwnTableFirst) {
  tmDeviceCInterface* t = Wrapper(&device_);
  uint8_t descriptor = 0xC0;
  tmRegAccessCInterface* layer = nullptr;
  ASSERT_EQ(t->CreateBusLayer(t, 1, &descriptor, 1, &layer, nullptr), 0u);
  // These calls use the real table's entry but pass a null table.
  EXPECT_EQ(t->DestroyBusLayer(nullptr, layer), 40u);
  EXPECT_EQ(t->DestroyBusLayer(nullptr, nullptr), 40u);
  // A copy of the wrapper with privateData cleared has the same entry functions but no record
  // behind it.
  tmDeviceCInterface gone = *t;
  gone.privateData = nullptr;
  EXPECT_EQ(gone.DestroyBusLayer(&gone, layer), 40u);
  EXPECT_EQ(gone.DestroyBusLayer(&gone, nullptr), 40u);
  EXPECT_EQ(device_.busDeletions, 0);
  uint8_t sub = 1, data = 2;
  // The layer still works after the refused destroys.
  EXPECT_EQ(layer->SetReg(layer, &sub, 1, &data, 1), 0u);
  EXPECT_EQ(t->DestroyBusLayer(t, nullptr), 9u);
  EXPECT_EQ(t->DestroyBusLayer(t, layer), 0u);
  EXPECT_EQ(device_.busDeletions, 1);
}

// *out is written only when a layer is made; a table whose filling fails is
// freed (the fixture counts pool blocks).
TEST_F(GlueTest, CreateGpioLayerWritesItsOutPointerOnlyWhenItMakesALayer) {
  tmDeviceCInterface* t = Wrapper(&device_);
  auto* mark = reinterpret_cast<tmGpioCInterface*>(8);
  tmGpioCInterface* gpio = mark;
  device_.gpioResult = 17;
  // The device's refusal status is returned and gpio keeps its marker.
  EXPECT_EQ(t->CreateGpioLayer(t, &gpio), 17u);
  EXPECT_EQ(gpio, mark);
  device_.gpioResult = 0;
  for (uint32_t n = 1; n <= 2; ++n) {  // the table, then its private record
    World().FailNth(KernelFault::Pool, n);
    EXPECT_EQ(t->CreateGpioLayer(t, &gpio), 12u) << n;
    World().ClearFaults();
    EXPECT_EQ(gpio, mark) << n;
  }
  // Once the faults are cleared, the layer is made and then destroyed normally.
  ASSERT_EQ(t->CreateGpioLayer(t, &gpio), 0u);
  EXPECT_EQ(t->DestroyGpioLayer(t, gpio), 0u);
}

TEST_F(GlueTest, RegisterAccessForwardsItsArgumentsUnchanged) {
  FakeRegisterDevice registers;
  tmRegAccessCInterface* access = NewTable<tmRegAccessCInterface>();
  // A null register device is refused with 40.
  EXPECT_EQ(tmRegAccessCWrapper_Init(access, nullptr), 40u);
  ASSERT_EQ(tmRegAccessCWrapper_Init(access, &registers), 0u);
  uint8_t sub[2] = {0x02, 0x06}, data[2] = {9, 8}, buffer[3] = {};
  EXPECT_EQ(access->SetReg(access, sub, 2, data, 2), 0u);
  // GetReg passes only one subaddress byte because its length is 1, and the fake fills all three
  // buffer bytes.
  EXPECT_EQ(access->GetReg(access, sub, 1, buffer, 3), 0u);
  ASSERT_EQ(registers.transfers.size(), 2u);
  // Each recorded transfer holds direction (true for SetReg), subaddress bytes and data bytes as
  // they reached the device.
  EXPECT_EQ(registers.transfers[0], (FakeRegisterDevice::Transfer{true, {0x02, 0x06}, {9, 8}}));
  EXPECT_EQ(registers.transfers[1], (FakeRegisterDevice::Transfer{false, {0x02}, {0xA0, 0xA1, 0xA2}}));
  registers.result = 24;
  EXPECT_EQ(access->SetReg(access, sub, 2, data, 2), 24u);
  // After DeInit the table has no device, so later calls get 40 and never reach registers.
  EXPECT_EQ(access->DeInit(access), 0u);
  EXPECT_EQ(access->SetReg(access, sub, 2, data, 2), 40u);  // no device any more
  PoolFree(access);
}

TEST_F(GlueTest, GpioLayersForwardEverySlotAndLeaveTheObjectWithTheDevice) {
  tmDeviceCInterface* t = Wrapper(&device_);
  tmGpioCInterface *a = nullptr, *b = nullptr;
  ASSERT_EQ(t->CreateGpioLayer(t, &a), 0u);
  ASSERT_EQ(t->CreateGpioLayer(t, &b), 0u);
  // Each CreateGpioLayer yields its own table, though both forward to the same device_.gpio
  // object.
  EXPECT_NE(a, b);
  uint8_t level = 0;
  uint32_t value = 0;
  EXPECT_EQ(a->SetPin(a, 3, 1), 0u);
  EXPECT_EQ(a->GetPin(a, 4, &level), 0u);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(a->ReadControl(a, &value), 0u);
  EXPECT_EQ(value, 0x1234u);
  EXPECT_EQ(a->WriteControlMasked(a, 0xF, 0x5), 0u);
  EXPECT_EQ(b->WriteOutputsMasked(b, 0x30, 0x10), 0u);
  EXPECT_EQ(b->ReadInputsMasked(b, 0xFF, &value), 0u);
  EXPECT_EQ(value, 0xF0u);
  // Each slot maps to one numbered call on the fake with its arguments untouched; the
  // out-parameter calls are recorded with 0 in the value position.
  EXPECT_EQ(device_.gpio.calls,
            (std::vector<FakeGpio::Call>{
                {1, 3, 1}, {2, 4, 0}, {3, 0, 0}, {4, 0xF, 0x5}, {5, 0x30, 0x10}, {6, 0xFF, 0}}));
  // The glue forwards pin 40 unchecked and returns the fake's result.
  device_.gpio.result = 9;
  EXPECT_EQ(a->SetPin(a, 40, 1), 9u);
  EXPECT_EQ(t->DestroyGpioLayer(t, a), 0u);
  EXPECT_EQ(t->DestroyGpioLayer(t, b), 0u);
  EXPECT_EQ(t->DestroyGpioLayer(t, nullptr), 9u);
  // Destroying the layers frees only the tables: the device's GPIO object is never destroyed, so
  // gpioDestroys stays zero.
  EXPECT_EQ(device_.gpioCreates, 2);
  EXPECT_EQ(device_.gpioDestroys, 0);
  device_.gpioResult = 17;
  EXPECT_EQ(t->CreateGpioLayer(t, &a), 17u);
}

TEST_F(GlueTest, AdapterHandsOutOnlyItsRegisterDevice) {
  int deletions = 0;
  // deletions counts how often the fake register device is deleted.
  auto* registers = new FakeRegisterDevice(&deletions);
  ITmDevice* adapter = new CRegisterDeviceAdapter(registers);
  IRegisterDevice* out = nullptr;
  // The adapter hands out the very register device it was built over.
  EXPECT_EQ(adapter->GetRegisterAccess(&out), 0u);
  EXPECT_EQ(out, registers);
  // A null out pointer gets 9.
  EXPECT_EQ(adapter->GetRegisterAccess(nullptr), 9u);
  IGpio* gpio = nullptr;
  uint8_t descriptor = 0xC0;
  // Every other entry answers 19.
  EXPECT_EQ(adapter->Open(nullptr), 19u);
  EXPECT_EQ(adapter->Close(), 19u);
  EXPECT_EQ(adapter->SetPowerState(0), 19u);
  EXPECT_EQ(adapter->WriteBoardRegisters(nullptr, 8), 19u);
  EXPECT_EQ(adapter->CreateBusLayer(0, &descriptor, 1, &out, nullptr), 19u);
  EXPECT_EQ(out, registers);  // refusals leave the out pointers alone
  gpio = &device_.gpio;
  EXPECT_EQ(adapter->CreateGpioLayer(&gpio), 19u);
  EXPECT_EQ(gpio, &device_.gpio);
  EXPECT_EQ(adapter->DestroyGpioLayer(nullptr), 19u);
  // Over the adapter, the wrapper reaches the chip; deleting the adapter
  // leaves the chip's handle alone.
  tmDeviceCInterface* t = Wrapper(adapter);
  tmRegAccessCInterface* access = nullptr;
  // The wrapper over the adapter reaches the fake registers through its register-access table.
  ASSERT_EQ(t->GetRegAccess(t, &access), 0u);
  uint8_t sub = 5, data = 1;
  EXPECT_EQ(access->SetReg(access, &sub, 1, &data, 1), 0u);
  EXPECT_EQ(registers->transfers.size(), 1u);
  delete adapter;
  // Deleting the adapter leaves the register device alive, so the test deletes it itself.
  EXPECT_EQ(deletions, 0);
  delete registers;
}

// --- Registry ---------------------------------------------------------------------

class RecordingRegistry : public COsRegistry {
 public:
  // Built without a device object; each read and write is overridden to record the value name and
  // return result instead of reaching a registry.
  RecordingRegistry() : COsRegistry(nullptr) {}
  DrvStatus ReadDword(const char* name, uint32_t* out, const char*, uint32_t defaultValue) override {
    *out = defaultValue;
    return Note(name);
  }
  DrvStatus ReadString(const char* name, char*, uint32_t, const char* subkey, const char*) override {
    lastSubkey = subkey;
    return Note(name);
  }
  DrvStatus WriteDword(const char* name, uint32_t, const char* subkey) override {
    lastSubkey = subkey;
    return Note(name);
  }
  DrvStatus WriteString(const char* name, const char*, const char* subkey) override {
    lastSubkey = subkey;
    return Note(name);
  }
  // Every override funnels through here, so names lists the calls that reached the registry.
  DrvStatus Note(const char* name) {
    names.push_back(name);
    return result;
  }
  std::string lastSubkey;
  std::vector<std::string> names;
  DrvStatus result = 0;
};

class RegistryGlueTest : public KernelTest {
 protected:
  // The table and its privateData are two separate pool blocks, which Free releases.
  tmRegistryCInterface* Make(uint32_t instance, COsRegistry* registry) {
    tmRegistryCInterface* table = nullptr;
    EXPECT_EQ(tmDecoderHalRegistry_Init(instance, &table, registry), 0u);
    return table;
  }
  void Free(tmRegistryCInterface* table) {
    // privateData is freed before the table that points to it.
    PoolFree(table->privateData);
    PoolFree(table);
  }
};

TEST_F(RegistryGlueTest, SubkeyGetsTheInstanceSuffixAndALongOneIsCutFirst) {
  RecordingRegistry registry;
  tmRegistryCInterface* t = Make(7, &registry);
  EXPECT_EQ(t->WriteDword(t, "AutoBlank", 1, "VideoDecoder\\Tuner"), 0u);
  // The glue appends \Path and the instance to the caller's subkey.
  EXPECT_EQ(registry.lastSubkey, "VideoDecoder\\Tuner\\Path7");
  std::string longKey(300, 'k');
  EXPECT_EQ(t->WriteString(t, "Name", "x", longKey.c_str()), 0u);
  // A 300-character subkey is cut to 259 characters before the suffix is added, giving 259 'k's
  // followed by \Path7.
  EXPECT_EQ(registry.lastSubkey, std::string(259, 'k') + "\\Path7");
  char buffer[8];
  // A subkey of exactly 259 characters is kept whole.
  EXPECT_EQ(t->ReadValue(t, "Name", buffer, sizeof buffer, std::string(259, 'j').c_str(), "d"), 0u);
  EXPECT_EQ(registry.lastSubkey, std::string(259, 'j') + "\\Path7");
  Free(t);
  // The record keeps the instance as a byte.
  for (auto [instance, suffix] : std::vector<std::pair<uint32_t, std::string>>{
           {0xFFFFFFFF, "\\Path255"}, {256, "\\Path0"}, {0x1FE, "\\Path254"}}) {
    t = Make(instance, &registry);
    EXPECT_EQ(t->WriteDword(t, "AutoBlank", 1, longKey.c_str()), 0u);
    EXPECT_EQ(registry.lastSubkey, std::string(259, 'k') + suffix) << instance;
    Free(t);
  }
}

TEST_F(RegistryGlueTest, EntriesRefuseMissingPointersAndPassResultsThrough) {
  RecordingRegistry registry;
  tmRegistryCInterface* t = Make(0, &registry);
  uint32_t value = 0;
  char buffer[4];
  // A null value pointer or a null table is refused with 40 without reaching the registry, which
  // records only the two later calls.
  EXPECT_EQ(t->ReadDword(t, "Level", nullptr, "AudioDecoder", 5), 40u);
  EXPECT_EQ(t->ReadValue(t, "Level", nullptr, 4, "AudioDecoder", "x"), 40u);
  EXPECT_EQ(t->ReadDword(nullptr, "Level", &value, "AudioDecoder", 5), 40u);
  registry.result = 20;
  // The registry's failure status passes through, and ReadDword still leaves the default 5 in
  // value.
  EXPECT_EQ(t->ReadDword(t, "Level", &value, "AudioDecoder", 5), 20u);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(t->ReadValue(t, "Level", buffer, 4, nullptr, "x"), 20u);
  // A null subkey leaves only the suffix, \Path0.
  EXPECT_EQ(registry.lastSubkey, "\\Path0");
  EXPECT_EQ(registry.names.size(), 2u);
  Free(t);
  // A table made without a registry refuses writes with 40.
  t = Make(0, nullptr);
  EXPECT_EQ(t->WriteDword(t, "Level", 1, "AudioDecoder"), 40u);
  Free(t);
}

struct NoConfig : IHwConfigSpace {
  // Config-space stub that reports every read and write as fully done without touching any data.
  uint32_t ConfigRead(uint32_t, void*, uint32_t length) override { return length; }
  uint32_t ConfigWrite(uint32_t, const void*, uint32_t length) override { return length; }
};

TEST_F(RegistryGlueTest, WritesLandUnderTheInstancePathOfTheDriverKey) {
  NoConfig config;
  // The registered PCI function supplies the device object through which COsRegistry finds the
  // driver key.
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(HwRegisterPciFunction(&config));
  auto* registry = new COsRegistry(pdo);
  tmRegistryCInterface* t = Make(0, registry);
  EXPECT_EQ(t->WriteDword(t, "Brightness", 140, "VideoDecoder\\Tuner"), 0u);
  const std::string driverKey =
      "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}"
      "\\0000";
  // The value lands under the driver key plus the subkey and instance suffix, stored as four
  // little-endian bytes.
  auto value = World().GetRegistryValue(driverKey + "\\VideoDecoder\\Tuner\\Path0", "Brightness");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->data, (std::vector<uint8_t>{140, 0, 0, 0}));
  uint32_t read = 0;
  // Reading back gives the stored 140, not the default 128.
  EXPECT_EQ(t->ReadDword(t, "Brightness", &read, "VideoDecoder\\Tuner", 128), 0u);
  EXPECT_EQ(read, 140u);
  Free(t);
  delete registry;
}

// --- Over the bridge on the simulated card ----------------------------------------------

using GlueOnCard = DecoderOnCard;

TEST_F(GlueOnCard, WrapperOverTheBridgeReachesChipRegistersAndGpio) {
  // The decoder's identity through the bus layer made in the fixture.
  uint8_t sub[2] = {0x02, 0x00}, id[2] = {};
  // chipAccess, made by the fixture, reads two bytes at subaddress 0x02,0x00, and the bytes
  // expected are those the simulated chip holds there.
  ASSERT_EQ(chipAccess->GetReg(chipAccess, sub, 2, id, 2), 0u);
  EXPECT_EQ(id[0], 0x36);
  EXPECT_EQ(id[1], 0x71);
  // The bridge's own register access: a BAR register of the GPIO unit.
  tmRegAccessCInterface* bar = nullptr;
  ASSERT_EQ(bridgeTable->GetRegAccess(bridgeTable, &bar), 0u);
  uint32_t offset = 0xE004, outputs = 0x20;
  // The bridge's register access takes a four-byte offset as the subaddress and four data bytes,
  // so writing 0x20 at 0xE004 sets the simulated GPIO outputs.
  ASSERT_EQ(bar->SetReg(bar, reinterpret_cast<uint8_t*>(&offset), 4, reinterpret_cast<uint8_t*>(&outputs), 4),
            0u);
  EXPECT_EQ(Card().Gpio().Outputs(), 0x20u);
  // GPIO through its table; the bridge keeps its object.
  tmGpioCInterface* gpio = nullptr;
  ASSERT_EQ(bridgeTable->CreateGpioLayer(bridgeTable, &gpio), 0u);
  uint8_t level = 0;
  // The interrupt pin reads 1 while no source is raised; enabling source 11 and then raising it
  // drives the pin to 0.
  EXPECT_EQ(gpio->GetPin(gpio, kInterruptPin, &level), 0u);
  EXPECT_EQ(level, 1);
  Chip().SetRegValue(sim::Saa7136::kIntEnable, 1u << 11, 2);
  Chip().RaiseSource(11);
  EXPECT_EQ(gpio->GetPin(gpio, kInterruptPin, &level), 0u);
  EXPECT_EQ(level, 0);
  // The bridge refuses pin 40 with 9, and the glue returns that status.
  EXPECT_EQ(gpio->SetPin(gpio, 40, 1), 9u);
  EXPECT_EQ(bridgeTable->DestroyGpioLayer(bridgeTable, gpio), 0u);
  // A chip that is not there: the bridge's status passes through.
  uint8_t absent = 0x62;
  tmRegAccessCInterface* missing = nullptr;
  // Making a layer for an absent chip address succeeds; the failure only shows when the layer is
  // used.
  ASSERT_EQ(bridgeTable->CreateBusLayer(bridgeTable, 0, &absent, 1, &missing, nullptr), 0u);
  EXPECT_NE(missing->GetReg(missing, sub, 2, id, 2), 0u);
  EXPECT_EQ(bridgeTable->DestroyBusLayer(bridgeTable, missing), 0u);
  // Bus 4 does not exist on the bridge; a descriptor kind of 0 is refused first.
  EXPECT_EQ(bridgeTable->CreateBusLayer(bridgeTable, 4, &absent, 1, &missing, nullptr), 19u);
  EXPECT_EQ(bridgeTable->CreateBusLayer(bridgeTable, 0, &absent, 0, &missing, nullptr), 9u);
  ITmDevice* device = nullptr;
  // GetDevice returns the bridge object that the fixture wrapped.
  EXPECT_EQ(tmDeviceCWrapper_GetDevice(bridgeTable, &device), 0u);
  EXPECT_EQ(device, bridge);
}

}  // namespace
