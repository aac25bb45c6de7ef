// The C tables that carry the driver's own objects into the decoder layer
// (device, register access, GPIO, registry), the dummy device table, the
// single-chip ITmDevice adapter, and the layer's allocation routine.
#include <cstdio>
#include <cstring>

#include "driver/decoder/tm_status.h"
#include "driver/os/debug_print.h"
#include "driver/os/decoder_interfaces.h"
#include "driver/os/os_services.h"

namespace {
// The debug modules under which each table's errors are printed.
const DebugModuleCell kDeviceModule{"tmDeviceCWrapper"};
const DebugModuleCell kRegAccessModule{"tmRegAccessCWrapper"};
const DebugModuleCell kGpioModule{"tmGpioCWrapper"};
const DebugModuleCell kRegistryModule{"tmDecoderHalRegistry"};
const DebugModuleCell kDummyModule{"tmDummyDeviceCInterface"};

// The size comes from the pointee type, so each call gets room for exactly one T from the pool;
// when the pool is exhausted *out is left null.
template <typename T>
tmErrorCode_t Allocate(T** out) {
  return tmosalMemGet(reinterpret_cast<void**>(out), sizeof(T));
}

// Used when the table or its private record is missing, or a required pointer is null; the code
// given back is NullPointer.
tmErrorCode_t InvalidParameter(const DebugModuleCell* module) {
  DebugPrint(module, DBG_ERROR, "Error: Invalid parameter");
  return TmStatus::NullPointer;
}

// Used when the record exists but an argument is unusable; the code given back is BadArgument.
tmErrorCode_t BadParameter(const DebugModuleCell* module) {
  DebugPrint(module, DBG_ERROR, "Error: Bad parameter");
  return TmStatus::BadArgument;
}

// --- tmRegAccessCWrapper ----------------------------------------------------------

struct RegAccessPrivate {
  IRegisterDevice* device;
};

// Gives null for a null table and for one whose private record DeInit already freed and cleared,
// so later calls refuse with NullPointer.
IRegisterDevice* RegisterDevice(tmRegAccessCInterface* self) {
  auto* p = self ? static_cast<RegAccessPrivate*>(self->privateData) : nullptr;
  return p ? p->device : nullptr;
}

// Frees only the private record. The register device and the table itself stay with their owners:
// WrapperDestroyBusLayer deletes the device and frees the table only after this succeeds.
tmErrorCode_t RegAccessDeInit(tmRegAccessCInterface* self) {
  if (!self || !self->privateData) return InvalidParameter(&kRegAccessModule);
  PoolFree(self->privateData);
  self->privateData = nullptr;
  return TmStatus::Ok;
}

// A failed write is traced; a failed read is passed back untraced.
tmErrorCode_t RegAccessSetReg(tmRegAccessCInterface* self, const uint8_t* subAddress,
                              uint32_t subAddressLength, const uint8_t* data, uint32_t length) {
  IRegisterDevice* device = RegisterDevice(self);
  if (!device) return InvalidParameter(&kRegAccessModule);
  tmErrorCode_t result = device->Write(subAddress, subAddressLength, data, length);
  if (result != TmStatus::Ok) DebugPrint(&kRegAccessModule, DBG_ERROR, "Error: SetReg failed");
  return result;
}

tmErrorCode_t RegAccessGetReg(tmRegAccessCInterface* self, const uint8_t* subAddress,
                              uint32_t subAddressLength, uint8_t* buffer, uint32_t length) {
  IRegisterDevice* device = RegisterDevice(self);
  if (!device) return InvalidParameter(&kRegAccessModule);
  return device->Read(subAddress, subAddressLength, buffer, length);
}

// --- tmGpioCWrapper ------------------------------------------------------------------

struct GpioPrivate {
  IGpio* gpio;
};

IGpio* Gpio(tmGpioCInterface* self) {
  auto* p = self ? static_cast<GpioPrivate*>(self->privateData) : nullptr;
  return p ? p->gpio : nullptr;
}

// Traces the given text only on failure and passes the GPIO object's code through unchanged.
tmErrorCode_t GpioResult(tmErrorCode_t result, const char* text) {
  if (result != TmStatus::Ok) DebugPrint(&kGpioModule, DBG_ERROR, "%s", text);
  return result;
}

// Frees the private record only; the IGpio object is never deleted by a table.
tmErrorCode_t GpioDeInit(tmGpioCInterface* self) {
  if (!self || !self->privateData) return InvalidParameter(&kGpioModule);
  PoolFree(self->privateData);
  self->privateData = nullptr;
  return TmStatus::Ok;
}

tmErrorCode_t GpioSetPin(tmGpioCInterface* self, uint8_t pin, uint8_t value) {
  IGpio* gpio = Gpio(self);
  if (!gpio) return InvalidParameter(&kGpioModule);
  return GpioResult(gpio->WritePin(pin, value), "Error: tmISetPin failed");
}

tmErrorCode_t GpioGetPin(tmGpioCInterface* self, uint8_t pin, uint8_t* value) {
  IGpio* gpio = Gpio(self);
  if (!gpio) return InvalidParameter(&kGpioModule);
  return GpioResult(gpio->ReadPin(pin, value), "Error: tmIGetPin failed");
}

// The four register-level GPIO calls share this one error text.
constexpr const char* kGpioConfigurationFailed = "Error: tmIGetGpioConfiguration failed";

tmErrorCode_t GpioReadControl(tmGpioCInterface* self, uint32_t* value) {
  IGpio* gpio = Gpio(self);
  if (!gpio) return InvalidParameter(&kGpioModule);
  return GpioResult(gpio->ReadControl(value), kGpioConfigurationFailed);
}

tmErrorCode_t GpioWriteControlMasked(tmGpioCInterface* self, uint32_t mask, uint32_t value) {
  IGpio* gpio = Gpio(self);
  if (!gpio) return InvalidParameter(&kGpioModule);
  return GpioResult(gpio->WriteControlMasked(mask, value), kGpioConfigurationFailed);
}

tmErrorCode_t GpioWriteOutputsMasked(tmGpioCInterface* self, uint32_t mask, uint32_t value) {
  IGpio* gpio = Gpio(self);
  if (!gpio) return InvalidParameter(&kGpioModule);
  return GpioResult(gpio->WriteOutputsMasked(mask, value), kGpioConfigurationFailed);
}

tmErrorCode_t GpioReadInputsMasked(tmGpioCInterface* self, uint32_t mask, uint32_t* value) {
  IGpio* gpio = Gpio(self);
  if (!gpio) return InvalidParameter(&kGpioModule);
  return GpioResult(gpio->ReadInputsMasked(mask, value), kGpioConfigurationFailed);
}

// --- tmDeviceCWrapper ------------------------------------------------------------------

constexpr uint32_t kWrapperTag = 32;

// The tag lets tmDeviceCWrapper_GetDevice tell this record from other fillers' records. regAccess
// is owned here and freed by WrapperDeInit; neither the device nor gpio is freed by it.
struct DeviceWrapperPrivate {
  uint32_t tag;
  ITmDevice* device;
  tmRegAccessCInterface* regAccess;  // over the device's register access, made at Init
  tmGpioCInterface* gpio;            // the last one made by CreateGpioLayer
};

tmErrorCode_t WrapperDeInit(tmDeviceCInterface* self);

DeviceWrapperPrivate* Wrapper(tmDeviceCInterface* self) {
  return self ? static_cast<DeviceWrapperPrivate*>(self->privateData) : nullptr;
}

// Tears down the register-access table made at Init, calling its DeInit and then freeing it. The
// ITmDevice, any GPIO table and any bus layers made through this table stay with their callers.
tmErrorCode_t WrapperDeInit(tmDeviceCInterface* self) {
  DeviceWrapperPrivate* p = Wrapper(self);
  if (!p) return InvalidParameter(&kDeviceModule);
  if (p->regAccess) {
    if (p->regAccess->DeInit) p->regAccess->DeInit(p->regAccess);
    PoolFree(p->regAccess);
  }
  PoolFree(p);
  self->privateData = nullptr;
  return TmStatus::Ok;
}

// Open and Close only check their arguments and then succeed; the two power entry points check and
// then refuse with NotSupported.
tmErrorCode_t WrapperOpen(tmDeviceCInterface* self, tmDecoderInterfaces* argument) {
  if (!Wrapper(self) || !argument) return InvalidParameter(&kDeviceModule);
  return TmStatus::Ok;
}

tmErrorCode_t WrapperClose(tmDeviceCInterface* self) {
  if (!Wrapper(self)) return InvalidParameter(&kDeviceModule);
  return TmStatus::Ok;
}

tmErrorCode_t WrapperGetPowerState(tmDeviceCInterface* self, uint32_t* state) {
  if (!Wrapper(self) || !state) return InvalidParameter(&kDeviceModule);
  return TmStatus::NotSupported;
}

tmErrorCode_t WrapperSetPowerState(tmDeviceCInterface* self, uint32_t) {
  if (!Wrapper(self)) return InvalidParameter(&kDeviceModule);
  return TmStatus::NotSupported;
}

// Unlike the other entry points, a missing table here gives BadArgument, and so do a null out and
// a kind of 0. On success *out is a new pool table over the device's new IRegisterDevice, and
// WrapperDestroyBusLayer undoes both.
tmErrorCode_t WrapperCreateBusLayer(tmDeviceCInterface* self, uint32_t bus, const uint8_t* descriptor,
                                    uint32_t kind, tmRegAccessCInterface** out,
                                    tmDeviceCInterface* gateProvider) {
  DeviceWrapperPrivate* p = Wrapper(self);
  if (!p || !out || kind == 0) return BadParameter(&kDeviceModule);
  // A refusal of the device leaves *out as the caller had it.
  IRegisterDevice* device = nullptr;
  tmErrorCode_t result = p->device->CreateBusLayer(bus, descriptor, kind, &device, gateProvider);
  if (result != TmStatus::Ok) return result;
  result = Allocate(out);  // *out is null when the pool is exhausted
  if (result != TmStatus::Ok) {
    DebugPrint(&kDeviceModule, DBG_ERROR, "Error: tmosalMemGet failed");
  } else {
    result = tmRegAccessCWrapper_Init(*out, device);
    if (result != TmStatus::Ok) {
      // The caller, told of the failure, never frees a table: nothing of it
      // may stay behind.
      PoolFree(*out);
      *out = nullptr;
    }
  }
  // Any failure after the device made its layer leaves no table holding the new register device,
  // so it is deleted here.
  if (result != TmStatus::Ok) delete device;
  return result;
}

// Reverses CreateBusLayer. The device pointer is read before DeInit, because DeInit frees the
// private record that holds it. Then the device is deleted and the table freed. If DeInit fails,
// nothing is freed.
tmErrorCode_t WrapperDestroyBusLayer(tmDeviceCInterface* self, tmRegAccessCInterface* layer) {
  if (!Wrapper(self)) return InvalidParameter(&kDeviceModule);
  if (!layer) return BadParameter(&kDeviceModule);
  IRegisterDevice* device = RegisterDevice(layer);
  if (!device) {
    DebugPrint(&kDeviceModule, DBG_ERROR, "Error: tmRegAccessCWrapper_GetRegAccessObj failed");
    return TmStatus::NullPointer;
  }
  tmErrorCode_t result = layer->DeInit(layer);
  if (result != TmStatus::Ok) return result;
  delete device;
  PoolFree(layer);
  return TmStatus::Ok;
}

tmErrorCode_t WrapperGetRegAccess(tmDeviceCInterface* self, tmRegAccessCInterface** out) {
  DeviceWrapperPrivate* p = Wrapper(self);
  if (!p) return InvalidParameter(&kDeviceModule);
  if (!out) return BadParameter(&kDeviceModule);
  *out = p->regAccess;
  return TmStatus::Ok;
}

// A second call replaces p->gpio. The earlier table stays usable and is freed only through
// WrapperDestroyGpioLayer.
tmErrorCode_t WrapperCreateGpioLayer(tmDeviceCInterface* self, tmGpioCInterface** out) {
  DeviceWrapperPrivate* p = Wrapper(self);
  if (!p || !out) return InvalidParameter(&kDeviceModule);
  // *out is written only when the layer is made.
  IGpio* gpio = nullptr;
  tmErrorCode_t result = p->device->CreateGpioLayer(&gpio);
  if (result != TmStatus::Ok) {
    DebugPrint(&kDeviceModule, DBG_ERROR, "Error: tmICreateGpioLayer failed");
    return result;
  }
  tmGpioCInterface* table = nullptr;
  result = Allocate(&table);
  if (result != TmStatus::Ok) {
    DebugPrint(&kDeviceModule, DBG_ERROR, "Error: tmosalMemGet failed");
    return result;
  }
  result = tmGpioCWrapper_Init(table, gpio);
  if (result != TmStatus::Ok) {
    DebugPrint(&kDeviceModule, DBG_ERROR, "Error: tmGpioCWrapper_Init failed");
    PoolFree(table);  // no one else would ever free it
    return result;
  }
  p->gpio = table;
  *out = table;
  return TmStatus::Ok;
}

tmErrorCode_t WrapperDestroyGpioLayer(tmDeviceCInterface* self, tmGpioCInterface* gpio) {
  DeviceWrapperPrivate* p = Wrapper(self);
  if (!p) return InvalidParameter(&kDeviceModule);
  if (!gpio) return BadParameter(&kDeviceModule);
  // The device keeps its GPIO object: only the table goes.
  tmErrorCode_t result = gpio->DeInit ? gpio->DeInit(gpio) : TmStatus::NullPointer;
  if (result != TmStatus::Ok) return result;
  // p->gpio is cleared only when it is the table being destroyed, so destroying an older table
  // leaves the latest one recorded.
  if (p->gpio == gpio) p->gpio = nullptr;
  PoolFree(gpio);
  return TmStatus::Ok;
}

// --- tmDummyDeviceCInterface ------------------------------------------------------------

struct DummyPrivate {
  tmRegAccessCInterface* access;
};

// In the dummy table only DeInit and GetRegAccess do work; every other entry refuses with
// NotSupported without looking at its arguments. DeInit frees the record but not the access table
// the caller supplied.
tmErrorCode_t DummyDeInit(tmDeviceCInterface* self) {
  if (!self || !self->privateData) return InvalidParameter(&kDummyModule);
  PoolFree(self->privateData);
  self->privateData = nullptr;
  return TmStatus::Ok;
}
tmErrorCode_t DummyOpen(tmDeviceCInterface*, tmDecoderInterfaces*) {
  return TmStatus::NotSupported;
}
tmErrorCode_t DummyClose(tmDeviceCInterface*) {
  return TmStatus::NotSupported;
}
tmErrorCode_t DummyGetPowerState(tmDeviceCInterface*, uint32_t*) {
  return TmStatus::NotSupported;
}
tmErrorCode_t DummySetPowerState(tmDeviceCInterface*, uint32_t) {
  return TmStatus::NotSupported;
}
tmErrorCode_t DummyCreateBusLayer(tmDeviceCInterface*, uint32_t, const uint8_t*, uint32_t,
                                  tmRegAccessCInterface**, tmDeviceCInterface*) {
  return TmStatus::NotSupported;
}
tmErrorCode_t DummyDestroyBusLayer(tmDeviceCInterface*, tmRegAccessCInterface*) {
  return TmStatus::NotSupported;
}
tmErrorCode_t DummyGetRegAccess(tmDeviceCInterface* self, tmRegAccessCInterface** out) {
  auto* p = self ? static_cast<DummyPrivate*>(self->privateData) : nullptr;
  if (!p) return InvalidParameter(&kDummyModule);
  if (!out) return BadParameter(&kDummyModule);
  *out = p->access;
  return TmStatus::Ok;
}
tmErrorCode_t DummyCreateGpioLayer(tmDeviceCInterface*, tmGpioCInterface**) {
  return TmStatus::NotSupported;
}
tmErrorCode_t DummyDestroyGpioLayer(tmDeviceCInterface*, tmGpioCInterface*) {
  return TmStatus::NotSupported;
}

// --- tmDecoderHalRegistry ------------------------------------------------------------

struct RegistryPrivate {
  COsRegistry* registry;
  uint32_t instance;  // the decoder instance number, a byte
  uint32_t reserved;
};

// The caller's subkey keeps at most this many characters; "\Path<instance>"
// (at most 15 characters) follows it.
constexpr size_t kSubkeyChars = 259;
// The suffix is "\Path" plus the instance, which is a byte; "\Path255" is 8 characters, so 15
// leaves room.
constexpr size_t kSuffixChars = 15;

// Sized for the longest kept subkey, the suffix and the terminator: 259 + 15 + 1 = 275 bytes.
struct SubkeyPath {
  char text[kSubkeyChars + kSuffixChars + 1];
};

// The subkey is cut at 259 characters, and a null or empty subkey gives the suffix alone. For
// example, subkey "Decoder" with instance 3 gives "Decoder\Path3". The suffix copy includes its
// terminator, which ends the whole path.
void BuildSubkey(const RegistryPrivate* p, const char* subkey, SubkeyPath* path) {
  size_t length = subkey ? strnlen(subkey, kSubkeyChars) : 0;
  if (length) std::memcpy(path->text, subkey, length);
  char suffix[kSuffixChars + 1];
  std::snprintf(suffix, sizeof suffix, "\\Path%d", int(p->instance));
  std::memcpy(path->text + length, suffix, std::strlen(suffix) + 1);
}

// Also gives null when Init was given no COsRegistry, so every entry point then refuses with
// NullPointer.
RegistryPrivate* Registry(tmRegistryCInterface* self) {
  auto* p = self ? static_cast<RegistryPrivate*>(self->privateData) : nullptr;
  return p && p->registry ? p : nullptr;
}

// The name, size and default are passed through unchanged, and the registry's status is returned
// as it stands; only the subkey is rewritten.
tmErrorCode_t RegistryReadValue(tmRegistryCInterface* self, const char* name, char* buffer, uint32_t size,
                                const char* subkey, const char* defaultValue) {
  RegistryPrivate* p = Registry(self);
  if (!p || !buffer) return InvalidParameter(&kRegistryModule);
  SubkeyPath path;
  BuildSubkey(p, subkey, &path);
  return p->registry->ReadString(name, buffer, size, path.text, defaultValue);
}

tmErrorCode_t RegistryReadDword(tmRegistryCInterface* self, const char* name, uint32_t* value,
                                const char* subkey, uint32_t defaultValue) {
  RegistryPrivate* p = Registry(self);
  if (!p || !value) return InvalidParameter(&kRegistryModule);
  SubkeyPath path;
  BuildSubkey(p, subkey, &path);
  return p->registry->ReadDword(name, value, path.text, defaultValue);
}

// The writes check only the table; the name and value go to the registry as given.
tmErrorCode_t RegistryWriteString(tmRegistryCInterface* self, const char* name, const char* value,
                                  const char* subkey) {
  RegistryPrivate* p = Registry(self);
  if (!p) return InvalidParameter(&kRegistryModule);
  SubkeyPath path;
  BuildSubkey(p, subkey, &path);
  return p->registry->WriteString(name, value, path.text);
}

tmErrorCode_t RegistryWriteDword(tmRegistryCInterface* self, const char* name, uint32_t value,
                                 const char* subkey) {
  RegistryPrivate* p = Registry(self);
  if (!p) return InvalidParameter(&kRegistryModule);
  SubkeyPath path;
  BuildSubkey(p, subkey, &path);
  return p->registry->WriteDword(name, value, path.text);
}
}  // namespace

