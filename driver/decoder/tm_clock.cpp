/*
 * Keeps fifteen clock instances in a fixed table, each with a 38-byte register image of seven
 * blocks and a shadow of the control bytes 0x518-0x51B. An instance goes from Free or Closed to
 * Initialised by Init, Opened by OpenM, Loaded when GetInstanceSetup copies the variant's image,
 * and SetUp when InstanceSetup writes the blocks and then the control bytes; Close is accepted
 * from Opened, Loaded or SetUp. Commands need SetUp and build control bytes from the shadow, which
 * WriteControl updates only after a successful write; power-mode and Close writes go around it.
 */
#include "driver/decoder/tm_clock.h"

#include <cstring>

namespace {
constexpr uint32_t kInstances = 15;
constexpr uint32_t kVersionA = 1;

// One register block: its first register, where its bytes start in the image, and how many there
// are.
struct Block {
  uint16_t reg;
  // The offsets of the seven blocks run back to back: 6+6+6+6+4+6+4 = 38 bytes, the whole image.
  uint32_t offset;  // in the image
  uint32_t length;
};
// Image order.
constexpr Block kBlock400{0x400, 0, 6}, kBlock585{0x585, 6, 6}, kBlock080{0x080, 12, 6},
    kBlock7A8{0x7A8, 18, 6}, kBlock7AE{0x7AE, 24, 4}, kBlock7B4{0x7B4, 28, 6}, kBlock7BA{0x7BA, 34, 4};
// Order in which the image goes to the chip.
constexpr Block kLoadOrder[] = {kBlock080, kBlock400, kBlock585, kBlock7A8, kBlock7AE, kBlock7B4, kBlock7BA};

// Four images, one for each variant and chip version; tmCstClock_Image picks among them.
constexpr uint8_t kImage32110[kClockImageBytes] = {0x80, 0x07, 0x3F, 0x38, 0x08, 0x01, 0x04, 0x00, 0x1A, 0x38,
                                                   0x08, 0xC1, 0x00, 0x01, 0x3F, 0x38, 0x08, 0x01, 0x07, 0x81,
                                                   0x79, 0x09, 0x1F, 0x01, 0x20, 0xD7, 0x1A, 0x00, 0x81, 0x87,
                                                   0x35, 0x31, 0x03, 0x01, 0x38, 0xAB, 0x1A, 0x00};
constexpr uint8_t kImage6000[kClockImageBytes] = {0x80, 0x03, 0x3F, 0x38, 0x08, 0x01, 0x04, 0x00, 0x2B, 0x38,
                                                  0x08, 0xC1, 0x00, 0x01, 0x3F, 0x38, 0x08, 0x01, 0x07, 0x81,
                                                  0x79, 0x09, 0x1F, 0x01, 0x23, 0x11, 0x88, 0x00, 0x81, 0x07,
                                                  0x35, 0x31, 0x03, 0x01, 0x22, 0xD8, 0x28, 0x01};
constexpr uint8_t kImage32110A[kClockImageBytes] = {
    0x80, 0x03, 0x3F, 0x31, 0x03, 0x05, 0x03, 0x01, 0x1A, 0x31, 0x03, 0xC5, 0x80,
    0x03, 0x3F, 0x31, 0x03, 0x01, 0x81, 0x81, 0x39, 0x31, 0x03, 0x01, 0x20, 0xD7,
    0x1A, 0x00, 0x81, 0x87, 0x35, 0x31, 0x03, 0x01, 0x38, 0xAB, 0x1A, 0x00};
constexpr uint8_t kImage6000A[kClockImageBytes] = {0x80, 0x03, 0x3F, 0x31, 0x03, 0x01, 0x04, 0x01, 0x2B, 0x31,
                                                   0x03, 0xC1, 0x00, 0x01, 0x3F, 0x31, 0x03, 0x01, 0x07, 0x81,
                                                   0x4F, 0x09, 0x1F, 0x01, 0x23, 0x11, 0x88, 0x00, 0x81, 0x07,
                                                   0x35, 0x31, 0x03, 0x01, 0x22, 0xD8, 0x28, 0x01};

// Control bytes: 0x518 and 0x519 after set-up, the standby pattern, and the
// bits of 0x51B that survive the off state and command 3.
constexpr uint8_t kControlAfterSetup[2] = {0xFF, 0x0F};
// Written to 0x51B at set-up and by command 2.
constexpr uint8_t kControlAllOn = 0xFF;
// Written to 0x518-0x51A by power mode 1; 0x51B then takes kStandbyMainFlagged when the flag is
// set, else kStandbyMain.
constexpr uint8_t kStandby[3] = {0x03, 0x0C, 0x80};
constexpr uint8_t kStandbyMainFlagged = 0xC0, kStandbyMain = 0x30;
// Masks on the shadowed 0x51B: power mode 3 keeps bits 7 and 0, command 3 keeps bits 7, 1 and 0.
constexpr uint8_t kOffKeeps = 0x81, kCommand3Keeps = 0x83;

// Zero-initialised, so every instance starts in state Free (0); handles point straight into this
// table.
tmCstClockInstance g_instances[kInstances];

// A handle passes only if it is the table's own record for the instance number it carries; the
// number is checked first, so a copied record gives BadHandle and one with an out-of-range number
// BadInstance. The state is not checked here.
tmErrorCode_t CheckHandle(tmCstClockHandle handle) {
  if (!handle) return ClockStatus::BadHandle;
  if (handle->instance >= kInstances) return ClockStatus::BadInstance;
  if (handle != &g_instances[handle->instance]) return ClockStatus::BadHandle;
  return TmStatus::Ok;
}

tmErrorCode_t WriteRegs(tmCstClockInstance* c, uint32_t reg, const uint8_t* bytes, uint32_t n) {
  // The sub-address is the register number in two bytes, low byte first: 0x518 goes out as 0x18,
  // 0x05.
  uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)};
  return c->access->SetReg(c->access, sub, 2, bytes, n);
}

