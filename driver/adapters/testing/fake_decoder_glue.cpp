// Stand-in of the decoder layer's glue for tests that assemble a driver
// without the real decoder layer: device tables over ITmDevice, register and
// GPIO tables over the driver's objects, dummy device tables, the registry
// table and CRegisterDeviceAdapter, behaving as the core relies on.
#include <cstdio>
#include <cstring>

#include "driver/os/decoder_interfaces.h"
#include "driver/os/os_services.h"
#include "driver/os/pool.h"

namespace {

// Marker that tmDeviceCWrapper_Init stores in each WrapperPrivate; tmDeviceCWrapper_GetDevice
// checks it together with the DeInit pointer before it reads a table's privateData as a
// WrapperPrivate.
constexpr uint32_t kWrapperTag = 32;

// Record behind a device table filled by tmDeviceCWrapper_Init: the wrapped device, the
// register-access table built from its GetRegisterAccess, and the GPIO table last handed out by
// WrapCreateGpioLayer.
struct WrapperPrivate {
  uint32_t tag;
  ITmDevice* device;
  tmRegAccessCInterface* registerAccess;
  tmGpioCInterface* gpio;
};

// Holds the access table given to tmDummyDeviceCInterface_Init; DummyDeInit frees this record but
// leaves the access table alone.
struct DummyPrivate {
  tmRegAccessCInterface* registerAccess;
};

// instance is stored as its low byte (0x105 is kept as 5), and every registry call appends
// "\PathN" built from it to the subkey.
struct RegistryPrivate {
  COsRegistry* registry;
  uint32_t instance;  // the decoder instance number, a byte as the glue keeps it
  uint32_t zero;
};

// Casts privateData without checking who filled the table; a null table gives null, which each
// Wrap method turns into 40 or 9.
WrapperPrivate* Wrapper(tmDeviceCInterface* t) {
  return t != nullptr ? static_cast<WrapperPrivate*>(t->privateData) : nullptr;
}

// ---------------------------------------------------------------------------
// Register access over IRegisterDevice
uint32_t RegDeInit(tmRegAccessCInterface* t) {
  // Frees only the one-pointer block made by tmRegAccessCWrapper_Init; neither the IRegisterDevice
  // nor the table itself is released here. Nulling privateData makes later RegSet and RegGet calls
  // answer 40.
  if (t == nullptr) return 40;
  PoolFree(t->privateData);
  t->privateData = nullptr;
  return 0;
}

// privateData points at a pool block holding a single IRegisterDevice pointer; null is returned
// for a null table or one already de-initialised.
IRegisterDevice* RegDevice(tmRegAccessCInterface* t) {
  return t != nullptr && t->privateData != nullptr ? *static_cast<IRegisterDevice**>(t->privateData)
                                                   : nullptr;
}

uint32_t RegSet(tmRegAccessCInterface* t, const uint8_t* sub, uint32_t subLength, const uint8_t* data,
                uint32_t length) {
  IRegisterDevice* device = RegDevice(t);
  if (device == nullptr) return 40;
  return device->Write(sub, subLength, data, length);
}

uint32_t RegGet(tmRegAccessCInterface* t, const uint8_t* sub, uint32_t subLength, uint8_t* buffer,
                uint32_t length) {
  IRegisterDevice* device = RegDevice(t);
  if (device == nullptr) return 40;
  return device->Read(sub, subLength, buffer, length);
}

// ---------------------------------------------------------------------------
// GPIO over IGpio
IGpio* GpioOf(tmGpioCInterface* t) {
  // Same layout as the register tables: privateData holds a pool block with one IGpio pointer.
  return t != nullptr && t->privateData != nullptr ? *static_cast<IGpio**>(t->privateData) : nullptr;
}

// Frees the pointer block only; the IGpio is not deleted here, and each Gpio call on this table
// answers 40 afterwards.
uint32_t GpioDeInit(tmGpioCInterface* t) {
  if (t == nullptr) return 40;
  PoolFree(t->privateData);
  t->privateData = nullptr;
  return 0;
}
uint32_t GpioSetPin(tmGpioCInterface* t, uint8_t pin, uint8_t value) {
  IGpio* g = GpioOf(t);
  // Each GPIO entry forwards its arguments unchanged and returns the IGpio's status, or 40 when
  // the table has no IGpio.
  return g ? g->WritePin(pin, value) : 40;
}
uint32_t GpioGetPin(tmGpioCInterface* t, uint8_t pin, uint8_t* value) {
  IGpio* g = GpioOf(t);
  return g ? g->ReadPin(pin, value) : 40;
}
uint32_t GpioReadControl(tmGpioCInterface* t, uint32_t* value) {
  IGpio* g = GpioOf(t);
  return g ? g->ReadControl(value) : 40;
}
uint32_t GpioWriteControlMasked(tmGpioCInterface* t, uint32_t mask, uint32_t value) {
  IGpio* g = GpioOf(t);
  return g ? g->WriteControlMasked(mask, value) : 40;
}
uint32_t GpioWriteOutputsMasked(tmGpioCInterface* t, uint32_t mask, uint32_t value) {
  IGpio* g = GpioOf(t);
  return g ? g->WriteOutputsMasked(mask, value) : 40;
}
uint32_t GpioReadInputsMasked(tmGpioCInterface* t, uint32_t mask, uint32_t* value) {
  IGpio* g = GpioOf(t);
  return g ? g->ReadInputsMasked(mask, value) : 40;
}

// ---------------------------------------------------------------------------
// Device table over ITmDevice
uint32_t WrapDeInit(tmDeviceCInterface* t) {
  WrapperPrivate* p = Wrapper(t);
  if (p == nullptr) return 40;
  // The register-access table built at init is torn down in two steps: its DeInit frees the
  // pointer block, then the table is freed. The IRegisterDevice from GetRegisterAccess is not
  // deleted.
  if (p->registerAccess != nullptr) {
    p->registerAccess->DeInit(p->registerAccess);
    PoolFree(p->registerAccess);
  }
  PoolFree(p);
  t->privateData = nullptr;
  return 0;
}
uint32_t WrapOpen(tmDeviceCInterface* t, tmDecoderInterfaces* argument) {
  WrapperPrivate* p = Wrapper(t);
  if (p == nullptr) return 40;
  return p->device->Open(argument);
}
uint32_t WrapClose(tmDeviceCInterface* t) {
  WrapperPrivate* p = Wrapper(t);
  if (p == nullptr) return 40;
  return p->device->Close();
}
uint32_t WrapGetPowerState(tmDeviceCInterface* t, uint32_t* state) {
  // The device is never asked: any call with a table and an out pointer answers 19 and leaves
  // *state unchanged.
  if (Wrapper(t) == nullptr || state == nullptr) return 40;
  return 19;
}
uint32_t WrapSetPowerState(tmDeviceCInterface* t, uint32_t state) {
  WrapperPrivate* p = Wrapper(t);
  if (p == nullptr) return 40;
  return p->device->SetPowerState(state);
}
uint32_t WrapCreateBusLayer(tmDeviceCInterface* t, uint32_t bus, const uint8_t* descriptor, uint32_t kind,
                            tmRegAccessCInterface** out, tmDeviceCInterface* gateProvider) {
  WrapperPrivate* p = Wrapper(t);
  // Unlike the other Wrap calls, a bad table answers 9 here; kind 0 is refused before the device
  // is asked.
  if (p == nullptr || out == nullptr || kind == 0) return 9;
  *out = nullptr;
  IRegisterDevice* device = nullptr;
  // From here the new IRegisterDevice belongs to this function: each later failure deletes it, and
  // on success it travels inside the returned table until WrapDestroyBusLayer deletes it.
  if (uint32_t s = p->device->CreateBusLayer(bus, descriptor, kind, &device, gateProvider); s != 0) return s;
  void* block = nullptr;
  if (uint32_t s = tmosalMemGet(&block, sizeof(tmRegAccessCInterface)); s != 0) {
    delete device;
    return s;
  }
  auto* table = static_cast<tmRegAccessCInterface*>(block);
  if (uint32_t s = tmRegAccessCWrapper_Init(table, device); s != 0) {
    PoolFree(table);
    delete device;
    return s;
  }
  *out = table;
  return 0;
}
uint32_t WrapDestroyBusLayer(tmDeviceCInterface* t, tmRegAccessCInterface* layer) {
  if (t == nullptr || layer == nullptr) return 9;
  // The device is read out before DeInit nulls privateData. The layer is expected to come from
  // WrapCreateBusLayer, since its IRegisterDevice is deleted and the table freed once DeInit
  // succeeds.
  IRegisterDevice* device = RegDevice(layer);
  if (device == nullptr) return 40;
  if (uint32_t s = layer->DeInit(layer); s != 0) return s;
  delete device;
  PoolFree(layer);
  return 0;
}
// The table is the one built at init; the wrapper keeps it and WrapDeInit frees it.
uint32_t WrapGetRegAccess(tmDeviceCInterface* t, tmRegAccessCInterface** out) {
  WrapperPrivate* p = Wrapper(t);
  if (p == nullptr) return 40;
  if (out == nullptr) return 9;
  *out = p->registerAccess;
  return 0;
}
uint32_t WrapCreateGpioLayer(tmDeviceCInterface* t, tmGpioCInterface** out) {
  WrapperPrivate* p = Wrapper(t);
  // A null out pointer answers 40 here, not 9.
  if (p == nullptr || out == nullptr) return 40;
  IGpio* gpio = nullptr;
  if (uint32_t s = p->device->CreateGpioLayer(&gpio); s != 0) return s;
  void* block = nullptr;
  if (uint32_t s = tmosalMemGet(&block, sizeof(tmGpioCInterface)); s != 0) return s;
  auto* table = static_cast<tmGpioCInterface*>(block);
  if (uint32_t s = tmGpioCWrapper_Init(table, gpio); s != 0) {
    PoolFree(table);
    return s;
  }
  // Only the newest table is recorded; a second call replaces the record of the first.
  p->gpio = table;
  *out = table;
  return 0;
}
uint32_t WrapDestroyGpioLayer(tmDeviceCInterface* t, tmGpioCInterface* gpio) {
  WrapperPrivate* p = Wrapper(t);
  if (p == nullptr) return 40;
  if (gpio == nullptr) return 9;
  if (uint32_t s = gpio->DeInit(gpio); s != 0) return s;
  // The record is cleared only when it names this table, so destroying an older table leaves the
  // newest one recorded.
  if (p->gpio == gpio) p->gpio = nullptr;
  PoolFree(gpio);
  return 0;
}

// ---------------------------------------------------------------------------
// Dummy device table: nothing but a register access
uint32_t DummyDeInit(tmDeviceCInterface* t) {
  if (t == nullptr) return 40;
  PoolFree(t->privateData);
  t->privateData = nullptr;
  return 0;
}
uint32_t DummyGetRegAccess(tmDeviceCInterface* t, tmRegAccessCInterface** out) {
  if (t == nullptr || t->privateData == nullptr) return 40;
  if (out == nullptr) return 9;
  *out = static_cast<DummyPrivate*>(t->privateData)->registerAccess;
  return 0;
}
// Every dummy entry except DeInit and GetRegAccess answers 19; the create calls also null their
// out pointer, so a caller never reads a stale table.
uint32_t DummyOpen(tmDeviceCInterface*, tmDecoderInterfaces*) {
  return 19;
}
uint32_t DummyNone(tmDeviceCInterface*) {
  return 19;
}
uint32_t DummyGetPowerState(tmDeviceCInterface*, uint32_t*) {
  return 19;
}
uint32_t DummySetPowerState(tmDeviceCInterface*, uint32_t) {
  return 19;
}
uint32_t DummyCreateBusLayer(tmDeviceCInterface*, uint32_t, const uint8_t*, uint32_t,
                             tmRegAccessCInterface** out, tmDeviceCInterface*) {
  if (out != nullptr) *out = nullptr;
  return 19;
}
uint32_t DummyDestroyBusLayer(tmDeviceCInterface*, tmRegAccessCInterface*) {
  return 19;
}
uint32_t DummyCreateGpioLayer(tmDeviceCInterface*, tmGpioCInterface** out) {
  if (out != nullptr) *out = nullptr;
  return 19;
}
uint32_t DummyDestroyGpioLayer(tmDeviceCInterface*, tmGpioCInterface*) {
  return 19;
}

// ---------------------------------------------------------------------------
// Registry table
RegistryPrivate* RegistryOf(tmRegistryCInterface* t) {
  return t != nullptr ? static_cast<RegistryPrivate*>(t->privateData) : nullptr;
}

// Copies at most 259 characters of subkey into the zero-filled base, so it stays terminated, then
// appends "\Path" and the instance: subkey "Dev" with instance 3 gives "Dev\Path3", and a null
// subkey gives "\Path3". The joined path is cut to 279 characters.
void SubkeyPath(const RegistryPrivate* p, const char* subkey, char (&path)[280]) {
  char base[260] = {};
  if (subkey != nullptr) std::strncpy(base, subkey, 259);
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "\\Path%u", p->instance);
  std::snprintf(path, sizeof path, "%s%s", base, suffix);
}

