/*
 * Provides three objects that share the tmIGate or bus-switch function-table shape, each a table
 * whose privateData points at a pool-allocated private block. The Castor gate does a
 * read-modify-write of kGateOpenBit in kGateRegister through a register access, with optional
 * sleeps around the write. The forwarding gate passes GetState and SetState on to another tmIGate,
 * and the bus switch turns an on/off byte into a gate state. tmCastorGate_Create closes the gate
 * before handing it out. The Castor gate's status field must be Ok before its SetState or GetState
 * will run.
 */
#include "driver/decoder/tm_gate.h"

#include "driver/decoder/tmosal.h"
#include "driver/os/debug_print.h"
#include "driver/os/decoder_interfaces.h"

namespace {
const DebugModuleCell kCastorModule{"tmCastorGate_Create"};
const DebugModuleCell kHalGateModule{"tmDecoderHalGate_Create"};
const DebugModuleCell kSwitchModule{"tmSilentBusSwitch_Castor"};

// Used when Create gets no delays. In field order that is minimumAfterWriteMs 1 and beforeWriteMs
// 0, so each real write settles for at least 1 ms.
constexpr tmCastorGateDelays kDefaultDelays{1, 0};

struct CastorGatePrivate {
  uint32_t status;  // 17 while being built and after Delete
  tmRegAccessCInterface* access;
  uint32_t beforeWriteMs;
  uint32_t minimumAfterWriteMs;
  // The value last passed to a SetState that succeeded, stored as given (state 5 stays 5). Zero
  // means closed and any other value means open.
  uint32_t state;
};

// Hands out the private block only when the gate, its block and its status all check out. A status
// other than Ok is returned as the call's own code, so a gate that is still being built refuses
// work.
tmErrorCode_t CastorPrivate(tmIGate* self, CastorGatePrivate** out) {
  if (!self) {
    DebugPrint(&kCastorModule, DBG_ERROR, "Error: Invalid instance");
    return TmStatus::NullPointer;
  }
  auto* p = static_cast<CastorGatePrivate*>(self->privateData);
  if (!p) {
    DebugPrint(&kCastorModule, DBG_ERROR, "Error: Invalid private data");
    return TmStatus::NullPointer;
  }
  if (p->status != TmStatus::Ok) {
    DebugPrint(&kCastorModule, DBG_ERROR, "Error: Invalid object status");
    return p->status;
  }
  *out = p;
  return TmStatus::Ok;
}

tmErrorCode_t CastorSetState(tmIGate* self, uint32_t state, uint32_t delayMs) {
  CastorGatePrivate* p = nullptr;
  tmErrorCode_t result = CastorPrivate(self, &p);
  if (result != TmStatus::Ok) return result;
  // Two-byte little-endian sub-address: 0x523 becomes {0x23, 0x05}.
  uint8_t sub[2] = {uint8_t(kGateRegister), uint8_t(kGateRegister >> 8)};
  uint8_t value = 0;
  // The whole register is read so that the write below keeps every bit except kGateOpenBit.
  result = p->access->GetReg(p->access, sub, 2, &value, 1);
  if (result != TmStatus::Ok) {
    DebugPrint(&kCastorModule, DBG_ERROR, "Error: read register status failed %u", result);
    return result;
  }
  // This sleep comes after the read and before the comparison, so it is taken even when no write
  // follows.
  if (p->beforeWriteMs) tmosalTaskSleep(p->beforeWriteMs);
  bool open = state != 0;
  // When the bit already matches, no write and no settle sleep happen, but the state is still
  // recorded. For example, value 0x81 with state 5 asks for open, the bit is set, and the call
  // returns Ok with state 5 stored.
  if (((value & kGateOpenBit) != 0) == open) {
    p->state = state;
    return TmStatus::Ok;
  }
  value = open ? uint8_t(value | kGateOpenBit) : uint8_t(value & ~kGateOpenBit);
  result = p->access->SetReg(p->access, sub, 2, &value, 1);
  // The settle time follows every write, also one that failed.
  uint32_t settle = delayMs > p->minimumAfterWriteMs ? delayMs : p->minimumAfterWriteMs;
  if (settle) tmosalTaskSleep(settle);
  if (result != TmStatus::Ok) {
    DebugPrint(&kCastorModule, DBG_ERROR, "Error: Set gate state failed %u", result);
    return result;
  }
  // Recorded only after a good write, so after a failed write GetState still reports the previous
  // state.
  p->state = state;
  return TmStatus::Ok;
}

// Answers from the cached state without reading the register.
tmErrorCode_t CastorGetState(tmIGate* self, uint32_t* state) {
  if (!self || !state) {
    DebugPrint(&kCastorModule, DBG_ERROR, "Error: tmCastorGate_GetState got Null pointer");
    return TmStatus::NullPointer;
  }
  auto* p = static_cast<CastorGatePrivate*>(self->privateData);
  if (!p) {
    DebugPrint(&kCastorModule, DBG_ERROR, "Error: Invalid private data!");
    return TmStatus::NullPointer;
  }
  if (p->status != TmStatus::Ok) return p->status;
  *state = p->state;
  return TmStatus::Ok;
}

// Frees the private block, then the table. The register is not touched, so the gate stays as it
// was last set.
tmErrorCode_t CastorDelete(tmIGate* self) {
  if (!self) return TmStatus::NullPointer;
  if (auto* p = static_cast<CastorGatePrivate*>(self->privateData)) {
    p->status = TmStatus::NotInitialised;
    PoolFree(p);
  }
  PoolFree(self);
  return TmStatus::Ok;
}

// --- Forwarding gate --------------------------------------------------------------

struct HalGatePrivate {
  uint32_t status;
  tmIGate* target;
};

// Yields null for a null self or a missing private block, so the forwarding calls report
// NullPointer for either.
tmIGate* Target(tmIGate* self) {
  auto* p = self ? static_cast<HalGatePrivate*>(self->privateData) : nullptr;
  return p ? p->target : nullptr;
}

tmErrorCode_t HalGateSetState(tmIGate* self, uint32_t state, uint32_t delayMs) {
  tmIGate* target = Target(self);
  if (!target) {
    DebugPrint(&kHalGateModule, DBG_ERROR, "Error: Invalid private data");
    return TmStatus::NullPointer;
  }
  // delayMs is passed through unchanged, so the target's own minimum settle time still applies.
  return target->SetState(target, state, delayMs);
}

tmErrorCode_t HalGateGetState(tmIGate* self, uint32_t* state) {
  tmIGate* target = Target(self);
  if (!target || !state) {
    DebugPrint(&kHalGateModule, DBG_ERROR, "Error: tmCastorGate_GetState got Null pointer");
    return TmStatus::NullPointer;
  }
  return target->GetState(target, state);
}

// Only this table and its private block are freed; the target is left to its own Delete.
tmErrorCode_t HalGateDelete(tmIGate* self) {
  if (!self) return TmStatus::NullPointer;
  PoolFree(self->privateData);
  PoolFree(self);
  return TmStatus::Ok;
}

// --- Bus switch -------------------------------------------------------------------

struct SwitchPrivate {
  tmIGate* gate;
};

tmIGate* SwitchGate(tmSilentBusSwitch_Castor* self) {
  auto* p = self ? static_cast<SwitchPrivate*>(self->privateData) : nullptr;
  return p ? p->gate : nullptr;
}

tmErrorCode_t SwitchSetState(tmSilentBusSwitch_Castor* self, uint8_t on) {
  tmIGate* gate = SwitchGate(self);
  if (!gate) return TmStatus::NullPointer;
  // Any nonzero byte becomes state 1. The delay is 0, so a Castor gate underneath settles only for
  // its minimum.
  return gate->SetState(gate, on ? 1 : 0, 0);
}

tmErrorCode_t SwitchGetState(tmSilentBusSwitch_Castor* self, uint8_t* on) {
  tmIGate* gate = SwitchGate(self);
  if (!gate || !on) return TmStatus::NullPointer;
  uint32_t state = 0;
  tmErrorCode_t result = gate->GetState(gate, &state);
  // Turns the gate state into 0 or 1. On failure *on is left as it was.
  if (result == TmStatus::Ok) *on = state != 0;
  return result;
}

tmErrorCode_t SwitchDelete(tmSilentBusSwitch_Castor* self) {
  // A missing private block is refused before anything is freed.
  if (!self || !self->privateData) return TmStatus::NullPointer;
  PoolFree(self->privateData);
  PoolFree(self);
  return TmStatus::Ok;
}
}  // namespace