// --- Entry points -----------------------------------------------------------------------

extern "C" uint32_t tmosalMemGet(void** out, uint32_t size) {
  // *out is always written from PoolAlloc, so a failed allocation leaves it null and returns
  // NoMemory.
  if (!out) return TmStatus::NullPointer;
  *out = PoolAlloc(size);
  return *out ? TmStatus::Ok : TmStatus::NoMemory;
}

// The table's entries are filled only after the private record is allocated, so a failed Init
// leaves the table as it was. The table does not own the register device.
extern "C" uint32_t tmRegAccessCWrapper_Init(tmRegAccessCInterface* table, IRegisterDevice* device) {
  if (!table || !device) return InvalidParameter(&kRegAccessModule);
  RegAccessPrivate* p = nullptr;
  if (Allocate(&p) != TmStatus::Ok) {
    DebugPrint(&kRegAccessModule, DBG_ERROR, "Error: tmosalMemGet failed");
    return TmStatus::NoMemory;
  }
  p->device = device;
  table->DeInit = RegAccessDeInit;
  table->SetReg = RegAccessSetReg;
  table->GetReg = RegAccessGetReg;
  table->privateData = p;
  return TmStatus::Ok;
}

// The same pattern as the register-access Init, filling seven entries.
extern "C" uint32_t tmGpioCWrapper_Init(tmGpioCInterface* table, IGpio* gpio) {
  if (!table || !gpio) return InvalidParameter(&kGpioModule);
  GpioPrivate* p = nullptr;
  if (Allocate(&p) != TmStatus::Ok) {
    DebugPrint(&kGpioModule, DBG_ERROR, "Error: tmosalMemGet failed");
    return TmStatus::NoMemory;
  }
  p->gpio = gpio;
  table->DeInit = GpioDeInit;
  table->SetPin = GpioSetPin;
  table->GetPin = GpioGetPin;
  table->ReadControl = GpioReadControl;
  table->WriteControlMasked = GpioWriteControlMasked;
  table->WriteOutputsMasked = GpioWriteOutputsMasked;
  table->ReadInputsMasked = GpioReadInputsMasked;
  table->privateData = p;
  return TmStatus::Ok;
}

