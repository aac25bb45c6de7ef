/*
 * Implements a two-level interrupt controller through register reads and writes on the access
 * interface. Create builds one item per first-level bit and per group slot, and each item holds a
 * source handle whose code encodes its position. FindSource claims an item by name. Configure,
 * under the mutex, stores the item's handler and sets or clears its enable bits. Release disables
 * the item and frees it. Dispatch reads the first-level status once and calls the handlers of
 * pending bits. For a group bit that handler is GroupHandler, which runs the pending second-level
 * handlers and then clears the group's first-level bit. groupMask and firstLevelMask mirror the
 * enables this code has set.
 */
#include "driver/decoder/hw_int_ctrl_7136.h"

#include <cstring>

namespace {
// Tags in bits 12..15 of a source code tell which table the code indexes. The low byte is the
// first-level bit, and for second-level codes bits 8..11 hold the slot within the group.
constexpr uint32_t kFirstLevelCode = 0x1000;
constexpr uint32_t kSecondLevelCode = 0x2000;

// Indexed by first-level bit. FindSource matches names exactly with strcmp, so the numeric prefix
// is part of each name.
const char* const kFirstLevelNames[kIntFirstLevelSources] = {
    "0_SCALER_ENDOFFIELDPD",
    "1_SCALER_ENDOFFIELDPC",
    "2_SCALER_LINE24",
    "3_1ST_HDTV",
    "4_1ST_SDTV",
    "5_1ST_AVDETECT",
    "6_IIC_BUSY",
    "7_IIC_STATUS",
    "8_DD_MONITOR",
    "9_DD_STATUS",
    "10_IR_OUT_IRQ",
    "11_IR_IN_IRQ",
    "12_HIST_READY",
    "13_1ST_PROC_ERROR",
};

// One group: the first-level bit that signals it, its own enable and status register addresses,
// their width in bytes (1 or 2) and its slot names, each indexed by the slot's bit in both
// registers.
struct Group {
  uint32_t firstLevelBit;
  uint16_t enable;
  uint16_t status;
  uint32_t bytes;
  const char* names[kIntSecondLevelSources];  // null: no source at that bit
};
// Slots past the listed names are null, so those bits can never be found, claimed or dispatched.
const Group kGroups[kIntGroups] = {
    {3, 0x506, 0x507, 1, {"0_2ND_HD_HL", "1_2ND_HD_RDCAP", nullptr, "3_2ND_HD_FIDT", "4_2ND_HD_INTL"}},
    {4,
     0x509,
     0x50B,
     2,
     {"0_2ND_NFLD", "1_2ND_HLCK", "2_2ND_DCSTD", "3_2ND_NOT_SUPPORTED", "4_2ND_INTL", "5_2ND_HLVLN",
      "6_2ND_FIDT", "7_2ND_STTB", "8_2ND_TYPE3", "9_2ND_COLSTR", nullptr, "11_2ND_RDCAP"}},
    {5,
     0x50F,
     0x510,
     1,
     {"0_DCSTATE0", "1_2ND_NOT_SUPPORTED", "2_DCSTATE1", "3_2ND_NOT_SUPPORTED", "4_DCSTATE2",
      "5_2ND_NOT_SUPPORTED", "6_2ND_DCONN01", "7_2ND_DCONN11"}},
    {13, 0x512, 0x513, 1, {"0_2ND_ERROFPIP", "1_2ND_ERRVSCAL", "2_2ND_ERRDIGVIDO"}},
};

// A linear search that returns the index into kGroups, or -1 when the bit is not a group bit. For
// example, bit 4 gives 1 and bit 6 gives -1.
int GroupOfBit(uint32_t firstLevelBit) {
  for (uint32_t g = 0; g < kIntGroups; ++g)
    if (kGroups[g].firstLevelBit == firstLevelBit) return int(g);
  return -1;
}

// The register address goes out as a two-byte sub-address, low byte first, and up to two data
// bytes are assembled little-endian; with bytes 1 the second byte is ignored. *value is written
// even when GetReg fails.
tmErrorCode_t ReadRegister(hwIntCtrl7136* c, uint16_t reg, uint32_t bytes, uint32_t* value) {
  uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)}, data[2] = {};
  tmErrorCode_t result = c->access->GetReg(c->access, sub, 2, data, bytes);
  *value = data[0] | (bytes > 1 ? uint32_t(data[1]) << 8 : 0);
  return result;
}