tmErrorCode_t tmCastorGate_Create(tmRegAccessCInterface* access, const tmCastorGateDelays* delays,
                                  tmIGate** out) {
  if (!access || !out) {
    DebugPrint(&kCastorModule, DBG_ERROR, "Error: Null pointer in parameters");
    return TmStatus::NullPointer;
  }
  *out = nullptr;
  tmIGate* gate = nullptr;
  // On failure nothing has been allocated yet, and *out stays null.
  if (tmosalMemGet(reinterpret_cast<void**>(&gate), sizeof *gate) != TmStatus::Ok) {
    DebugPrint(&kCastorModule, DBG_ERROR, "Error: tmosalMemGet failed to allocate tmGate");
    return TmStatus::NoMemory;
  }
  CastorGatePrivate* p = nullptr;
  if (tmosalMemGet(reinterpret_cast<void**>(&p), sizeof *p) != TmStatus::Ok) {
    DebugPrint(&kCastorModule, DBG_ERROR, "Error: tmosalMemGet failed to allocate private data");
    PoolFree(gate);
    return TmStatus::NoMemory;
  }
  if (!delays) delays = &kDefaultDelays;
  // Status stays NotInitialised while the fields are filled in. It is set to Ok only right before
  // the first SetState, because CastorPrivate refuses any other status.
  p->status = TmStatus::NotInitialised;
  p->access = access;
  p->minimumAfterWriteMs = delays->minimumAfterWriteMs;
  p->beforeWriteMs = delays->beforeWriteMs;
  gate->Delete = CastorDelete;
  gate->GetState = CastorGetState;
  gate->SetState = CastorSetState;
  gate->privateData = p;
  p->status = TmStatus::Ok;
  p->state = 0;
  // Closes the gate at creation with no extra delay; a write happens only if the open bit was set.
  // On failure CastorDelete frees both blocks and *out stays null.
  tmErrorCode_t result = CastorSetState(gate, 0, 0);
  if (result != TmStatus::Ok) {
    CastorDelete(gate);
    return result;
  }
  *out = gate;
  return TmStatus::Ok;
}

