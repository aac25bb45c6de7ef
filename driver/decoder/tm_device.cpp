/*
 * Implements the decoder chip's device entries behind a tmDeviceCInterface table.
 * tmDecoderHalCst_DeviceInitCastor takes the lowest free slot of g_devices, allocates a
 * DeviceRecord reached through table->privateData, fills the table's entries, and builds the
 * high-latency register access and the gate over it. Open writes fixed settings, detects the chip
 * version through the high-latency access, then starts the clock unit. Close, GetPowerState and
 * SetPowerState act only after a successful Open. SetPowerState drives the clock unit and passes
 * the state on to the HALs in the interfaces given at Open. DeInit closes an open device, writes
 * the shutdown register and frees the record, leaving the table to its caller.
 */
#include "driver/decoder/tm_device.h"

#include <cstring>
#include <iterator>

#include "driver/decoder/tm_bit_field.h"
#include "driver/decoder/tm_gate.h"
#include "driver/decoder/tm_high_latency.h"
#include "driver/decoder/tm_i2c_master.h"
#include "driver/decoder/tmosal.h"
#include "driver/os/debug_print.h"

namespace {
const DebugModuleCell kModule{"tmDecoderHalCst_Device"};
// Debug level of the informational messages; errors use DBG_ERROR.
constexpr uint32_t kInfoLevel = 0x1000;

constexpr uint32_t kMinimumType = 4;  // the configuration must hold the clock variant
// The only bus numbers CreateBusLayer accepts; any other gives NotSupported and leaves *out null.
constexpr uint32_t kMasterBusSilent = 5, kMasterBusPlain = 6;
// DeInit writes 0 here through the direct chip access, as a two-byte sub-address with the low byte
// first, so 0x403 goes out as 0x03, 0x04.
constexpr uint16_t kShutdownRegister = 0x403;

// Per-instance state: Init allocates it and hangs it on the table's privateData, and Dismantle
// frees it. open is set only at the end of a successful Open and cleared by Close. In
// SetPowerState a lower powerState number is the more powered one, and Open resets it to 0.
// powerFailures only grows.
struct DeviceRecord {
  uint32_t clockVariant;
  tmDecoderInterfaces* interfaces;
  tmRegAccessCInterface* chipAccess;
  tmRegAccessCInterface* highLatency;
  tmIGate* gate;
  int32_t powerState;
  tmCstClockHandle clock;
  int32_t open;
  int32_t chipVersion;
  int32_t instance;
  uint32_t powerFailures;
};

// The table in each instance slot, indexed by DeviceRecord::instance; Init takes the lowest null
// slot, Dismantle clears it, and DeviceInstance reads it.
tmDeviceCInterface* g_devices[kDecoderInstances];

// One field and the value WriteSettings puts into it.
struct FieldValue {
  tmBitFieldDesc field;
  uint32_t value;
};

// Written when the device opens (errors ignored).
constexpr FieldValue kOpenSettings[] = {
    {tmBitField(0x101, 3, 1), 1}, {tmBitField(0x201, 0, 3), 1}, {tmBitField(0x241, 0, 3), 1},
    {tmBitField(0x0A8, 6, 2), 0}, {tmBitField(0x0A8, 4, 2), 3}, {tmBitField(0x201, 3, 3), 6},
    {tmBitField(0x241, 3, 3), 6}, {tmBitField(0x202, 3, 2), 3}, {tmBitField(0x242, 3, 2), 3},
};
// Written when the device powers up to on or standby.
constexpr FieldValue kPowerUpSettings[] = {
    {tmBitField(0x201, 0, 3), 1}, {tmBitField(0x241, 0, 3), 1}, {tmBitField(0x105, 4, 2), 1},
    {tmBitField(0x105, 3, 1), 1}, {tmBitField(0x201, 3, 3), 6}, {tmBitField(0x241, 3, 3), 6},
    {tmBitField(0x202, 3, 2), 3}, {tmBitField(0x242, 3, 2), 3},
};

// Version detection: identity words, the clock and port bits it needs
// changed while it reads the version word, and that word.
constexpr tmBitFieldDesc kIdentityA = tmBitField(0x002, 0, 16, 2, tmBitFieldBigEndian);
constexpr tmBitFieldDesc kIdentityB = tmBitField(0x006, 0, 16, 2, tmBitFieldBigEndian);
// Indexed by SavedField: ReadHwVersion saves each field here in kSaveOrder, writes the detection
// values in index order, then restores them in index order.
constexpr tmBitFieldDesc kSavedFields[6] = {
    tmBitField(0x518, 0, 8), tmBitField(0x519, 0, 4),    tmBitField(0x51A, 0, 8),
    tmBitField(0x51B, 0, 8), tmBitField(0x7AC, 8, 1, 2), tmBitField(0x784, 9, 1, 2),
};
enum SavedField { kSaved518, kSaved519, kSaved51A, kSaved51B, kSaved7AC, kSaved784 };
// The fields are saved with 0x784 before 0x7AC, and written (changed, then
// restored) with 0x7AC first.
constexpr SavedField kSaveOrder[6] = {kSaved518, kSaved519, kSaved51A, kSaved51B, kSaved784, kSaved7AC};
// Values written to 0x518-0x51A during detection; 0x51B instead gets its saved value with these
// bits set, so a saved 0x78 is written as 0x79.
constexpr uint32_t kVersionClock518 = 1, kVersionClock519 = 8, kVersionClock51A = 0,
                   kVersionClock51BSet = 0x21;
// The 24-bit version word, compared with the code constants of the header.
constexpr tmBitFieldDesc kVersionCode = tmBitField(0x630, 0, 24, 3);

// Null for a null table; otherwise privateData as Init set it, which is null on a table whose Init
// failed, since that table is zeroed.
DeviceRecord* Record(tmDeviceCInterface* self) {
  return self ? static_cast<DeviceRecord*>(self->privateData) : nullptr;
}

// Writes the fields in array order and drops each write's result, so a failing write neither stops
// the rest nor reaches the caller. Fields sharing a register build it up in steps: 0x201 gets 1 in
// bits 0-2, then 6 in bits 3-5, giving 0x01 and then 0x31.
void WriteSettings(tmRegAccessCInterface* access, const FieldValue* settings, size_t count) {
  for (size_t i = 0; i < count; ++i)
    tmDecoderHalBitField_Write(access, &settings[i].field, settings[i].value);
}

// Reads both identity words, saves the six clock-control fields, writes the detection values,
// reads the version word and maps it to chipVersion, then puts the saved values back. The first
// failing access ends it with that error. chipVersion is set only when both identity words equal
// the chip's identity constant; the E code and any unknown code both map to version D.
tmErrorCode_t ReadHwVersion(DeviceRecord* d) {
  tmRegAccessCInterface* hl = d->highLatency;
  uint32_t identityA = 0, identityB = 0, saved[6] = {};
  tmErrorCode_t result = tmDecoderHalBitField_Read(hl, &kIdentityA, &identityA);
  if (result == TmStatus::Ok) result = tmDecoderHalBitField_Read(hl, &kIdentityB, &identityB);
  for (SavedField f : kSaveOrder) {
    if (result != TmStatus::Ok) break;
    result = tmDecoderHalBitField_Read(hl, &kSavedFields[f], &saved[f]);
  }
  if (result != TmStatus::Ok) return result;

  // 0x7AC is written back with its own saved value, while 0x784 is set to 1. Index order puts
  // 0x7AC before 0x784 here, the reverse of the save order.
  const uint32_t during[6] = {kVersionClock518, kVersionClock519,
                              kVersionClock51A, saved[kSaved51B] | kVersionClock51BSet,
                              saved[kSaved7AC], 1};
  for (int i = 0; i < 6 && result == TmStatus::Ok; ++i)
    result = tmDecoderHalBitField_Write(hl, &kSavedFields[i], during[i]);
  uint32_t code = 0;
  if (result == TmStatus::Ok) result = tmDecoderHalBitField_Read(hl, &kVersionCode, &code);
  if (result != TmStatus::Ok) return result;

  if (identityA == kSaa7136Identity && identityB == kSaa7136Identity) {
    switch (code) {
      case kSaa7136CodeE:
        d->chipVersion = tmDecoderChipVersionD;
        DebugPrint(&kModule, kInfoLevel, "Info: SAA7136 E detected, setting D");
        break;
      case kSaa7136CodeC:
        d->chipVersion = tmDecoderChipVersionC;
        DebugPrint(&kModule, kInfoLevel, "Info: SAA7136 C detected");
        break;
      case kSaa7136CodeA:
        d->chipVersion = tmDecoderChipVersionA;
        DebugPrint(&kModule, kInfoLevel, "Info: SAA7136 A detected");
        break;
      case kSaa7136CodeD:
        d->chipVersion = tmDecoderChipVersionD;
        DebugPrint(&kModule, kInfoLevel, "Info: SAA7136 D detected");
        break;
      default:
        d->chipVersion = tmDecoderChipVersionD;
        DebugPrint(&kModule, kInfoLevel, "Info: unknown SAA7136 version (code 0x%x) detected, set V1D ",
                   code);
        break;
    }
  }
  // The restore stops at the first failing write and returns its error, so later fields keep their
  // detection values.
  for (int i = 0; i < 6 && result == TmStatus::Ok; ++i)
    result = tmDecoderHalBitField_Write(hl, &kSavedFields[i], saved[i]);
  return result;
}

// A kind of 0 sends the command with no data; any other kind is passed in a command data block.
tmErrorCode_t ClockCommand(DeviceRecord* d, uint32_t command, uint32_t kind = 0) {
  tmCstClockCommandData data{kind, nullptr};
  return tmCstClock_Command(d->clock, command, kind ? &data : nullptr);
}

// --- Entries ---------------------------------------------------------------------

tmErrorCode_t DeviceClose(tmDeviceCInterface* self);

// Missing record or interfaces give NullPointer, checked before the open flag, and an open device
// gives BadArgument. interfaces is stored before any step can fail. Detection and the clock Init
// come before the clock is taken, so a failure there leaves nothing to undo. Once OpenM has filled
// d->clock, a failure in setup or enable closes it again. Success leaves powerState at 0.
tmErrorCode_t DeviceOpen(tmDeviceCInterface* self, tmDecoderInterfaces* interfaces) {
  DeviceRecord* d = Record(self);
  if (!d || !interfaces) return TmStatus::NullPointer;
  if (d->open) {
    DebugPrint(&kModule, DBG_ERROR, "Error: Device is already open");
    return TmStatus::BadArgument;
  }
  d->interfaces = interfaces;
  // Errors in these settings are dropped; only detection and the clock steps can fail Open.
  WriteSettings(d->chipAccess, kOpenSettings, std::size(kOpenSettings));

  tmErrorCode_t result = ReadHwVersion(d);
  if (result != TmStatus::Ok) {
    DebugPrint(&kModule, DBG_ERROR, "Error: ReadHwVersion() failed");
    return result;
  }
  // The clock unit is handed the configured variant and the detected version, so detection must
  // come first.
  result = tmCstClock_Init(uint32_t(d->instance), d->chipAccess, d->clockVariant, uint32_t(d->chipVersion));
  if (result != TmStatus::Ok) {
    DebugPrint(&kModule, DBG_ERROR, "Error: tmCstClock_Init failed");
    return result;
  }
  result = tmCstClock_OpenM(&d->clock, uint32_t(d->instance));
  if (result != TmStatus::Ok) {
    DebugPrint(&kModule, DBG_ERROR, "Error: tmCstClock_OpenM failed");
    return result;
  }
  tmCstClockSetup* setup = nullptr;
  result = tmCstClock_GetInstanceSetup(d->clock, &setup);
  if (result != TmStatus::Ok) {
    DebugPrint(&kModule, DBG_ERROR, "Error: tmCstClock_GetInstanceSetup failed");
  } else {
    result = tmCstClock_InstanceSetup(d->clock, setup);
    if (result == TmStatus::Ok) result = ClockCommand(d, tmCstClockEnable, 1);
    if (result != TmStatus::Ok) DebugPrint(&kModule, DBG_ERROR, "Error: tmCstClock_InstanceSetup failed");
  }
  if (result != TmStatus::Ok) {
    // Give the clock unit back, so that the next Open can set it up again.
    tmCstClock_Close(d->clock);
    d->clock = nullptr;
    return result;
  }
  d->powerState = 0;
  d->open = 1;
  return TmStatus::Ok;
}

// Returns NullPointer only for a null table. A table with no record, or a closed device, gives Ok
// with nothing done, so Close may be called twice. When the clock unit refuses to close, Ok is
// still returned and the device stays open.
tmErrorCode_t DeviceClose(tmDeviceCInterface* self) {
  DeviceRecord* d = Record(self);
  if (!self) return TmStatus::NullPointer;
  if (!d || !d->open) return TmStatus::Ok;
  if (tmCstClock_Close(d->clock) != TmStatus::Ok) return TmStatus::Ok;
  d->clock = nullptr;
  d->interfaces = nullptr;
  d->open = 0;
  return TmStatus::Ok;
}

// BadArgument for a missing record or state pointer, NotInitialised before Open.
tmErrorCode_t DeviceGetPowerState(tmDeviceCInterface* self, uint32_t* state) {
  DeviceRecord* d = Record(self);
  if (!d || !state) return TmStatus::BadArgument;
  if (!d->open) return TmStatus::NotInitialised;
  *state = uint32_t(d->powerState);
  return TmStatus::Ok;
}

// Counts the failed steps of a power walk, which goes on regardless: the
// device is in the new state whatever one HAL or clock step answered.
struct FailureCount {
  uint32_t count = 0;
  void operator()(tmErrorCode_t r) {
    if (r != TmStatus::Ok) ++count;
  }
};

// Passes a state to Event, Video and Audio, then to Rc when includeRc is set. Any HAL that is
// absent or has no SetPowerState is skipped, and each non-Ok answer is counted. Needs
// d->interfaces set, which SetPowerState checks.
void FanOut(DeviceRecord* d, int32_t state, bool includeRc, FailureCount& failure) {
  tmDecoderInterfaces* i = d->interfaces;
  if (i->Event && i->Event->SetPowerState) failure(i->Event->SetPowerState(i->Event, state));
  if (i->Video && i->Video->SetPowerState) failure(i->Video->SetPowerState(i->Video, state));
  if (i->Audio && i->Audio->SetPowerState) failure(i->Audio->SetPowerState(i->Audio, state));
  if (includeRc && i->Rc && i->Rc->SetPowerState) failure(i->Rc->SetPowerState(i->Rc, state));
}

// Video alone, used around standby, where the other HALs are not told.
void VideoPower(DeviceRecord* d, int32_t state, FailureCount& failure) {
  tmDecoderVideoCInterface* video = d->interfaces->Video;
  if (video && video->SetPowerState) failure(video->SetPowerState(video, state));
}

// A state below the current one takes the power-up branch, a higher one the power-down branch, and
// an equal one does nothing. Every step runs whatever earlier ones returned; the new state is
// stored and Ok returned even when steps failed. Example 3 to 0: power-up settings, clock power
// mode 0, reload (current is not 1), enable, then all four HALs with Rc. Example 1 to 0: settings,
// mode, gate closed, Video alone, enable, and no fan-out.
tmErrorCode_t DeviceSetPowerState(tmDeviceCInterface* self, uint32_t requested) {
  DeviceRecord* d = Record(self);
  if (!d) return TmStatus::BadArgument;
  if (!d->open || !d->interfaces) return TmStatus::NotInitialised;
  // A request above INT32_MAX becomes negative here and so takes the power-up branch.
  int32_t next = int32_t(requested), current = d->powerState;
  if (next == current) return TmStatus::Ok;
  FailureCount failure;
  if (next < current) {
    // Only a target of on or standby touches the clock unit on the way up. Leaving standby closes
    // the gate and wakes Video; leaving a deeper state sends the clock reload command instead.
    if (next <= 1) {
      WriteSettings(d->chipAccess, kPowerUpSettings, std::size(kPowerUpSettings));
      failure(tmCstClock_SetPowerMode(d->clock, 0, 0, 0));
      if (current == 1) {
        if (d->gate) failure(d->gate->SetState(d->gate, 0, 0));
        VideoPower(d, 0, failure);
      } else {
        failure(ClockCommand(d, tmCstClockReload));
      }
      failure(ClockCommand(d, tmCstClockEnable, 1));
    }
    // Coming from standby skips the fan-out; every other power-up passes the new state to all four
    // HALs, Rc included.
    if (current != 1) {
      DebugPrint(&kModule, kInfoLevel, "Info: Power up device instances");
      FanOut(d, next, true, failure);
    }
  } else {
    // Standby tells no HAL but Video; any deeper state goes to Event, Video and Audio, but not Rc.
    if (next != 1) {
      DebugPrint(&kModule, kInfoLevel, "Info: Power down device instances");
      FanOut(d, next, false, failure);
    }
    // States 2 and 3 disable the clock and pass the state on as the clock power mode; a state
    // above 3 gets no clock step but is still stored.
    if (next == 2 || next == 3) {
      DebugPrint(&kModule, kInfoLevel, "Info: Power down clock shop");
      failure(ClockCommand(d, tmCstClockDisable, 1));
      failure(tmCstClock_SetPowerMode(d->clock, 0, uint32_t(next), 0));
    }
    if (next == 1) {
      DebugPrint(&kModule, kInfoLevel, "Info: Set to standby mode");
      failure(tmCstClock_SetPowerMode(d->clock, 0, 1, 1));
      VideoPower(d, 1, failure);
    }
  }
  d->powerState = next;
  if (failure.count) {
    d->powerFailures += failure.count;
    DebugPrint(&kModule, DBG_ERROR, "Error: %u power step(s) failed", failure.count);
  }
  return TmStatus::Ok;
}

// Makes a register access for a chip on the device's own I2C master, with transfers going through
// the direct chip access. The layer keeps the descriptor pointer, not a copy, so the descriptor
// must outlive the layer, and editing it redirects later transfers. A null descriptor, out or
// speed gives NullPointer; a wrong bus gives NotSupported with *out null. An allocation or init
// failure frees what was made.
tmErrorCode_t DeviceCreateBusLayer(tmDeviceCInterface* self, uint32_t bus, const uint8_t* descriptor,
                                   uint32_t length, tmRegAccessCInterface** out, tmDeviceCInterface* speed) {
  DeviceRecord* d = Record(self);
  if (!d || !descriptor || !out || !speed) return TmStatus::NullPointer;
  *out = nullptr;
  if (bus != kMasterBusSilent && bus != kMasterBusPlain) return TmStatus::NotSupported;
  tmRegAccessCInterface* table = nullptr;
  tmI2cMasterPrivate* layer = nullptr;
  tmErrorCode_t result = tmosalMemGet(reinterpret_cast<void**>(&table), sizeof *table);
  if (result == TmStatus::Ok) result = tmosalMemGet(reinterpret_cast<void**>(&layer), sizeof *layer);
  if (result != TmStatus::Ok) {
    PoolFree(table);
    return result;
  }
  layer->bus = bus;
  layer->descriptor = descriptor;
  layer->descriptorLength = length;
  layer->speedSelector = 0;
  layer->chipAccess = d->chipAccess;
  result = tmRegisterAccessCst_I2cMasterInit(table, layer, 1);
  if (result != TmStatus::Ok) {
    if (table->DeInit) table->DeInit(table);
    PoolFree(layer);
    PoolFree(table);
    return result;
  }
  *out = table;
  return TmStatus::Ok;
}

// Calls DeInit only when the layer's private data holds the master mutex, then frees private data
// and table. The device record is not used, so any non-null self works.
tmErrorCode_t DeviceDestroyBusLayer(tmDeviceCInterface* self, tmRegAccessCInterface* layer) {
  if (!self || !layer) return TmStatus::NullPointer;
  if (auto* p = static_cast<tmI2cMasterPrivate*>(layer->privateData)) {
    if (p->holdsMasterMutex && layer->DeInit) layer->DeInit(layer);
    PoolFree(p);
  }
  PoolFree(layer);
  return TmStatus::Ok;
}

// Hands out the high-latency access made at Init, not the direct chip access; no Open is needed.
tmErrorCode_t DeviceGetRegAccess(tmDeviceCInterface* self, tmRegAccessCInterface** out) {
  DeviceRecord* d = Record(self);
  if (!d || !out) return TmStatus::NullPointer;
  *out = d->highLatency;
  return TmStatus::Ok;
}

// GPIO is not offered: both entries return NotSupported, and Create clears *out when it is given.
tmErrorCode_t DeviceCreateGpioLayer(tmDeviceCInterface*, tmGpioCInterface** out) {
  if (out) *out = nullptr;
  return TmStatus::NotSupported;
}

tmErrorCode_t DeviceDestroyGpioLayer(tmDeviceCInterface*, tmGpioCInterface*) {
  return TmStatus::NotSupported;
}

// Needs the high-latency access, which exists only after a successful Init. The switch is built
// over the device's gate and freed again if its Init fails. Argument errors give BadArgument; an
// allocation failure gives its own code.
tmErrorCode_t DeviceCreateBusSwitch(tmDeviceCInterface* self, tmSilentBusSwitch_Castor** out) {
  DeviceRecord* d = Record(self);
  if (!d || !out || !d->highLatency) {
    DebugPrint(&kModule, DBG_ERROR, "Error: Bad parameter");
    return TmStatus::BadArgument;
  }
  *out = nullptr;
  tmSilentBusSwitch_Castor* busSwitch = nullptr;
  tmErrorCode_t result = tmosalMemGet(reinterpret_cast<void**>(&busSwitch), sizeof *busSwitch);
  if (result != TmStatus::Ok) return result;
  result = tmSilentBusSwitch_Castor_Init(d->gate, busSwitch);
  if (result != TmStatus::Ok) {
    DebugPrint(&kModule, DBG_ERROR, "Error: tmSilentBusSwitch_Castor_Init failed");
    PoolFree(busSwitch);
    return result;
  }
  *out = busSwitch;
  return TmStatus::Ok;
}

// Teardown is left to the switch's own Delete, whose result is returned.
tmErrorCode_t DeviceDestroyBusSwitch(tmDeviceCInterface*, tmSilentBusSwitch_Castor* busSwitch) {
  if (!busSwitch || !busSwitch->Delete) {
    DebugPrint(&kModule, DBG_ERROR, "Error: Bad parameter");
    return TmStatus::BadArgument;
  }
  tmErrorCode_t result = busSwitch->Delete(busSwitch);
  if (result != TmStatus::Ok) DebugPrint(&kModule, DBG_ERROR, "Error: DeInit failed");
  return result;
}

// Only gate 0 exists, and only once Init has made it. A null descriptor is accepted only with
// length 0, and the descriptor is not read further. The new gate is made from the device's gate,
// which Dismantle still deletes.
tmErrorCode_t DeviceCreateGate(tmDeviceCInterface* self, uint32_t gateNumber, const void* descriptor,
                               uint32_t length, tmIGate** out) {
  if (!self || !out) {
    DebugPrint(&kModule, DBG_ERROR, "Error: Invalid pointer");
    return TmStatus::BadArgument;
  }
  if (!descriptor && length != 0) {
    DebugPrint(&kModule, DBG_ERROR, "Error: Invalid gate describtor");
    return TmStatus::BadArgument;
  }
  DeviceRecord* d = Record(self);
  if (!d) {
    DebugPrint(&kModule, DBG_ERROR, "Error: Invalid private data");
    return TmStatus::BadArgument;
  }
  if (gateNumber != 0 || !d->gate) {
    DebugPrint(&kModule, DBG_ERROR, "Error: Invalid gate ");
    return TmStatus::BadArgument;
  }
  tmErrorCode_t result = tmDecoderHalGate_Create(d->gate, out);
  if (result != TmStatus::Ok) DebugPrint(&kModule, DBG_ERROR, "Error: tmDecoderHalGate_Create failed");
  return result;
}

// A gate without Delete gives BadArgument; otherwise Delete's result is returned.
tmErrorCode_t DeviceDestroyGate(tmDeviceCInterface*, tmIGate* gate) {
  if (!gate || !gate->Delete) {
    DebugPrint(&kModule, DBG_ERROR, "Error: Invalid gate instance!");
    return TmStatus::BadArgument;
  }
  tmErrorCode_t result = gate->Delete(gate);
  if (result != TmStatus::Ok) DebugPrint(&kModule, DBG_ERROR, "Error: DeInit failed");
  return result;
}

// Takes the instance apart; the caller frees the table.
void Dismantle(tmDeviceCInterface* self, DeviceRecord* d) {
  // The gate was made over the high-latency access, so it goes first.
  if (d->gate) d->gate->Delete(d->gate);
  if (d->highLatency && DestroyEpicsAwareRegisterAccess(d->highLatency) != TmStatus::Ok)
    DebugPrint(&kModule, DBG_ERROR, "Error: tmosalMutexDestroy failed");
  // Cleared only while the slot still holds this table, which also covers a failed Init that had
  // already registered it.
  if (g_devices[d->instance] == self) g_devices[d->instance] = nullptr;
  PoolFree(d);
}

// The shutdown write goes through the direct chip access and its result is dropped. DeInit returns
// Ok whenever a record exists, and leaves the table's entries and privateData as they were.
tmErrorCode_t DeviceDeInit(tmDeviceCInterface* self) {
  DeviceRecord* d = Record(self);
  if (!d) return TmStatus::NullPointer;
  // A device still open gives its clock unit back first.
  if (d->open) DeviceClose(self);
  uint8_t sub[2] = {uint8_t(kShutdownRegister), uint8_t(kShutdownRegister >> 8)}, zero = 0;
  d->chipAccess->SetReg(d->chipAccess, sub, 2, &zero, 1);
  Dismantle(self, d);
  return TmStatus::Ok;
}
}  // namespace

