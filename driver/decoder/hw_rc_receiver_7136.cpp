/*
 * Keeps one slot per decoder instance in a static table and drives the chip's IR receiver through
 * the register access bound at Open. Setup turns the protocol and the stored reference clock into
 * an 8-byte sampling block and writes it. Enable arms or disarms the receiver, and Read copies the
 * receive buffer out. Every call after Open finds its slot through Get, and an instance that was
 * never opened gets RxNoInstance. Enable needs a successful Setup first, because it refuses a slot
 * whose protocol is 0; Read does not check the protocol.
 */
#include "driver/decoder/hw_rc_receiver_7136.h"

#include <cstring>

#include "driver/decoder/tm_device.h"
#include "driver/os/debug_print.h"

namespace S = tmhwRcStatus;

namespace {
const DebugModuleCell kModule{"hwRCReceiver7136"};
constexpr uint32_t kTrace = 0x8000;

constexpr uint16_t kSetup = 0x0540;
// Byte order of the block: clock select, divider low, divider high, mode, three timings, time-out.
constexpr uint32_t kSetupBytes = 8;
constexpr uint16_t kBuffer = 0x0548;
constexpr uint16_t kControl = 0x0557;
constexpr uint8_t kArmed = 0x01;

// Per-instance state; setup holds the last block the chip accepted and buffer the last frame read.
struct Slot {
  uint32_t instance;
  uint32_t inUse;
  uint8_t setup[kSetupBytes];
  uint8_t buffer[kRcReceiveBufferBytes];
  uint16_t protocol;
  uint32_t referenceHz;
  uint8_t clockSelect;
  tmRegAccessCInterface* access;
  uint32_t savedEnable;
};
Slot g_slots[kDecoderInstances];

// Null both for an instance out of range and for one not open or already closed.
Slot* Get(uint32_t instance) {
  return instance < kDecoderInstances && g_slots[instance].inUse ? &g_slots[instance] : nullptr;
}

// The register address goes out as a two-byte sub-address, low byte first, e.g. 0x0540 as 0x40,
// 0x05.
tmErrorCode_t WriteRegs(Slot* s, uint16_t reg, const uint8_t* data, uint32_t n) {
  uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)};
  return s->access->SetReg(s->access, sub, 2, data, n);
}

tmErrorCode_t ReadRegs(Slot* s, uint16_t reg, uint8_t* data, uint32_t n) {
  uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)};
  return s->access->GetReg(s->access, sub, 2, data, n);
}
}  // namespace

tmErrorCode_t tmhwRCReceiver7136_Open(uint32_t instance, tmRegAccessCInterface* access, uint32_t referenceHz,
                                      uint8_t clockSelect) {
  if (instance >= kDecoderInstances) return S::RxNoInstance;
  if (!access) return S::RxBadArgument;
  Slot* s = &g_slots[instance];
  // Reopening wipes the earlier state, so the protocol is 0 again and Setup must be repeated
  // before Enable.
  std::memset(s, 0, sizeof *s);
  s->instance = instance;
  s->inUse = 1;
  s->referenceHz = referenceHz;
  s->clockSelect = clockSelect;
  s->access = access;
  return TmStatus::Ok;
}

tmErrorCode_t tmhwRCReceiver7136_Close(uint32_t instance) {
  if (instance >= kDecoderInstances) return S::RxNoInstance;
  // No in-use check: closing a slot that was never opened still succeeds.
  std::memset(&g_slots[instance], 0, sizeof g_slots[instance]);
  return TmStatus::Ok;
}

tmErrorCode_t tmhwRCReceiver7136_Setup(uint32_t instance, uint16_t protocol) {
  Slot* s = Get(instance);
  if (!s) return S::RxNoInstance;
  tmhwRcSampling sampling{};
  // A protocol with no sampling values leaves the slot without a protocol, so Enable fails until a
  // good Setup.
  if (!tmhwRcSamplingFor(protocol, s->referenceHz, &sampling)) {
    s->protocol = 0;
    DebugPrint(&kModule, kTrace, "tmhwRCReceiver7136_Setup(): protocol type 0x%x not supported.\n", protocol);
    return S::RxBadArgument;
  }
  if (protocol == kRcProtocolNec)
    DebugPrint(&kModule, kTrace, "tmhwRCReceiver7136_Setup(): protocol type NEC : 0x%x\n", protocol);
  // The divider is split low byte first, e.g. 444 becomes 0xBC, 0x01.
  const uint8_t block[kSetupBytes] = {
      s->clockSelect,     uint8_t(sampling.divider), uint8_t(sampling.divider >> 8),
      sampling.mode,      sampling.timing[0],        sampling.timing[1],
      sampling.timing[2], sampling.timeout};
  if (WriteRegs(s, kSetup, block, kSetupBytes) != TmStatus::Ok) {
    s->protocol = 0;
    return S::RxAccessFailed;
  }
  // The copy and the protocol change only after the chip took the block; a failed write leaves
  // protocol 0.
  std::memcpy(s->setup, block, kSetupBytes);
  s->protocol = protocol;
  return TmStatus::Ok;
}

tmErrorCode_t tmhwRCReceiver7136_Enable(uint32_t instance, uint32_t on) {
  Slot* s = Get(instance);
  if (!s) return S::RxNoInstance;
  if (s->protocol == 0) return S::RxNoProtocol;
  uint8_t value = on ? kArmed : 0;
  return WriteRegs(s, kControl, &value, 1) == TmStatus::Ok ? TmStatus::Ok : S::RxAccessFailed;
}

tmErrorCode_t tmhwRCReceiver7136_Read(uint32_t instance, uint8_t* buffer) {
  Slot* s = Get(instance);
  if (!s) return S::RxNoInstance;
  if (!buffer) return S::RxBadArgument;
  // Read into the slot first; the caller's buffer is untouched when the read fails.
  if (ReadRegs(s, kBuffer, s->buffer, kRcReceiveBufferBytes) != TmStatus::Ok) return S::RxReadFailed;
  std::memcpy(buffer, s->buffer, kRcReceiveBufferBytes);
  return TmStatus::Ok;
}

tmErrorCode_t tmhwRCReceiver7136_GetEnable(uint32_t instance, uint32_t* on) {
  Slot* s = Get(instance);
  if (!s) return S::RxNoInstance;
  if (!on) return S::RxBadArgument;
  uint8_t control = 0;
  if (ReadRegs(s, kControl, &control, 1) != TmStatus::Ok) return S::RxReadFailed;
  *on = control & kArmed;
  // The armed state just read is also kept in the slot.
  s->savedEnable = *on;
  return TmStatus::Ok;
}

// 0 for an instance that is not open as well as for one without a programmed protocol.
uint16_t tmhwRCReceiver7136_Protocol(uint32_t instance) {
  Slot* s = Get(instance);
  return s ? s->protocol : 0;
}
