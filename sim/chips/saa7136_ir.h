// The SAA7136's infrared unit, a block hosted by the chip for 0x540-0x56F.
//
// Receiver: setup bytes 0x540-0x547 (clock select, divider low and high, mode,
// three timings, time-out), then the receive buffer: the sample count at
// 0x548, fourteen bytes of samples from 0x549 (first sample in bit 7), and
// the control byte 0x557 (bit 0 armed, bit 1 error). A frame that arrives
// while the receiver is armed fills the buffer, disarms the receiver and
// raises first-level source 11; a frame that arrives while it is not armed
// is lost. The count is the frame's samples plus the idle samples after it
// that close the frame (the trailing idle run, 8 by default: a setting of
// the model). The frame is sampled as it was sent only when the receiver
// is set for its family (mode 8 RC5, 7 RC6, 10 NEC, and a divider that
// makes the family's sample clock from the crystal: 72 kHz for the
// bi-phase codes, 76 kHz for NEC, within one step); otherwise it arrives
// with the error bit set.
//
// Transmitter: setup bytes 0x558-0x55E (clock select, divider low and high,
// three timings, carrier), the sample count at 0x55F, up to fifteen data
// bytes from 0x560; writing 1 to 0x56F starts the frame (0x56F reads 1
// until it is out). One sample lasts the first timing's number of ticks of
// the crystal divided by (divider + 1) and by 2 to the power of the clock
// select; when the frame is out the unit raises first-level source 10 and,
// with loopback on, the receiver gets the frame.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/chips/saa7136.h"
#include "sim/chips/saa7136_ir_codes.h"
#include "sim/chips/timed_register_chip.h"

namespace sim {

class Saa7136Ir : public RegisterRange {
 public:
  static constexpr uint32_t kFirst = 0x540, kLast = 0x56F;
  // Receiver.
  static constexpr uint32_t kRxSetup = 0x540;
  static constexpr uint32_t kRxSetupBytes = 8;
  static constexpr uint32_t kRxCount = 0x548;
  static constexpr uint32_t kRxSamples = 0x549;
  static constexpr uint32_t kRxSampleBytes = 14;
  static constexpr uint32_t kRxControl = 0x557;
  static constexpr uint8_t kRxArmed = 0x01;
  static constexpr uint8_t kRxError = 0x02;
  static constexpr uint8_t kRxModeRc5 = 8, kRxModeRc6 = 7, kRxModeNec = 10;
  // Transmitter.
  static constexpr uint32_t kTxSetup = 0x558;
  static constexpr uint32_t kTxSetupBytes = 7;
  static constexpr uint32_t kTxCount = 0x55F;
  static constexpr uint32_t kTxData = 0x560;
  static constexpr uint32_t kTxDataBytes = 15;
  static constexpr uint32_t kTxStart = 0x56F;
  // First-level interrupt sources.
  static constexpr uint32_t kRxSource = 11;
  static constexpr uint32_t kTxSource = 10;
  // Sample clocks the receiver needs.
  static constexpr uint32_t kBiPhaseClockKHz = 72;
  static constexpr uint32_t kNecClockKHz = 76;
  // The clock the IR unit counts from: a placeholder (no figure is known),
  // kept equal to the driver's copy
  // (driver/decoder/saa7136_placeholder_data.h).
  static constexpr uint32_t kDefaultCrystalKHz = 32110;
  static constexpr uint32_t kDefaultTrailingIdle = 8;

  struct Transmission {
    SimTime at = 0;
    std::array<uint8_t, kTxSetupBytes> setup{};
    uint8_t count = 0;
    std::vector<uint8_t> data;  // the bytes the count covers
    bool operator==(const Transmission&) const = default;
  };

  Saa7136Ir(Saa7136& chip, ICardHost& clock);
  ~Saa7136Ir() override;
  Saa7136Ir(const Saa7136Ir&) = delete;
  Saa7136Ir& operator=(const Saa7136Ir&) = delete;

  bool Covers(uint32_t reg) const override { return reg >= kFirst && reg <= kLast; }
  uint8_t Read(uint32_t reg) override;
  void Write(uint32_t reg, uint8_t value) override;

  // --- The IR line ---------------------------------------------------------
  // A frame arrives; false when the receiver was not armed (lost).
  bool Receive(const ir::Frame& frame);
  // A buffer as the receiver would fill it: count, samples, error bit.
  bool ReceiveBuffer(uint8_t count, const std::vector<uint8_t>& sampleBytes, bool error);

  // Power-on state: registers cleared, a frame going out dropped.
  void PowerOnReset();

  // --- Settings ----------------------------------------------------------------
  void SetCrystalKHz(uint32_t kHz) { crystalKHz_ = kHz; }
  void SetTrailingIdle(uint32_t samples) { trailingIdle_ = samples; }
  void SetLoopback(bool on) { loopback_ = on; }

  // --- Observation -------------------------------------------------------------
  uint8_t Stored(uint32_t reg) const { return regs_[reg - kFirst]; }
  bool Armed() const { return regs_[kRxControl - kFirst] & kRxArmed; }
  bool Transmitting() const { return pending_ != 0; }
  const std::vector<Transmission>& Transmissions() const { return transmissions_; }
  uint32_t FramesReceived() const { return received_; }
  uint32_t FramesLost() const { return lost_; }
  // Starts written while a frame was still going out (ignored).
  uint32_t StartsWhileBusy() const { return startsWhileBusy_; }
  // How long a frame of `count` samples takes with the transmitter's setup.
  SimTime FrameDuration(uint32_t count) const;

 private:
  bool SampledAsSent(ir::Family family) const;
  void StartTransmission();
  void TransmissionDone();

  Saa7136& chip_;
  ICardHost& clock_;
  uint8_t regs_[kLast - kFirst + 1] = {};
  uint32_t crystalKHz_ = kDefaultCrystalKHz;
  uint32_t trailingIdle_ = kDefaultTrailingIdle;
  bool loopback_ = false;
  uint64_t pending_ = 0;  // the running transmission's event
  std::vector<Transmission> transmissions_;
  uint32_t received_ = 0, lost_ = 0, startsWhileBusy_ = 0;
};

}  // namespace sim