uint32_t RegistryReadValue(tmRegistryCInterface* t, const char* name, char* buffer, uint32_t size,
                           const char* subkey, const char* defaultValue) {
  RegistryPrivate* p = RegistryOf(t);
  // 40 when no registry or buffer is present; size and default go through unchanged, and the
  // status is COsRegistry's.
  if (p == nullptr || p->registry == nullptr || buffer == nullptr) return 40;
  char path[280];
  SubkeyPath(p, subkey, path);
  return p->registry->ReadString(name, buffer, size, path, defaultValue);
}
uint32_t RegistryReadDword(tmRegistryCInterface* t, const char* name, uint32_t* value, const char* subkey,
                           uint32_t defaultValue) {
  RegistryPrivate* p = RegistryOf(t);
  if (p == nullptr || p->registry == nullptr || value == nullptr) return 40;
  char path[280];
  SubkeyPath(p, subkey, path);
  return p->registry->ReadDword(name, value, path, defaultValue);
}
uint32_t RegistryWriteString(tmRegistryCInterface* t, const char* name, const char* value,
                             const char* subkey) {
  RegistryPrivate* p = RegistryOf(t);
  // The write calls check neither name nor value; both reach COsRegistry as given.
  if (p == nullptr || p->registry == nullptr) return 40;
  char path[280];
  SubkeyPath(p, subkey, path);
  return p->registry->WriteString(name, value, path);
}
uint32_t RegistryWriteDword(tmRegistryCInterface* t, const char* name, uint32_t value, const char* subkey) {
  RegistryPrivate* p = RegistryOf(t);
  if (p == nullptr || p->registry == nullptr) return 40;
  char path[280];
  SubkeyPath(p, subkey, path);
  return p->registry->WriteDword(name, value, path);
}

}  // namespace