// Splits value into two little-endian bytes; only the first `bytes` of them are passed to SetReg.
tmErrorCode_t WriteRegister(hwIntCtrl7136* c, uint16_t reg, uint32_t bytes, uint32_t value) {
  uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)}, data[2] = {uint8_t(value), uint8_t(value >> 8)};
  return c->access->SetReg(c->access, sub, 2, data, bytes);
}

// Sets or clears one bit of a register, reading it first.
tmErrorCode_t ModifyBit(hwIntCtrl7136* c, uint16_t reg, uint32_t bytes, uint32_t bit, bool set) {
  uint32_t value = 0;
  // A failed read stops before any write, so zeros are never written over the register's other
  // bits. Every failure is reported as RegisterFailure.
  if (ReadRegister(c, reg, bytes, &value) != TmStatus::Ok) return IntCtrlStatus::RegisterFailure;
  value = set ? value | (1u << bit) : value & ~(1u << bit);
  return WriteRegister(c, reg, bytes, value) == TmStatus::Ok ? TmStatus::Ok : IntCtrlStatus::RegisterFailure;
}

// Writes a status bit alone when it is set (write 1 clears).
tmErrorCode_t ClearIfSet(hwIntCtrl7136* c, uint16_t reg, uint32_t bytes, uint32_t bit) {
  uint32_t value = 0;
  tmErrorCode_t result = ReadRegister(c, reg, bytes, &value);
  if (result != TmStatus::Ok) return result;
  if (!(value & (1u << bit))) return TmStatus::Ok;
  // Only the one bit is written as 1, so other pending bits in the same register stay latched.
  return WriteRegister(c, reg, bytes, 1u << bit);
}

// Decodes a handle's code back to its item. A first-level code needs tag 0x1000, zero in bits
// 8..11 and a bit below 14. A second-level code needs a group bit and a named slot; for example,
// 0x2104 is slot 1 of the group on bit 4.
hwIntCtrl7136Item* ItemOf(const hwIntCtrl7136Source* source) {
  if (!source || !source->controller) return nullptr;
  hwIntCtrl7136* c = source->controller;
  uint32_t code = source->code;
  hwIntCtrl7136Item* item = nullptr;
  if ((code & 0xF000) == kFirstLevelCode && (code & 0xFF) < kIntFirstLevelSources && (code & 0xF00) == 0) {
    item = &c->firstLevel[code & 0xFF];
  } else if ((code & 0xF000) == kSecondLevelCode) {
    int g = GroupOfBit(code & 0xFF);
    uint32_t k = (code >> 8) & 0xF;
    // k comes from four bits, so it stays within the 16 slots of a group row.
    if (g >= 0 && kGroups[g].names[k]) item = &c->secondLevel[g][k];
  }
  // Only a handle the controller handed out names its item.
  return item && &item->source == source ? item : nullptr;
}

// Runs the handlers of a group's pending second-level sources, then clears
// the group's first-level bit.
void RunGroup(hwIntCtrl7136* c, uint32_t g) {
  const Group& group = kGroups[g];
  uint32_t status = 0;
  // If the group status cannot be read, no handler runs, but the group's first-level bit is still
  // cleared below.
  if (ReadRegister(c, group.status, group.bytes, &status) == TmStatus::Ok) {
    for (uint32_t k = 0; k < kIntSecondLevelSources; ++k) {
      const hwIntCtrl7136Item& item = c->secondLevel[g][k];
      // A slot's handler runs only when its name exists, its status bit is set, its state is
      // kIntItemHandled and a handler is stored.
      if (group.names[k] && (status & (1u << k)) && item.state == kIntItemHandled && item.handler)
        item.handler(item.user);
    }
  }
  // Only the group's first-level bit is cleared here; the second-level status bits are left as
  // they are.
  ClearIfSet(c, kIntFirstLevelStatus, 2, group.firstLevelBit);
}