// The record is allocated first, then the device's register access is fetched and wrapped in a
// pool table. Any failure frees what was allocated and returns before the table is touched.
extern "C" uint32_t tmDeviceCWrapper_Init(tmDeviceCInterface* table, ITmDevice* device) {
  if (!table || !device) return InvalidParameter(&kDeviceModule);
  DeviceWrapperPrivate* p = nullptr;
  if (Allocate(&p) != TmStatus::Ok) {
    DebugPrint(&kDeviceModule, DBG_ERROR, "Error: tmosalMemGet failed");
    return TmStatus::NoMemory;
  }
  p->tag = kWrapperTag;
  p->device = device;
  IRegisterDevice* registers = nullptr;
  tmErrorCode_t result = device->GetRegisterAccess(&registers);
  // A device that claims success but hands out nothing has no register access.
  if (result == TmStatus::Ok && !registers) result = TmStatus::NotInitialised;
  if (result == TmStatus::Ok) {
    result = Allocate(&p->regAccess);
    if (result != TmStatus::Ok) {
      DebugPrint(&kDeviceModule, DBG_ERROR, "Error: tmosalMemGet failed");
    } else {
      result = tmRegAccessCWrapper_Init(p->regAccess, registers);
      // On this failure p->regAccess is freed here and p itself is freed just below.
      if (result != TmStatus::Ok) PoolFree(p->regAccess);
    }
  }
  if (result != TmStatus::Ok) {
    PoolFree(p);
    return result;
  }
  // Entries are written only after everything succeeded, so a failed Init never leaves a table
  // pointing at a freed record.
  table->DeInit = WrapperDeInit;
  table->Open = WrapperOpen;
  table->Close = WrapperClose;
  table->GetPowerState = WrapperGetPowerState;
  table->SetPowerState = WrapperSetPowerState;
  table->CreateBusLayer = WrapperCreateBusLayer;
  table->DestroyBusLayer = WrapperDestroyBusLayer;
  table->GetRegAccess = WrapperGetRegAccess;
  table->CreateGpioLayer = WrapperCreateGpioLayer;
  table->DestroyGpioLayer = WrapperDestroyGpioLayer;
  // Entries 10 to 13 (bus switch and gates) belong to the decoder device
  // alone; callers check them for null before they use them.
  table->privateData = p;
  return TmStatus::Ok;
}