extern "C" {

// Returns 12 when PoolAlloc yields null, which also leaves *out null for the caller.
uint32_t tmosalMemGet(void** out, uint32_t size) {
  if (out == nullptr) return 40;
  *out = PoolAlloc(size);
  return *out != nullptr ? 0 : 12;
}

uint32_t tmRegAccessCWrapper_Init(tmRegAccessCInterface* table, IRegisterDevice* device) {
  if (table == nullptr || device == nullptr) return 40;
  // The device pointer lives in a separate pool block so that RegDeInit can free it and null
  // privateData; on failure the table is left untouched.
  auto* p = static_cast<IRegisterDevice**>(PoolAlloc(sizeof(IRegisterDevice*)));
  if (p == nullptr) return 12;
  *p = device;
  table->DeInit = RegDeInit;
  table->SetReg = RegSet;
  table->GetReg = RegGet;
  table->privateData = p;
  return 0;
}

uint32_t tmGpioCWrapper_Init(tmGpioCInterface* table, IGpio* gpio) {
  if (table == nullptr || gpio == nullptr) return 40;
  // Same scheme as the register table: one pooled pointer, seven entries filled.
  auto* p = static_cast<IGpio**>(PoolAlloc(sizeof(IGpio*)));
  if (p == nullptr) return 12;
  *p = gpio;
  table->DeInit = GpioDeInit;
  table->SetPin = GpioSetPin;
  table->GetPin = GpioGetPin;
  table->ReadControl = GpioReadControl;
  table->WriteControlMasked = GpioWriteControlMasked;
  table->WriteOutputsMasked = GpioWriteOutputsMasked;
  table->ReadInputsMasked = GpioReadInputsMasked;
  table->privateData = p;
  return 0;
}

uint32_t tmDeviceCWrapper_Init(tmDeviceCInterface* table, ITmDevice* device) {
  if (table == nullptr || device == nullptr) return 40;
  // Steps run in order: record, the device's register access, then a pooled table around it. A
  // failure at any step frees what was made and returns its status with the caller's table
  // untouched; a successful GetRegisterAccess that yields null becomes 17. The table entries are
  // written only after every step has succeeded.
  auto* p = static_cast<WrapperPrivate*>(PoolAlloc(sizeof(WrapperPrivate)));
  if (p == nullptr) return 12;
  p->tag = kWrapperTag;
  p->device = device;
  IRegisterDevice* access = nullptr;
  uint32_t s = device->GetRegisterAccess(&access);
  if (s == 0 && access == nullptr) s = 17;
  void* block = nullptr;
  if (s == 0) s = tmosalMemGet(&block, sizeof(tmRegAccessCInterface));
  if (s == 0) {
    s = tmRegAccessCWrapper_Init(static_cast<tmRegAccessCInterface*>(block), access);
    if (s != 0) PoolFree(block);
  }
  if (s != 0) {
    PoolFree(p);
    return s;
  }
  p->registerAccess = static_cast<tmRegAccessCInterface*>(block);
  table->DeInit = WrapDeInit;
  table->Open = WrapOpen;
  table->Close = WrapClose;
  table->GetPowerState = WrapGetPowerState;
  table->SetPowerState = WrapSetPowerState;
  table->CreateBusLayer = WrapCreateBusLayer;
  table->DestroyBusLayer = WrapDestroyBusLayer;
  table->GetRegAccess = WrapGetRegAccess;
  table->CreateGpioLayer = WrapCreateGpioLayer;
  table->DestroyGpioLayer = WrapDestroyGpioLayer;
  table->privateData = p;
  return 0;
}

uint32_t tmDeviceCWrapper_GetDevice(tmDeviceCInterface* table, ITmDevice** out) {
  if (table == nullptr || table->privateData == nullptr) return 40;
  // Only a table this wrapper filled carries its record.
  if (table->DeInit != WrapDeInit || static_cast<WrapperPrivate*>(table->privateData)->tag != kWrapperTag) {
    if (out != nullptr) *out = nullptr;
    return 19;
  }
  auto* p = static_cast<WrapperPrivate*>(table->privateData);
  // A null out pointer is checked only after the ownership test, so a foreign table with a null
  // out answers 19, not 40.
  if (out == nullptr) return 40;
  *out = p->device;
  return p->device != nullptr ? 0 : 19;
}

uint32_t tmDummyDeviceCInterface_Init(tmDeviceCInterface* table, tmRegAccessCInterface* access) {
  // The table borrows access: DummyGetRegAccess hands the same pointer back, and nothing here
  // frees it.
  if (table == nullptr || access == nullptr) return 40;
  auto* p = static_cast<DummyPrivate*>(PoolAlloc(sizeof(DummyPrivate)));
  if (p == nullptr) return 12;
  p->registerAccess = access;
  table->DeInit = DummyDeInit;
  table->Open = DummyOpen;
  table->Close = DummyNone;
  table->GetPowerState = DummyGetPowerState;
  table->SetPowerState = DummySetPowerState;
  table->CreateBusLayer = DummyCreateBusLayer;
  table->DestroyBusLayer = DummyDestroyBusLayer;
  table->GetRegAccess = DummyGetRegAccess;
  table->CreateGpioLayer = DummyCreateGpioLayer;
  table->DestroyGpioLayer = DummyDestroyGpioLayer;
  table->privateData = p;
  return 0;
}

uint32_t tmDecoderHalRegistry_Init(uint32_t instance, tmRegistryCInterface** out, COsRegistry* registry) {
  if (out == nullptr) return 40;
  void* block = nullptr;
  // Table and record are two pool blocks; a failure in the second frees the first. A null registry
  // is accepted here, and every table call then answers 40.
  if (uint32_t s = tmosalMemGet(&block, sizeof(tmRegistryCInterface)); s != 0) return s;
  auto* p = static_cast<RegistryPrivate*>(PoolAlloc(sizeof(RegistryPrivate)));
  if (p == nullptr) {
    PoolFree(block);
    return 12;
  }
  p->registry = registry;
  p->instance = uint8_t(instance);
  auto* table = static_cast<tmRegistryCInterface*>(block);
  table->ReadValue = RegistryReadValue;
  table->ReadDword = RegistryReadDword;
  table->WriteString = RegistryWriteString;
  table->WriteDword = RegistryWriteDword;
  table->privateData = p;
  *out = table;
  return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
CRegisterDeviceAdapter::CRegisterDeviceAdapter(IRegisterDevice* device) : device_(device) {}

CRegisterDeviceAdapter::~CRegisterDeviceAdapter() = default;

// Answers 19, so WrapCreateBusLayer over this adapter never builds a table.
DrvStatus CRegisterDeviceAdapter::CreateBusLayer(uint32_t, const uint8_t*, uint32_t, IRegisterDevice** out,
                                                 tmDeviceCInterface*) {
  if (out != nullptr) *out = nullptr;
  return 19;
}

// The one working operation: hands back the device it was built with, which may be null;
// tmDeviceCWrapper_Init turns a null result into 17.
DrvStatus CRegisterDeviceAdapter::GetRegisterAccess(IRegisterDevice** out) {
  if (out == nullptr) return 9;
  *out = device_;
  return 0;
}

DrvStatus CRegisterDeviceAdapter::CreateGpioLayer(IGpio** out) {
  if (out != nullptr) *out = nullptr;
  return 19;
}

DrvStatus CRegisterDeviceAdapter::DestroyGpioLayer(IGpio*) {
  return 19;
}

DrvStatus CRegisterDeviceAdapter::Open(void*) {
  return 19;
}

DrvStatus CRegisterDeviceAdapter::Close() {
  return 19;
}

DrvStatus CRegisterDeviceAdapter::SetPowerState(uint32_t) {
  return 19;
}

DrvStatus CRegisterDeviceAdapter::WriteBoardRegisters(const void*, uint32_t) {
  return 19;
}
