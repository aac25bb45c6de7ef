/*
 * Adapts the decoder's C register-access table to a bench bus. The constructor fills the table
 * with static entries that get the object back from privateData. Each SetReg or GetReg counts the
 * access, calls onAccess, applies any scripted failure and then makes one bus transfer: start,
 * sub-address bytes from last to first, data, stop.
 */
#include "driver/frontend/testing/sim_decoder_registers.h"

CSimDecoderRegisters::CSimDecoderRegisters(sim::I2cBus& bus, uint8_t address) : bus_(bus), address_(address) {
  // DeInit does nothing and reports 0.
  table_.DeInit = [](tmRegAccessCInterface*) { return uint32_t(0); };
  table_.SetReg = &CSimDecoderRegisters::SetReg;
  table_.GetReg = &CSimDecoderRegisters::GetReg;
  table_.privateData = this;
}

bool CSimDecoderRegisters::SendSubAddress(const uint8_t* sub, uint32_t subLength) {
  bool ok = bus_.Start(address_);
  // Sends the sub-address from its end backward: sub {0x34, 0x12} goes out as 0x12 then 0x34.
  for (uint32_t i = subLength; ok && i > 0; --i) ok = bus_.WriteByte(sub[i - 1]);
  return ok;
}

uint32_t CSimDecoderRegisters::RegisterOf(const uint8_t* sub, uint32_t subLength) {
  uint32_t reg = 0;
  // Uses the same byte order to form the number handed to onAccess: {0x34, 0x12} gives 0x1234.
  for (uint32_t i = subLength; i > 0; --i) reg = reg << 8 | sub[i - 1];
  return reg;
}

uint32_t CSimDecoderRegisters::SetReg(tmRegAccessCInterface* self, const uint8_t* sub, uint32_t subLength,
                                      const uint8_t* data, uint32_t length) {
  auto* me = static_cast<CSimDecoderRegisters*>(self->privateData);
  // A null pointer returns 40 before counting, so it is not counted as an access.
  if (sub == nullptr || data == nullptr) return 40;
  ++me->accesses_;
  if (me->onAccess) me->onAccess(RegisterOf(sub, subLength), true);
  // A scripted failure is counted and still reaches onAccess, but sends nothing on the bus.
  if (me->failWith_ != 0) return me->failWith_;
  bool ok = me->SendSubAddress(sub, subLength);
  for (uint32_t i = 0; ok && i < length; ++i) ok = me->bus_.WriteByte(data[i]);
  me->bus_.Stop();
  return ok ? 0 : 24;
}

uint32_t CSimDecoderRegisters::GetReg(tmRegAccessCInterface* self, const uint8_t* sub, uint32_t subLength,
                                      uint8_t* buffer, uint32_t length) {
  auto* me = static_cast<CSimDecoderRegisters*>(self->privateData);
  if (sub == nullptr || buffer == nullptr) return 40;
  ++me->accesses_;
  if (me->onAccess) me->onAccess(RegisterOf(sub, subLength), false);
  if (me->failWith_ != 0) return me->failWith_;
  // A repeated start with the read bit set follows the sub-address, without a stop in between.
  bool ok = me->SendSubAddress(sub, subLength) && me->bus_.Start(me->address_ | 1);
  // Every byte except the last is acknowledged, because i + 1 < length is false only for the last
  // byte.
  for (uint32_t i = 0; ok && i < length; ++i) buffer[i] = me->bus_.ReadByte(i + 1 < length);
  me->bus_.Stop();
  return ok ? 0 : 23;
}