extern "C" uint32_t tmDeviceCWrapper_GetDevice(tmDeviceCInterface* table, ITmDevice** out) {
  if (!table || !out) return InvalidParameter(&kDeviceModule);
  *out = nullptr;
  if (!table->privateData) {
    DebugPrint(&kDeviceModule, DBG_ERROR, "Error: private pointer is NULL");
    return TmStatus::NullPointer;
  }
  // Only a table this wrapper filled holds a device (other fillers' private
  // records begin differently).
  auto* p = static_cast<DeviceWrapperPrivate*>(table->privateData);
  // A dummy table, for instance, fails here with NotSupported, because its DeInit is DummyDeInit.
  if (table->DeInit != WrapperDeInit || p->tag != kWrapperTag) {
    DebugPrint(&kDeviceModule, DBG_ERROR, "Error: Invalid private pointer");
    return TmStatus::NotSupported;
  }
  *out = p->device;
  return TmStatus::Ok;
}

// The access table is not owned; DummyDeInit frees only the record that points to it.
extern "C" uint32_t tmDummyDeviceCInterface_Init(tmDeviceCInterface* table, tmRegAccessCInterface* access) {
  if (!table || !access) return InvalidParameter(&kDummyModule);
  DummyPrivate* p = nullptr;
  if (Allocate(&p) != TmStatus::Ok) {
    DebugPrint(&kDummyModule, DBG_ERROR, "Error: tmosalMemGet failed");
    return TmStatus::NoMemory;
  }
  p->access = access;
  table->DeInit = DummyDeInit;
  table->Open = DummyOpen;
  table->Close = DummyClose;
  table->GetPowerState = DummyGetPowerState;
  table->SetPowerState = DummySetPowerState;
  table->CreateBusLayer = DummyCreateBusLayer;
  table->DestroyBusLayer = DummyDestroyBusLayer;
  table->GetRegAccess = DummyGetRegAccess;
  table->CreateGpioLayer = DummyCreateGpioLayer;
  table->DestroyGpioLayer = DummyDestroyGpioLayer;  // entries 10 to 13 left as they are
  table->privateData = p;
  return TmStatus::Ok;
}