// Writes control bytes 0x518 + first .. first + n - 1 and records them.
tmErrorCode_t WriteControl(tmCstClockInstance* c, uint32_t first, const uint8_t* bytes, uint32_t n) {
  // first is 0..3 and first + n stays within the four control bytes; the callers use (0,2), (2,2)
  // and (3,1).
  tmErrorCode_t result = WriteRegs(c, kClockControl + first, bytes, n);
  // The shadow changes only on success, so a failed write leaves the bytes that later commands
  // build on.
  if (result == TmStatus::Ok) std::memcpy(c->shadow + first, bytes, n);
  return result;
}

// Writes the seven blocks in kLoadOrder from the instance's image and stops at the first failure,
// with the blocks before it already written.
tmErrorCode_t WriteImage(tmCstClockInstance* c) {
  for (const Block& block : kLoadOrder) {
    tmErrorCode_t result = WriteRegs(c, block.reg, c->setup.image + block.offset, block.length);
    if (result != TmStatus::Ok) return result;
  }
  return TmStatus::Ok;
}

// Kinds 1-3 load one block, 4 and 5 a pair whose bytes follow each other in the input: kind 4
// takes 6 bytes for 0x7A8 and then 4 for 0x7AE, 10 in all. Each block is copied into the image
// only after its own write succeeds, so a failed second write leaves the first block written and
// kept.
tmErrorCode_t LoadBlock(tmCstClockInstance* c, uint32_t kind, const uint8_t* bytes) {
  struct Load {
    Block first, second;
    bool two;
  };
  static constexpr Load kLoads[5] = {{kBlock400, {}, false},
                                     {kBlock585, {}, false},
                                     {kBlock080, {}, false},
                                     {kBlock7A8, kBlock7AE, true},
                                     {kBlock7B4, kBlock7BA, true}};
  // The kind is checked before it indexes the table as kind - 1, so 0 and 6 give Unsupported.
  if (kind < 1 || kind > 5) return ClockStatus::Unsupported;
  const Load& load = kLoads[kind - 1];
  tmErrorCode_t result = WriteRegs(c, load.first.reg, bytes, load.first.length);
  if (result != TmStatus::Ok) return result;
  std::memcpy(c->setup.image + load.first.offset, bytes, load.first.length);
  if (!load.two) return TmStatus::Ok;
  result = WriteRegs(c, load.second.reg, bytes + load.first.length, load.second.length);
  if (result != TmStatus::Ok) return result;
  std::memcpy(c->setup.image + load.second.offset, bytes + load.first.length, load.second.length);
  return TmStatus::Ok;
}
}  // namespace

// versionA picks the variant's A table; any other variant number gives null, which Init uses to
// refuse it.
const uint8_t* tmCstClock_Image(uint32_t variant, bool versionA) {
  if (variant == kClockVariant32110) return versionA ? kImage32110A : kImage32110;
  if (variant == kClockVariant6000) return versionA ? kImage6000A : kImage6000;
  return nullptr;
}

// Returns an entry in any state, Free included.
const tmCstClockInstance* tmCstClock_Instance(uint32_t instance) {
  return instance < kInstances ? &g_instances[instance] : nullptr;
}