// Enable installs this as the handler of a group's first-level item and passes that item as user,
// so the group is recovered from the item's own code.
void GroupHandler(void* user) {
  auto* item = static_cast<hwIntCtrl7136Item*>(user);
  hwIntCtrl7136* c = item->source.controller;
  int g = GroupOfBit(item->source.code & 0xFF);
  if (g >= 0) RunGroup(c, uint32_t(g));
}

// Disables a source (called with the mutex held, or from Release).
tmErrorCode_t Disable(hwIntCtrl7136* c, const hwIntCtrl7136Source& source) {
  uint32_t code = source.code;
  if ((code & 0xF000) == kSecondLevelCode) {
    uint32_t bit = code & 0xFF, k = (code >> 8) & 0xF;
    uint32_t g = uint32_t(GroupOfBit(bit));
    const Group& group = kGroups[g];
    c->groupMask[g] &= ~(1u << k);
    tmErrorCode_t result = ModifyBit(c, group.enable, group.bytes, k, false);
    if (result != TmStatus::Ok) return result;
    // The group's first-level enable goes off only when its last enabled second-level slot is
    // disabled. While other slots of the group are enabled, it stays on.
    if (c->groupMask[g] == 0) {
      c->firstLevelMask &= ~(1u << bit);
      return ModifyBit(c, kIntFirstLevelEnable, 2, bit, false);
    }
    return TmStatus::Ok;
  }
  // A first-level source clears its own bit in the first-level enable register directly.
  uint32_t bit = code & 0xFF;
  c->firstLevelMask &= ~(1u << bit);
  return ModifyBit(c, kIntFirstLevelEnable, 2, bit, false);
}

// Handler and user are stored, and the state is raised to kIntItemHandled, before any register
// write; here the state only ever moves up.
tmErrorCode_t Enable(hwIntCtrl7136* c, hwIntCtrl7136Item* item, const hwIntCtrl7136HandlerRecord* record) {
  uint32_t code = item->source.code;
  uint32_t bit = code & 0xFF;
  item->handler = record->handler;
  item->user = record->user;
  if (item->state < kIntItemHandled) item->state = kIntItemHandled;
  if ((code & 0xF000) == kSecondLevelCode) {
    uint32_t k = (code >> 8) & 0xF;
    uint32_t g = uint32_t(GroupOfBit(bit));
    const Group& group = kGroups[g];
    hwIntCtrl7136Item& groupItem = c->firstLevel[bit];
    if (groupItem.state < kIntItemHandled) groupItem.state = kIntItemHandled;
    // When the first slot of a group is enabled (groupMask zero), the group enable register is
    // zeroed and its latched status is written back to clear it. Then GroupHandler is installed on
    // the group's first-level item and the group bit is enabled at the first level.
    if (c->groupMask[g] == 0) {
      uint32_t pending = 0;
      if (WriteRegister(c, group.enable, group.bytes, 0) != TmStatus::Ok ||
          ReadRegister(c, group.status, group.bytes, &pending) != TmStatus::Ok ||
          WriteRegister(c, group.status, group.bytes, pending) != TmStatus::Ok)
        return IntCtrlStatus::RegisterFailure;
      groupItem.handler = GroupHandler;
      // The item points to itself, so GroupHandler can read the group bit from item->source.code.
      groupItem.user = &groupItem;
      tmErrorCode_t result = ModifyBit(c, kIntFirstLevelEnable, 2, bit, true);
      if (result != TmStatus::Ok) return result;
    } else if (!(c->groupMask[g] & (1u << k))) {
      // The group runs already: the status this source latched while it was
      // disabled is old news (a change from before its subscriber came), and
      // enabling it would deliver that at once as if it had just happened.
      if (ClearIfSet(c, group.status, group.bytes, k) != TmStatus::Ok) return IntCtrlStatus::RegisterFailure;
    }
    // The slot's enable bit is set first and its mask bit last, so groupMask holds only slots
    // whose enable write succeeded.
    tmErrorCode_t result = ModifyBit(c, group.enable, group.bytes, k, true);
    if (result != TmStatus::Ok) return result;
    c->groupMask[g] |= 1u << k;
  } else {
    tmErrorCode_t result = ModifyBit(c, kIntFirstLevelEnable, 2, bit, true);
    if (result != TmStatus::Ok) return result;
  }
  // For a second-level source, bit is the group's first-level bit, so this records that the group
  // is enabled.
  c->firstLevelMask |= 1u << bit;
  return TmStatus::Ok;
}
}  // namespace