tmErrorCode_t tmDecoderHalGate_Create(tmIGate* gate, tmIGate** out) {
  if (!gate || !out) return TmStatus::NullPointer;
  *out = nullptr;
  tmIGate* table = nullptr;
  HalGatePrivate* p = nullptr;
  // Short-circuit: the private block is requested only after the table succeeds. If either fails,
  // the table is handed back to the pool.
  if (tmosalMemGet(reinterpret_cast<void**>(&table), sizeof *table) != TmStatus::Ok ||
      tmosalMemGet(reinterpret_cast<void**>(&p), sizeof *p) != TmStatus::Ok) {
    DebugPrint(&kHalGateModule, DBG_ERROR, "Error: tmosalMemGet failed to allocate tmIGate");
    PoolFree(table);
    return TmStatus::NoMemory;
  }
  p->target = gate;
  table->Delete = HalGateDelete;
  table->GetState = HalGateGetState;
  table->SetState = HalGateSetState;
  table->privateData = p;
  *out = table;
  return TmStatus::Ok;
}

// The switch keeps only the gate pointer. On allocation failure busSwitch is left unfilled.
tmErrorCode_t tmSilentBusSwitch_Castor_Init(tmIGate* gate, tmSilentBusSwitch_Castor* busSwitch) {
  if (!gate || !busSwitch) return TmStatus::NullPointer;
  SwitchPrivate* p = nullptr;
  if (tmosalMemGet(reinterpret_cast<void**>(&p), sizeof *p) != TmStatus::Ok) {
    DebugPrint(&kSwitchModule, DBG_ERROR, "Error: tmosalMemGet failed");
    return TmStatus::NoMemory;
  }
  p->gate = gate;
  busSwitch->Delete = SwitchDelete;
  busSwitch->SetState = SwitchSetState;
  busSwitch->GetState = SwitchGetState;
  busSwitch->privateData = p;
  return TmStatus::Ok;
}