tmErrorCode_t tmCstClock_Init(uint32_t instance, tmRegAccessCInterface* access, uint32_t variant,
                              uint32_t chipVersion) {
  if (instance >= kInstances) return ClockStatus::BadInstance;
  if (!access || !tmCstClock_Image(variant, false)) return ClockStatus::NullPointer;
  tmCstClockInstance& c = g_instances[instance];
  // Only a Free or Closed instance can be initialised; a live one is refused before anything in it
  // changes.
  if (c.state == tmCstClockOpened || c.state == tmCstClockInitialised || c.state == tmCstClockLoaded ||
      c.state == tmCstClockSetUp)
    return ClockStatus::WrongState;
  // A chip version of 0 is refused, but only after the state check.
  if (chipVersion == 0) return ClockStatus::MissingArgument;
  // Clears the whole record, image and shadow included, so nothing from an earlier use survives.
  c = {};
  c.access = access;
  c.variant = variant;
  c.instance = instance;
  c.chipVersion = chipVersion;
  c.powerMode = 0;
  c.state = tmCstClockInitialised;
  return TmStatus::Ok;
}

tmErrorCode_t tmCstClock_OpenM(tmCstClockHandle* out, uint32_t instance) {
  if (!out) return ClockStatus::NullPointer;
  if (instance >= kInstances) return ClockStatus::BadInstance;
  tmCstClockInstance& c = g_instances[instance];
  // Only an Initialised instance opens, so a second OpenM fails until Close and Init run again.
  if (c.state != tmCstClockInitialised) return ClockStatus::WrongState;
  c.state = tmCstClockOpened;
  c.powerMode = 0;
  // The shadow starts at the set-up values for 0x518-0x519 with 0x51A-0x51B zero; nothing is
  // written to the chip here.
  const uint8_t opened[4] = {0xFF, 0x0F, 0, 0};
  std::memcpy(c.shadow, opened, 4);
  *out = &c;
  return TmStatus::Ok;
}

tmErrorCode_t tmCstClock_GetInstanceSetup(tmCstClockHandle handle, tmCstClockSetup** out) {
  tmErrorCode_t result = CheckHandle(handle);
  if (result != TmStatus::Ok) return result;
  if (!out) return ClockStatus::NullPointer;
  if (handle->state != tmCstClockOpened) return ClockStatus::WrongState;
  // A chip version of 1 selects the A image, every other version the plain one.
  std::memcpy(handle->setup.image, tmCstClock_Image(handle->variant, handle->chipVersion == kVersionA),
              kClockImageBytes);
  handle->state = tmCstClockLoaded;
  *out = &handle->setup;
  return TmStatus::Ok;
}

tmErrorCode_t tmCstClock_InstanceSetup(tmCstClockHandle handle, tmCstClockSetup* setup) {
  tmErrorCode_t result = CheckHandle(handle);
  if (result != TmStatus::Ok) return result;
  if (!setup) return ClockStatus::NullPointer;
  // Only the record handed out by GetInstanceSetup is accepted; its image bytes are what gets
  // written.
  if (setup != &handle->setup) return ClockStatus::NotOwnSetup;
  if (handle->state != tmCstClockLoaded) return ClockStatus::WrongState;
  // Blocks first, then 0x51B all on; a failure in either leaves the state Loaded, so the call can
  // be made again.
  result = WriteImage(handle);
  if (result == TmStatus::Ok) result = WriteControl(handle, 3, &kControlAllOn, 1);
  if (result != TmStatus::Ok) return result;
  // The state becomes SetUp before 0x518-0x519 are written, so that last write's result is
  // returned with the instance already set up.
  handle->state = tmCstClockSetUp;
  return WriteControl(handle, 0, kControlAfterSetup, 2);
}

tmErrorCode_t tmCstClock_Close(tmCstClockHandle handle) {
  tmErrorCode_t result = CheckHandle(handle);
  if (result != TmStatus::Ok) return result;
  if (handle->state != tmCstClockOpened && handle->state != tmCstClockSetUp &&
      handle->state != tmCstClockLoaded)
    return ClockStatus::WrongState;
  // All four control bytes go to zero in one write that bypasses WriteControl, so the shadow is
  // cleared here by hand for 0x51A-0x51B only, while 0x518-0x519 keep their values.
  const uint8_t off[4] = {};
  result = WriteRegs(handle, kClockControl, off, 4);
  // On failure the state and power mode stay as they were.
  if (result != TmStatus::Ok) return result;
  handle->powerMode = 3;
  handle->state = tmCstClockClosed;
  handle->shadow[2] = handle->shadow[3] = 0;
  return TmStatus::Ok;
}