// On a mutex failure the memory is freed and *out stays null. Every item's source handle is filled
// here and Reset leaves it alone, which lets ItemOf recognise a handle by its address.
tmErrorCode_t hwIntCtrl7136_Create(hwIntCtrl7136** out, tmRegAccessCInterface* access) {
  if (!out) return TmStatus::NullTable;
  *out = nullptr;
  if (!access) return TmStatus::BadArgument;
  hwIntCtrl7136* c = nullptr;
  if (tmosalMemGet(reinterpret_cast<void**>(&c), sizeof *c) != TmStatus::Ok) return TmStatus::NoMemory;
  if (tmosalMutexCreate(&c->mutex) != TmStatus::Ok) {
    PoolFree(c);
    return IntCtrlStatus::RegisterFailure;
  }
  c->access = access;
  for (uint32_t b = 0; b < kIntFirstLevelSources; ++b) c->firstLevel[b].source = {c, b | kFirstLevelCode};
  for (uint32_t g = 0; g < kIntGroups; ++g)
    for (uint32_t k = 0; k < kIntSecondLevelSources; ++k)
      c->secondLevel[g][k].source = {c, kGroups[g].firstLevelBit | (k << 8) | kSecondLevelCode};
  *out = c;
  return TmStatus::Ok;
}

// Only software state changes here. The chip's registers keep their values until the next
// Configure, which rewrites the first-level registers because hardwareInitialised is now zero.
tmErrorCode_t hwIntCtrl7136_Reset(hwIntCtrl7136* controller) {
  if (!controller) return TmStatus::NullTable;
  for (hwIntCtrl7136Item& item : controller->firstLevel) {
    item.state = kIntItemFree;
    item.handler = nullptr;
    item.user = nullptr;
  }
  for (auto& group : controller->secondLevel) {
    for (hwIntCtrl7136Item& item : group) {
      item.state = kIntItemFree;
      item.handler = nullptr;
      item.user = nullptr;
    }
  }
  for (uint32_t& mask : controller->groupMask) mask = 0;
  controller->firstLevelMask = 0;
  controller->hardwareInitialised = 0;
  return TmStatus::Ok;
}

// Source handles point into this block, so none of them may be used after Destroy.
tmErrorCode_t hwIntCtrl7136_Destroy(hwIntCtrl7136* controller) {
  if (!controller) return TmStatus::NullTable;
  tmosalMutexDestroy(controller->mutex);
  PoolFree(controller);
  return TmStatus::Ok;
}

// First-level names are searched before group names, and the first match wins. The name
// 3_2ND_NOT_SUPPORTED therefore always resolves to slot 3 of the group on bit 4, not the one on
// bit 5.
tmErrorCode_t hwIntCtrl7136_FindSource(const char* name, hwIntCtrl7136* controller,
                                       hwIntCtrl7136Source** out) {
  if (!name || !controller || !out) return IntCtrlStatus::BadArgument;
  hwIntCtrl7136Item* found = nullptr;
  for (uint32_t b = 0; b < kIntFirstLevelSources && !found; ++b)
    if (std::strcmp(name, kFirstLevelNames[b]) == 0) found = &controller->firstLevel[b];
  for (uint32_t g = 0; g < kIntGroups && !found; ++g)
    for (uint32_t k = 0; k < kIntSecondLevelSources && !found; ++k)
      if (kGroups[g].names[k] && std::strcmp(name, kGroups[g].names[k]) == 0)
        found = &controller->secondLevel[g][k];
  if (!found) return IntCtrlStatus::UnknownSource;
  // An item that is claimed or handled is refused, so each source has at most one holder. Claiming
  // writes no register.
  if (found->state != kIntItemFree) return IntCtrlStatus::AlreadyClaimed;
  found->state = kIntItemClaimed;
  *out = &found->source;
  return TmStatus::Ok;
}

