// The DMA half of the bridge: the buffer address manager (BAM, 0x8000), the
// MMU (0x9000) and the ports that feed them: video input ports (0x0000,
// 0x1000), transport-stream ports (0x2000 .. 0x5000) and audio inputs
// (0x6000, 0x7000). The units hold the registers and their meaning; the DMA
// engine (dma_engine.h) moves the data.
#pragma once

#include <cstdint>

#include "sim/bridge/unit.h"

namespace sim {

// Per channel (0-11), nine registers at 36 x channel: the control and status
// word, then the start offsets of the eight slots' buffers in their first
// page. Control: writing 0x40 stops the channel (it then reads 0 and its slot
// is 0); writing a word whose low three bits are 7 enables it. The channel is
// busy only while it is enabled and the port that feeds it runs: then it
// reads 7 with the slot the hardware works on in bits 3-5. While its port is
// stopped it is idle and reads 0, and a port that stops takes the channel
// back to slot 0 (the enable stays, for the port's next start). Channels 1
// and 4 are fed by the video path of ports 0 and 1.
class BamUnit : public Unit {
 public:
  static constexpr uint32_t kChannels = 12;
  static constexpr uint32_t kChannelStride = 36;
  static constexpr uint32_t kSlots = 8;
  static constexpr uint32_t kStopBit = 0x40;
  static constexpr uint32_t kEnableBits = 7;

  BamUnit();

  bool Enabled(uint32_t channel) const { return channel < kChannels && channels_[channel].enabled; }
  uint32_t Slot(uint32_t channel) const { return channel < kChannels ? channels_[channel].slot : 0; }
  uint32_t Offset(uint32_t channel, uint32_t slot) const {
    return channel < kChannels && slot < kSlots ? channels_[channel].offsets[slot] : 0;
  }
  // The hardware moves on to the next slot.
  void Advance(uint32_t channel);
  // Whether the channel's port runs (the card tells after every write to a
  // DMA unit).
  void SetPortRunning(uint32_t channel, bool running);

  // Fault knobs: the channel never goes idle once enabled (a stop request or
  // a stopped port leaves it busy: the control word never reads 0); the
  // control word reads all ones.
  void SetNeverStops(uint32_t channel, bool on);
  void SetAllOnes(uint32_t channel, bool on);

  void PowerOnReset() override;

 protected:
  bool ReadRegister(uint32_t offset, uint32_t* value) override;
  bool WriteRegister(uint32_t offset, uint32_t value) override;

 private:
  struct Channel {
    bool enabled = false;
    bool portRunning = false;
    uint32_t slot = 0;
    uint32_t offsets[kSlots] = {};
    bool neverStops = false;
    bool allOnes = false;
  };
  Channel channels_[kChannels];
};

// MMU control at 0x000; per sub-block (0-15) a control word at 0x004 + 4 x i
// and sixteen page-table address registers at 0x044 + 0x40 x i + 4 x j (slot
// k: 2k low word, 2k + 1 high word). Raising bit 6 of a sub-block's control
// loads its page-table addresses; bit 7 then reads 1 (ready). Bits 21 and up
// of a DMA address pick the sub-block, so a buffer larger than 2 MB runs on
// into the next sub-block's tables.
class MmuUnit : public Unit {
 public:
  static constexpr uint32_t kSubBlocks = 16;
  static constexpr uint32_t kLoadBit = 0x40;
  static constexpr uint32_t kReadyBit = 0x80;

  MmuUnit();

  bool Ready(uint32_t subBlock) const { return subBlock < kSubBlocks && blocks_[subBlock].ready; }
  // Bus address of a slot's page table as last loaded; 0 when never loaded.
  uint64_t TableAddress(uint32_t subBlock, uint32_t slot) const;

  // Fault knob: the sub-block never reports ready.
  void SetNeverReady(uint32_t subBlock, bool on);

  void PowerOnReset() override;

