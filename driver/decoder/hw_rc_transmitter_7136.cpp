/*
 * Keeps one transmitter slot per decoder instance in a static table, bound to the chip's register
 * access, reference clock and clock select at Open. Program turns a protocol into a 7-byte setup
 * block and writes it; Setup calls it directly. Transmit calls it only when the code's protocol
 * differs from the one last programmed. Transmit builds the frame into the slot with setupRC5 or
 * setupRC6 and writes the sample count and data in one block. It then writes the start register,
 * so the chip never starts on a half-written frame.
 */
#include "driver/decoder/hw_rc_transmitter_7136.h"

#include <cstring>

#include "driver/decoder/tm_device.h"
#include "driver/os/debug_print.h"

namespace S = tmhwRcStatus;

namespace {
constexpr uint16_t kSetup = 0x0558;
constexpr uint32_t kSetupBytes = 7;
// Last byte of every setup block, the same for each protocol.
constexpr uint8_t kCarrier = 100;
constexpr uint16_t kFrame = 0x055F;  // sample count, then the data bytes
constexpr uint16_t kStart = 0x056F;
constexpr uint8_t kStartValue = 1;

// frame holds the last frame built; protocol is the one whose setup block the chip holds (0 none).
struct Slot {
  uint32_t instance;
  uint32_t inUse;
  uint8_t setup[kSetupBytes];
  tmhwRcFrame frame;
  uint16_t protocol;
  uint8_t clockSelect;
  uint32_t referenceHz;
  tmRegAccessCInterface* access;
};
Slot g_slots[kDecoderInstances];

Slot* Get(uint32_t instance) {
  return instance < kDecoderInstances && g_slots[instance].inUse ? &g_slots[instance] : nullptr;
}

tmErrorCode_t WriteRegs(Slot* s, uint16_t reg, const uint8_t* data, uint32_t n) {
  uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)};
  return s->access->SetReg(s->access, sub, 2, data, n);
}

// Shared by Setup and Transmit; the slot's setup copy and protocol change only after the chip
// accepts the block.
tmErrorCode_t Program(Slot* s, uint16_t protocol) {
  tmhwRcSampling sampling{};
  if (!tmhwRcSamplingFor(protocol, s->referenceHz, &sampling)) {
    s->protocol = 0;
    return S::TxBadArgument;
  }
  // Unlike the receiver's block there is no mode or time-out byte; the divider goes low byte
  // first.
  const uint8_t block[kSetupBytes] = {s->clockSelect,
                                      uint8_t(sampling.divider),
                                      uint8_t(sampling.divider >> 8),
                                      sampling.timing[0],
                                      sampling.timing[1],
                                      sampling.timing[2],
                                      kCarrier};
  if (WriteRegs(s, kSetup, block, kSetupBytes) != TmStatus::Ok) {
    s->protocol = 0;
    return S::TxAccessFailed;
  }
  std::memcpy(s->setup, block, kSetupBytes);
  s->protocol = protocol;
  return TmStatus::Ok;
}
}  // namespace

tmErrorCode_t tmhwRCTransmitter7136_Open(uint32_t instance, tmRegAccessCInterface* access,
                                         uint32_t referenceHz, uint8_t clockSelect) {
  if (instance >= kDecoderInstances) return S::TxNoInstance;
  if (!access) return S::TxBadArgument;
  Slot* s = &g_slots[instance];
  std::memset(s, 0, sizeof *s);
  s->instance = instance;
  s->inUse = 1;
  s->referenceHz = referenceHz;
  s->clockSelect = clockSelect;
  s->access = access;
  return TmStatus::Ok;
}

tmErrorCode_t tmhwRCTransmitter7136_Close(uint32_t instance) {
  if (instance >= kDecoderInstances) return S::TxNoInstance;
  std::memset(&g_slots[instance], 0, sizeof g_slots[instance]);
  return TmStatus::Ok;
}

tmErrorCode_t tmhwRCTransmitter7136_Setup(uint32_t instance, uint16_t protocol) {
  Slot* s = Get(instance);
  if (!s) return S::TxNoInstance;
  return Program(s, protocol);
}

tmErrorCode_t tmhwRCTransmitter7136_Transmit(uint32_t instance, const tmDecoderHalCstRC_KeyData* code) {
  Slot* s = Get(instance);
  if (!s) return S::TxNoInstance;
  if (!code) return S::TxBadArgument;
  uint16_t protocol = code->protocol;
  // An out-of-range protocol also forgets the programmed one, so the next good code reprograms the
  // setup block.
  if (protocol < kRcProtocolRc5 || protocol > kRcProtocolRc6Mode6Long) {
    s->protocol = 0;
    return S::TxBadArgument;
  }
  // A builder refusal is returned as is and leaves the slot's protocol alone; the tests show code
  // 258 refused this way.
  tmErrorCode_t r = protocol == kRcProtocolRc5 ? setupRC5(code, &s->frame) : setupRC6(code, &s->frame);
  if (r != TmStatus::Ok) return r;
  if (s->protocol != protocol) {
    // Any failure of Program, including a protocol it has no sampling values for, is reported as
    // TxAccessFailed.
    if (tmErrorCode_t p = Program(s, protocol); p != TmStatus::Ok) return S::TxAccessFailed;
  }
  // Sized for the count byte plus the largest data; only 1 + length bytes are sent.
  uint8_t message[1 + kRcTransmitDataBytes];
  message[0] = s->frame.count;
  std::memcpy(message + 1, s->frame.data, s->frame.length);
  // One write puts the count at 0x055F and the data straight after it.
  if (WriteRegs(s, kFrame, message, 1u + s->frame.length) != TmStatus::Ok) return S::TxAccessFailed;
  const uint8_t start = kStartValue;
  if (WriteRegs(s, kStart, &start, 1) != TmStatus::Ok) return S::TxAccessFailed;
  return TmStatus::Ok;
}

uint16_t tmhwRCTransmitter7136_Protocol(uint32_t instance) {
  Slot* s = Get(instance);
  return s ? s->protocol : 0;
}