// Checks run before any change: a null argument or a type below kMinimumType gives NullPointer,
// and a full g_devices gives NotSupported. The table is registered in its slot before the
// high-latency access and gate are made. A failure there runs Dismantle, which frees the slot, and
// then zeroes the table so no entry reaches the freed record.
tmErrorCode_t tmDecoderHalCst_DeviceInitCastor(tmDeviceCInterface* table, const void* configuration,
                                               uint32_t type, tmRegAccessCInterface* chipAccess) {
  if (!table || !configuration || !chipAccess || type < kMinimumType) return TmStatus::NullPointer;
  uint32_t slot = 0;
  while (slot < kDecoderInstances && g_devices[slot]) ++slot;
  if (slot == kDecoderInstances) return TmStatus::NotSupported;
  DeviceRecord* d = nullptr;
  tmErrorCode_t result = tmosalMemGet(reinterpret_cast<void**>(&d), sizeof *d);
  if (result != TmStatus::Ok) return result;
  // memcpy takes the first four bytes of configuration as the clock variant without needing
  // alignment.
  std::memcpy(&d->clockVariant, configuration, sizeof d->clockVariant);
  d->chipAccess = chipAccess;
  d->instance = int32_t(slot);

  table->DeInit = DeviceDeInit;
  table->Open = DeviceOpen;
  table->Close = DeviceClose;
  table->GetPowerState = DeviceGetPowerState;
  table->SetPowerState = DeviceSetPowerState;
  table->CreateBusLayer = DeviceCreateBusLayer;
  table->DestroyBusLayer = DeviceDestroyBusLayer;
  table->GetRegAccess = DeviceGetRegAccess;
  table->CreateGpioLayer = DeviceCreateGpioLayer;
  table->DestroyGpioLayer = DeviceDestroyGpioLayer;
  table->CreateBusSwitch = DeviceCreateBusSwitch;
  table->DestroyBusSwitch = DeviceDestroyBusSwitch;
  table->CreateGate = DeviceCreateGate;
  table->DestroyGate = DeviceDestroyGate;
  table->privateData = d;
  g_devices[slot] = table;

  result = CreateEpicsAwareRegisterAccess(chipAccess, &d->highLatency);
  if (result != TmStatus::Ok) {
    DebugPrint(&kModule, DBG_ERROR, "Error: Create EpicsAwareRegisterAccess failed");
  } else {
    const tmCastorGateDelays delays{1, 0};
    result = tmCastorGate_Create(d->highLatency, &delays, &d->gate);
    if (result != TmStatus::Ok) DebugPrint(&kModule, DBG_ERROR, "Error: Create I2C gate failed");
  }
  if (result != TmStatus::Ok) {
    // The slot is free again, and the table leads to no freed record.
    Dismantle(table, d);
    *table = {};
  }
  return result;
}

// A table counts as this module's when its DeInit is DeviceDeInit and privateData is set, so a
// table zeroed by a failed Init gives NotSupported.
tmErrorCode_t tmDecoderHalCst_DeviceGetInfo(tmDeviceCInterface* table, tmDecoderHalCst_DeviceInfo* out) {
  if (!table || !out) return TmStatus::NullPointer;
  if (table->DeInit != DeviceDeInit || !table->privateData) return TmStatus::NotSupported;
  const DeviceRecord* d = Record(table);
  *out = {uint32_t(d->instance), d->chipVersion, d->open, d->clockVariant, d->powerFailures};
  return TmStatus::Ok;
}

// Null for an index at or past kDecoderInstances, or for a free slot.
tmDeviceCInterface* tmDecoderHalCst_DeviceInstance(uint32_t instance) {
  return instance < kDecoderInstances ? g_devices[instance] : nullptr;
}