// On either allocation failure *out stays null; on success the caller gets the table and its
// record together.
extern "C" uint32_t tmDecoderHalRegistry_Init(uint32_t instance, tmRegistryCInterface** out,
                                              COsRegistry* registry) {
  if (!out) return InvalidParameter(&kRegistryModule);
  *out = nullptr;
  tmRegistryCInterface* table = nullptr;
  RegistryPrivate* p = nullptr;
  tmErrorCode_t result = Allocate(&table);
  if (result == TmStatus::Ok) result = Allocate(&p);
  if (result != TmStatus::Ok) {
    DebugPrint(&kRegistryModule, DBG_ERROR, "Error: tmosalMemGet failed");
    PoolFree(table);
    return result;
  }
  p->registry = registry;
  // Only the low byte of the instance is kept: 260 becomes 4, giving the suffix "\Path4". A null
  // registry is stored as given, and every entry point then refuses.
  p->instance = uint8_t(instance);
  table->ReadValue = RegistryReadValue;
  table->ReadDword = RegistryReadDword;
  table->WriteString = RegistryWriteString;
  table->WriteDword = RegistryWriteDword;
  table->privateData = p;
  *out = table;
  return TmStatus::Ok;
}

// --- CRegisterDeviceAdapter --------------------------------------------------------------

