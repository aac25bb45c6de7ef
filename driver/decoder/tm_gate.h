// The SAA7136's I2C gate (the silent-mode bit 0 of register 0x523, which lets
// the bridge's bus reach the chips behind the decoder), a forwarding gate the
// device hands out, and the bus switch the bridge's gated I2C handles bracket
// every transfer with.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/os/device_access.h"

inline constexpr uint16_t kGateRegister = 0x523;
inline constexpr uint8_t kGateOpenBit = 0x01;

// Delays of a tmCastorGate, in the order its creator gives them.
struct tmCastorGateDelays {
  uint32_t minimumAfterWriteMs;
  uint32_t beforeWriteMs;
};

// 0; 40 null access or out; 12 no memory; the code of closing the gate.
tmErrorCode_t tmCastorGate_Create(tmRegAccessCInterface* access, const tmCastorGateDelays* delays,
                                  tmIGate** out);
// A gate that forwards GetState and SetState to `gate`; its Delete frees only
// itself.
tmErrorCode_t tmDecoderHalGate_Create(tmIGate* gate, tmIGate** out);
// Fills `busSwitch` (allocated by the caller) over `gate`.
tmErrorCode_t tmSilentBusSwitch_Castor_Init(tmIGate* gate, tmSilentBusSwitch_Castor* busSwitch);