tmErrorCode_t hwIntCtrl7136_Configure(hwIntCtrl7136Source* source, const hwIntCtrl7136HandlerRecord* record) {
  if (!record || !record->handler) return IntCtrlStatus::BadArgument;
  hwIntCtrl7136Item* item = ItemOf(source);
  // A handle that does not decode to its own item, or whose item is free, is reported as
  // AlreadyClaimed.
  if (!item || item->state == kIntItemFree) return IntCtrlStatus::AlreadyClaimed;
  hwIntCtrl7136* c = source->controller;
  if (tmosalMutexEnter(c->mutex) != TmStatus::Ok) return IntCtrlStatus::RegisterFailure;
  tmErrorCode_t result = TmStatus::Ok;
  // On the first Configure of a controller, and again after Reset, all first-level enables are
  // switched off and the latched first-level status is written back to clear it. This happens
  // before anything is enabled.
  if (!c->hardwareInitialised) {
    uint32_t pending = 0;
    if (WriteRegister(c, kIntFirstLevelEnable, 2, 0) != TmStatus::Ok ||
        ReadRegister(c, kIntFirstLevelStatus, 2, &pending) != TmStatus::Ok ||
        WriteRegister(c, kIntFirstLevelStatus, 2, pending) != TmStatus::Ok)
      result = IntCtrlStatus::RegisterFailure;
    else
      c->hardwareInitialised = 1;
  }
  if (result == TmStatus::Ok) result = record->enable ? Enable(c, item, record) : Disable(c, item->source);
  // A failed unlock is reported only when the work itself succeeded, so the first error is the one
  // returned.
  if (tmosalMutexExit(c->mutex) != TmStatus::Ok && result == TmStatus::Ok)
    result = IntCtrlStatus::RegisterFailure;
  return result;
}

// Takes no mutex. Only an item in the handled state is disabled in hardware, and if that fails the
// item stays claimed with its handler.
tmErrorCode_t hwIntCtrl7136_Release(hwIntCtrl7136Source* source) {
  if (!source) return TmStatus::NullTable;
  hwIntCtrl7136Item* item = ItemOf(source);
  if (!item || item->state == kIntItemFree) return IntCtrlStatus::NotClaimed;
  if (item->state == kIntItemHandled) {
    tmErrorCode_t result = Disable(source->controller, item->source);
    if (result != TmStatus::Ok) return IntCtrlStatus::RegisterFailure;
  }
  item->state = kIntItemFree;
  item->handler = nullptr;
  item->user = nullptr;
  return TmStatus::Ok;
}

// A second-level source clears its bit in its group's status register, not in the first-level one.
// The result of ClearIfSet is dropped.
tmErrorCode_t hwIntCtrl7136_Acknowledge(hwIntCtrl7136Source* source) {
  hwIntCtrl7136Item* item = ItemOf(source);
  if (!item) return TmStatus::NullPointer;
  hwIntCtrl7136* c = source->controller;
  uint32_t code = source->code, bit = code & 0xFF;
  if ((code & 0xF000) == kSecondLevelCode) {
    const Group& group = kGroups[GroupOfBit(bit)];
    ClearIfSet(c, group.status, group.bytes, (code >> 8) & 0xF);
  } else {
    ClearIfSet(c, kIntFirstLevelStatus, 2, bit);
  }
  return TmStatus::Ok;
}

// Handlers run in bit order against a single status snapshot, so bits set while they run wait for
// the next call. Group bits are cleared by RunGroup; other first-level bits stay set until
// Acknowledge clears them.
bool hwIntCtrl7136_Dispatch(hwIntCtrl7136* controller) {
  if (!controller) return false;
  uint32_t status = 0;
  if (ReadRegister(controller, kIntFirstLevelStatus, 2, &status) != TmStatus::Ok) return false;
  for (uint32_t b = 0; b < kIntFirstLevelSources; ++b) {
    const hwIntCtrl7136Item& item = controller->firstLevel[b];
    if ((status & (1u << b)) && item.state == kIntItemHandled && item.handler) item.handler(item.user);
  }
  return true;
}
