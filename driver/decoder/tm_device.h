// The SAA7136 as the decoder layer's device: a tmDeviceCInterface that opens
// the chip, detects its version, brings up its clock unit, switches its power
// (and passes power changes on to the other decoder HALs), hands out its
// high-latency aware register access, makes register accesses for chips
// behind its own I2C master, and makes the gate and bus switch through which
// the bridge reaches a tuner behind the decoder.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_clock.h"
#include "driver/decoder/tm_status.h"
#include "driver/os/decoder_interfaces.h"

// Instances of every decoder HAL and hardware layer, shared by all cards.
inline constexpr uint32_t kDecoderInstances = 15;

enum tmDecoderChipVersion : int32_t {
  tmDecoderChipUnknown = 0,  // not detected (identity did not match)
  tmDecoderChipVersionA = 1,
  tmDecoderChipVersionC = 2,
  tmDecoderChipVersionD = 4,  // also E and unknown codes
};

// Identity and version codes of the chip.
inline constexpr uint32_t kSaa7136Identity = 0x3671;
inline constexpr uint32_t kSaa7136CodeA = 0xC12201;
inline constexpr uint32_t kSaa7136CodeC = 0xA22011;
inline constexpr uint32_t kSaa7136CodeD = 0xDC2021;
inline constexpr uint32_t kSaa7136CodeE = 0x1E2231;

// What the other HALs need to know of the device that serves them.
struct tmDecoderHalCst_DeviceInfo {
  uint32_t instance;
  int32_t chipVersion;
  int32_t open;
  uint32_t clockVariant;
  uint32_t powerFailures;  // steps of SetPowerState that failed, since Init
};

// Fills `table`: configuration begins with the u32 clock variant; type is the
// component's type code - 40 and must be at least 4. 0; 40 null argument or
// short type; 19 all instances taken; allocation and gate codes.
tmErrorCode_t tmDecoderHalCst_DeviceInitCastor(tmDeviceCInterface* table, const void* configuration,
                                               uint32_t type, tmRegAccessCInterface* chipAccess);
// 0; 40 null argument; 19 a table this module did not fill.
tmErrorCode_t tmDecoderHalCst_DeviceGetInfo(tmDeviceCInterface* table, tmDecoderHalCst_DeviceInfo* out);
// The table in an instance slot, or null.
tmDeviceCInterface* tmDecoderHalCst_DeviceInstance(uint32_t instance);