 protected:
  bool ReadRegister(uint32_t offset, uint32_t* value) override;
  bool WriteRegister(uint32_t offset, uint32_t value) override;

 private:
  struct SubBlock {
    uint32_t control = 0;
    bool ready = false;
    uint32_t addresses[16] = {};
    uint32_t loaded[16] = {};
    bool neverReady = false;
  };
  SubBlock blocks_[kSubBlocks];
};

// A video input port. Control 0x000: bits 30-31 run the video path, bits
// 26-27 the VBI path; bit 16 resets the port (its paths stop, latched status
// clears; the programmed registers stay). Video: 0x304 pixels per line (high
// half) and lines per field (low half), 0x340 / 0x344 / 0x354 first-field
// base, line stride and second-field base (bits 21 and up: MMU sub-block).
// VBI: lines 0x180 .. 0x184 (low half), samples per line 2 x (0x184 high half
// + 1), base 0x390, stride 0x394. Status 0xFE0: bits 6-7 latched port events,
// bit 30 set while the video path captures the first field, bit 31 likewise
// for the VBI path.
class VipUnit : public Unit {
 public:
  static constexpr uint32_t kVideoRunBits = 0xC0000000;
  static constexpr uint32_t kVbiRunBits = 0x0C000000;
  static constexpr uint32_t kPortResetBit = 0x10000;
  static constexpr uint32_t kEventBits = 0xC0;
  static constexpr uint32_t kVideoFirstField = 1u << 30;
  static constexpr uint32_t kVbiFirstField = 1u << 31;

  VipUnit(const char* name, uint32_t base);

  bool VideoRunning() const { return (Peek(0x000) & kVideoRunBits) == kVideoRunBits; }
  bool VbiRunning() const { return (Peek(0x000) & kVbiRunBits) == kVbiRunBits; }
  void SetLiveStatus(uint32_t bits, bool on) { live_ = on ? live_ | bits : live_ & ~bits; }
  uint32_t PortResets() const { return portResets_; }

  void PowerOnReset() override;

 protected:
  bool ReadRegister(uint32_t offset, uint32_t* value) override;
  bool WriteRegister(uint32_t offset, uint32_t value) override;

 private:
  uint32_t live_ = 0;
  uint32_t portResets_ = 0;
};

// A transport-stream port. Control 0x000: mode in the low byte (128 or 136
// packets, 64 video fields), bits 12-13 run it. Bases 0x004 (first field)
// and 0x008 (second field), 0x00C lines per slot, 0x010 bytes per line,
// 0x014 line stride. Status 0xFE0: bits 8-9 latched port events, bit 11 set
// while the first field is captured, bit 10 while the second is.
class FgpiUnit : public Unit {
 public:
  static constexpr uint32_t kRunBits = 0x3000;
  static constexpr uint32_t kModeVideo = 64;
  static constexpr uint32_t kEventBits = 0x300;
  static constexpr uint32_t kSecondField = 1u << 10;
  static constexpr uint32_t kFirstField = 1u << 11;

  FgpiUnit(const char* name, uint32_t base);

  bool Running() const { return (Peek(0x000) & kRunBits) == kRunBits; }
  bool VideoMode() const { return (Peek(0x000) & 0xFF) == kModeVideo; }
  void SetLiveStatus(uint32_t bits) { live_ = bits; }

  void PowerOnReset() override;

 protected:
  bool ReadRegister(uint32_t offset, uint32_t* value) override;

 private:
  uint32_t live_ = 0;
};

// An audio input. Bit 30 of 0x004 runs it once 0x01C holds the length of a
// slot in 16-bit stereo frames (4 bytes each); 0x014 is the buffer base.
class AiUnit : public Unit {
 public:
  static constexpr uint32_t kRunBit = 0x40000000;

  AiUnit(const char* name, uint32_t base);

  bool Running() const { return (Peek(0x004) & kRunBit) != 0 && Peek(0x01C) != 0; }
};

}  // namespace sim