CRegisterDeviceAdapter::CRegisterDeviceAdapter(IRegisterDevice* device) : device_(device) {}

CRegisterDeviceAdapter::~CRegisterDeviceAdapter() = default;  // the register device is not ours

// CreateBusLayer and the other refusals give NotSupported. Through a device table made over this
// adapter, a bus-layer request fails before anything is allocated and leaves the caller's *out
// unchanged.
DrvStatus CRegisterDeviceAdapter::CreateBusLayer(uint32_t, const uint8_t*, uint32_t, IRegisterDevice**,
                                                 tmDeviceCInterface*) {
  return TmStatus::NotSupported;
}

// Hands out the wrapped device without giving up ownership; tmDeviceCWrapper_Init wraps it as the
// table's register access.
DrvStatus CRegisterDeviceAdapter::GetRegisterAccess(IRegisterDevice** out) {
  if (!out) return TmStatus::BadArgument;
  *out = device_;
  return TmStatus::Ok;
}

DrvStatus CRegisterDeviceAdapter::CreateGpioLayer(IGpio**) {
  return TmStatus::NotSupported;
}

DrvStatus CRegisterDeviceAdapter::DestroyGpioLayer(IGpio*) {
  return TmStatus::NotSupported;
}

DrvStatus CRegisterDeviceAdapter::Open(void*) {
  return TmStatus::NotSupported;
}

DrvStatus CRegisterDeviceAdapter::Close() {
  return TmStatus::NotSupported;
}

DrvStatus CRegisterDeviceAdapter::SetPowerState(uint32_t) {
  return TmStatus::NotSupported;
}

DrvStatus CRegisterDeviceAdapter::WriteBoardRegisters(const void*, uint32_t) {
  return TmStatus::NotSupported;
}
