/*
 * Keeps a table of transport-stream input slots and drives each one's port through that slot's
 * register access. Open claims the first free slot, copies the eight setup bytes and writes them
 * to two four-byte register runs. SetMode, Enable and Restore find the slot by instance number and
 * change single bits by reading the register, changing the bit and writing it back. Mode and
 * enable are stored in the slot only after the register write succeeds, so Restore can replay the
 * setup, the mode (when set) and the enable flag.
 */
#include "driver/decoder/hw_transp_stream_in_7136.h"

#include <cstring>

#include "driver/decoder/tm_device.h"

namespace {
// Slots are claimed in array order rather than indexed by instance. The same instance number can
// occupy several slots, and lookups stop at the first match.
hwTranspStreamIn7136_Slot g_slots[kDecoderInstances];

constexpr uint16_t kSetupLow = 0x0570, kSetupHigh = 0x0578;  // four bytes each
constexpr uint16_t kModeRegister = 0x0018;
constexpr uint8_t kModeParallel = 0x01;  // set for mode 2
constexpr uint16_t kEnableRegister = 0x051B;
constexpr uint8_t kEnableBit = 0x02;

tmErrorCode_t Transfer(hwTranspStreamIn7136_Slot* s, uint16_t reg, uint8_t* data, uint32_t count,
                       bool write) {
  // The register address is sent as a two-byte subaddress, low byte first: 0x051B goes out as
  // 0x1B, 0x05.
  uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)};
  return write ? s->access->SetReg(s->access, sub, 2, data, count)
               : s->access->GetReg(s->access, sub, 2, data, count);
}

tmErrorCode_t WriteSetup(hwTranspStreamIn7136_Slot* s) {
  // The low half is written first, and a failure there skips the high half. Either failure returns
  // RegisterFailed, not the access's own code.
  if (Transfer(s, kSetupLow, s->setup, 4, true) != TmStatus::Ok ||
      Transfer(s, kSetupHigh, s->setup + 4, 4, true) != TmStatus::Ok)
    return TranspStreamStatus::RegisterFailed;
  return TmStatus::Ok;
}

// Read, change one bit, write back; the register access's code on failure.
tmErrorCode_t SetBit(hwTranspStreamIn7136_Slot* s, uint16_t reg, uint8_t bit, bool on) {
  uint8_t value = 0;
  tmErrorCode_t result = Transfer(s, reg, &value, 1, false);
  if (result != TmStatus::Ok) return result;
  value = on ? uint8_t(value | bit) : uint8_t(value & ~bit);
  return Transfer(s, reg, &value, 1, true);
}

tmErrorCode_t ApplyMode(hwTranspStreamIn7136_Slot* s, uint32_t mode) {
  tmErrorCode_t result = SetBit(s, kModeRegister, kModeParallel, mode == 2);
  // Storing the mode only after a successful write means Restore replays what the chip last
  // accepted.
  if (result == TmStatus::Ok) s->mode = mode;
  return result;
}

tmErrorCode_t ApplyEnable(hwTranspStreamIn7136_Slot* s, uint32_t enable) {
  tmErrorCode_t result = SetBit(s, kEnableRegister, kEnableBit, enable != 0);
  if (result == TmStatus::Ok) s->enable = enable;
  return result;
}
}  // namespace

tmErrorCode_t hwTranspStreamIn7136_Open(uint32_t instance, tmRegAccessCInterface* access,
                                        const uint8_t* setup) {
  if (instance >= kDecoderInstances) return TranspStreamStatus::NoInstance;
  if (!access || !setup) return TranspStreamStatus::BadArgument;
  for (hwTranspStreamIn7136_Slot& s : g_slots) {
    if (s.inUse) continue;
    // Clearing the slot resets mode to 0, so Restore after a fresh open leaves the mode bit alone.
    s = {};
    s.instance = instance;
    s.inUse = 1;
    std::memcpy(s.setup, setup, sizeof s.setup);
    s.access = access;
    tmErrorCode_t result = WriteSetup(&s);
    if (result != TmStatus::Ok) s.inUse = 0;  // a failed open keeps no slot
    return result;
  }
  return TranspStreamStatus::NoFreeSlot;
}

hwTranspStreamIn7136_Slot* hwTranspStreamIn7136_FindInstance(uint32_t instance) {
  for (hwTranspStreamIn7136_Slot& s : g_slots)
    if (s.inUse && s.instance == instance) return &s;
  return nullptr;
}

tmErrorCode_t hwTranspStreamIn7136_SetMode(uint32_t instance, uint32_t mode) {
  hwTranspStreamIn7136_Slot* s = hwTranspStreamIn7136_FindInstance(instance);
  if (!s) return TranspStreamStatus::NoInstance;
  // An unknown instance is reported before a bad mode.
  if (mode != 1 && mode != 2) return TranspStreamStatus::BadArgument;
  return ApplyMode(s, mode);
}

tmErrorCode_t hwTranspStreamIn7136_Enable(uint32_t instance, uint32_t enable) {
  hwTranspStreamIn7136_Slot* s = hwTranspStreamIn7136_FindInstance(instance);
  if (!s) return TranspStreamStatus::NoInstance;
  return ApplyEnable(s, enable);
}

tmErrorCode_t hwTranspStreamIn7136_Restore(uint32_t instance) {
  hwTranspStreamIn7136_Slot* s = hwTranspStreamIn7136_FindInstance(instance);
  if (!s) return TranspStreamStatus::NoInstance;
  tmErrorCode_t result = WriteSetup(s);
  // A mode of 0 means SetMode never succeeded, so that bit is skipped. Enable is always replayed,
  // and a stored 0 clears the bit.
  if (result == TmStatus::Ok && s->mode != 0) result = ApplyMode(s, s->mode);
  if (result == TmStatus::Ok) result = ApplyEnable(s, s->enable);
  return result;
}