tmErrorCode_t tmCstClock_SetPowerMode(tmCstClockHandle handle, uint32_t value, uint32_t mode, uint32_t flag) {
  (void)value;
  tmErrorCode_t result = CheckHandle(handle);
  if (result != TmStatus::Ok) return result;
  uint8_t bytes[4];
  // Mode 0 rewrites the shadowed bytes, 1 the standby pattern, 3 zeros plus the kept bits of
  // 0x51B, and 2 only records the mode. None of these writes updates the shadow, so after set-up
  // mode 3 writes 00 00 00 81 and a later mode 0 still writes FF 0F 00 FF. The state is not
  // checked.
  switch (mode) {
    case 0:
      std::memcpy(bytes, handle->shadow, 4);
      break;
    case 1:
      std::memcpy(bytes, kStandby, 3);
      bytes[3] = flag ? kStandbyMainFlagged : kStandbyMain;
      break;
    case 2:
      handle->powerMode = mode;
      return TmStatus::Ok;
    case 3:
      bytes[0] = bytes[1] = bytes[2] = 0;
      bytes[3] = handle->shadow[3] & kOffKeeps;
      break;
    default:
      return ClockStatus::Unsupported;
  }
  result = WriteRegs(handle, kClockControl, bytes, 4);
  // The mode is recorded only after the write succeeds.
  if (result == TmStatus::Ok) handle->powerMode = mode;
  return result;
}

tmErrorCode_t tmCstClock_Command(tmCstClockHandle handle, uint32_t command,
                                 const tmCstClockCommandData* data) {
  tmErrorCode_t result = CheckHandle(handle);
  if (result != TmStatus::Ok) return result;
  // Every command, even the ones that write nothing, needs the SetUp state.
  if (handle->state != tmCstClockSetUp) return ClockStatus::WrongState;
  uint8_t byte;
  uint8_t pair[2];
  switch (command) {
    case tmCstClockReload:
      // Rewrites the current image blocks; the control bytes are left alone.
      return WriteImage(handle);
    case tmCstClockAllOn:
      byte = kControlAllOn;
      return WriteControl(handle, 3, &byte, 1);
    case tmCstClockKeepMain:
      // With 0x51B shadowed as 0xFF this writes 0x83.
      byte = handle->shadow[3] & kCommand3Keeps;
      return WriteControl(handle, 3, &byte, 1);
    case tmCstClockNothing:
      return TmStatus::Ok;
    case tmCstClockEnable:
      if (!data) return ClockStatus::MissingArgument;
      // Kinds 1 and 2 set 0x51A to FF and OR the kind into 0x51B; kind 3 ORs 0x08 into 0x51A and
      // 0x01 into 0x51B. With 0x51B shadowed as 0x80, kind 2 writes FF 82.
      switch (data->kind) {
        case 1:
        case 2:
          pair[0] = 0xFF;
          pair[1] = uint8_t(handle->shadow[3] | data->kind);
          break;
        case 3:
          pair[0] = uint8_t(handle->shadow[2] | 0x08);
          pair[1] = uint8_t(handle->shadow[3] | 0x01);
          break;
        default:
          return ClockStatus::Unsupported;
      }
      return WriteControl(handle, 2, pair, 2);
    case tmCstClockDisable:
      if (!data) return ClockStatus::MissingArgument;
      // Kinds 1 and 2 clear 0x51A, kind 3 rewrites it unchanged; 0x51B is rewritten unchanged in
      // every case.
      switch (data->kind) {
        case 1:
        case 2:
          pair[0] = 0;
          break;
        case 3:
          pair[0] = handle->shadow[2];
          break;
        default:
          return ClockStatus::Unsupported;
      }
      pair[1] = handle->shadow[3];
      return WriteControl(handle, 2, pair, 2);
    case tmCstClockSetBit7:
      byte = handle->shadow[3] | 0x80;
      return WriteControl(handle, 3, &byte, 1);
    case tmCstClockClearBit7:
      byte = handle->shadow[3] & 0x7F;
      return WriteControl(handle, 3, &byte, 1);
    case tmCstClockLoadBlock:
      // The kind alone sets how many bytes are read: 6 for kinds 1-3, 10 for kinds 4 and 5.
      if (!data || !data->bytes) return ClockStatus::MissingArgument;
      return LoadBlock(handle, data->kind, data->bytes);
    default:
      return ClockStatus::Unsupported;
  }
}
