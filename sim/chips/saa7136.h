// The SAA7136 analog A/V decoder as an I2C slave on a bridge bus: a 64 KB
// register file addressed by a 16-bit sub-address (most significant byte
// first, auto-increment), and the behaviour the decoder layer relies on:
//
// - identity words at 0x02 and 0x06 (0x3671 as two bytes, high byte first);
// - the high-latency port: registers 0x600-0x6FF sit behind an indirect
//   access port with its status at 0x780 (write-ready, read-ready, error), a
//   control word at 0x784 (protocol reset bits 16 and 17, self-clearing), an
//   indirect address at 0x7A0 and the selected word at 0x7A4; a block hosted
//   for registers behind the port is reached through the port as well;
// - the audio DSP's memory window on the same two registers: with bit 16 of
//   0x7A0 clear, bits 13:12 select one of four DSP memories and bits 11:0 a
//   word in it, and each word written to 0x7A4 is stored there and moves the
//   address on by one;
// - the clock shop (generator blocks and the control bytes 0x518-0x51B) as
//   plain storage;
// - the two-level interrupt controller (first level 0x500/0x502, groups 3, 4,
//   5 and 13 with their own enable and status registers) whose output pulls
//   a bridge GPIO pin low while an enabled first-level status bit is set;
// - its own I2C master (status 0x520, speed 0x522, silent mode 0x523,
//   sequencer 0x524, transfer window ending at 0x535) on a downstream bus of
//   its own; bit 0 of 0x523 also opens the pass-through that lets the
//   bridge's bus reach chips attached behind the decoder.
//
// The model sees only bus traffic. It logs every access (path, direction,
// register, bytes) and every breach of the port's protocol, and has fault
// knobs for latencies, port errors, a stuck sequencer and NACKs per register.
// Multi-byte register values are held least significant byte first (bit 16
// of 0x784 is bit 0 of the byte at 0x786).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sim/bridge/gpio_unit.h"
#include "sim/bridge/i2c_bus.h"
#include "sim/chips/timed_register_chip.h"

namespace sim {

class Saa7136 : public I2cSlave {
 public:
  // --- The chip's register map, in its own names --------------------------
  static constexpr uint16_t kChipIdA = 0x0002;  // identity, two bytes, high byte first
  static constexpr uint16_t kChipIdB = 0x0006;
  static constexpr uint16_t kChipIdentity = 0x3671;
  static constexpr uint16_t kVideoSignalStatus = 0x00CF;
  static constexpr uint8_t kVideoNoSignal = 0x02;  // bit 1 set, bit 0 (signal present) clear

  static constexpr uint16_t kIntEnable = 0x500;  // first level, 16 bits
  static constexpr uint16_t kIntStatus = 0x502;  // first level, 16 bits, write 1 to clear

  static constexpr uint16_t kClockControl0 = 0x518;  // clock-shop control bytes 0x518-0x51B
  static constexpr uint16_t kClockControl3 = 0x51B;

  static constexpr uint16_t kMasterStatus = 0x520;  // downstream master result, write back to clear
  static constexpr uint16_t kMasterSpeed = 0x522;
  static constexpr uint16_t kSilentEnable = 0x523;  // bit 0: pass-through to the chips behind
  static constexpr uint16_t kSequencerStatus = 0x524;
  static constexpr uint8_t kSequencerBusy = 0x20;
  static constexpr uint8_t kSequencerError = 0x10;
  static constexpr uint16_t kWindowAddress = 0x534;  // target address byte (bit 0 read)
  static constexpr uint16_t kWindowLength = 0x535;   // data length | sub-address length << 4; starts
  // Master status values: at most 8 means the last transfer went through.
  static constexpr uint8_t kMasterDone = 0x08;
  static constexpr uint8_t kMasterAddressNack = 0x20;
  static constexpr uint8_t kMasterDataNack = 0x30;

  static constexpr uint16_t kHighLatencyFirst = 0x600;
  static constexpr uint16_t kHighLatencyLast = 0x6FF;
  static constexpr uint16_t kVersionWord = 0x630;  // version code, 24 bits, low byte first
  static constexpr uint16_t kPortStatus = 0x780;
  static constexpr uint8_t kPortWriteReady = 0x01;
  static constexpr uint8_t kPortReadReady = 0x02;
  static constexpr uint8_t kPortError = 0x08;
  static constexpr uint16_t kPortControl = 0x784;      // 32 bits; bits 16/17 reset the protocol
  static constexpr uint16_t kIndirectAddress = 0x7A0;  // 24 bits: word index, bit 16 selects
  static constexpr uint16_t kIndirectData = 0x7A4;     // 32 bits: the selected word
  // With bit 16 of 0x7A0 clear: bits 13:12 memory, bits 11:0 word address.
  static constexpr uint32_t kDspMemories = 4;
  static constexpr uint32_t kDspWords = 4096;

  // Interrupt groups: the first-level bit that stands for each, and its
  // second-level enable and status registers (16-bit group 4 uses two bytes).
  struct IntGroup {
    uint32_t firstLevelBit;
    uint16_t enable;
    uint16_t status;
    uint32_t bytes;
  };
  static constexpr std::array<IntGroup, 4> kIntGroups{{
      {3, 0x506, 0x507, 1},
      {4, 0x509, 0x50B, 2},
      {5, 0x50F, 0x510, 1},
      {13, 0x512, 0x513, 1},
  }};

  // --- Access log ---------------------------------------------------------
  enum class Path : uint8_t {
    Bus,       // a message on the bridge's bus (register = start of the message)
    Indirect,  // a word moved through the high-latency port
    Master,    // a transfer of the chip's own I2C master on the downstream bus
  };
  struct Access {
    Path path;
    bool write;
    uint16_t reg;  // register, or the target's address byte for Master
    std::vector<uint8_t> bytes;
    bool operator==(const Access&) const = default;
  };

  explicit Saa7136(uint8_t address);

  // Power-on state of every register, the port and the controller.
  void PowerOnReset();

  // --- Registers, for tests ----------------------------------------------
  uint8_t Reg(uint16_t reg) const { return regs_[reg]; }
  void SetReg(uint16_t reg, uint8_t value) { regs_[reg] = value; }
  // Little-endian view of `count` bytes from `reg`.
  uint32_t RegValue(uint16_t reg, uint32_t count) const;
  void SetRegValue(uint16_t reg, uint32_t value, uint32_t count);

  // --- Knobs ----------------------------------------------------------------
  // Identity words (another chip answers with something else).
  void SetIdentity(uint16_t identity);
  // Version code at 0x630 (three bytes, low byte first).
  void SetVersionCode(uint32_t code) { SetRegValue(kVersionWord, code, 3); }
  // Status polls (reads of 0x780) for which write-ready stays low after a
  // write into 0x600-0x6FF, read-ready stays low after a word is selected,
  // and write-ready stays low after a protocol reset.
  void SetPortLatencies(uint32_t writePolls, uint32_t readPolls, uint32_t resetPolls) {
    writeLatency_ = writePolls;
    readLatency_ = readPolls;
    resetLatency_ = resetPolls;
  }
  // The port reports an error (status bit 3) until the next protocol reset.
  void SetPortErrorUntilReset() { portError_ = true; }
  // The next indirect access (a write into 0x600-0x6FF or a word selection)
  // raises the port's error.
  void SetPortErrorOnNextAccess() { errorOnNextAccess_ = true; }
  void SetResetNeverEnds(bool on) { resetNeverEnds_ = on; }
  void SetNeverWriteReady(bool on) { neverWriteReady_ = on; }
  void SetNeverReadReady(bool on) { neverReadReady_ = on; }
  // Reads of 0x524 for which the sequencer shows busy after a start; a stuck
  // sequencer never finishes what it starts (turning the knob off frees it).
  void SetSequencerLatency(uint32_t polls) { sequencerLatency_ = polls; }
  // The next transfer that succeeds ends with the sequencer's error bit set
  // all the same (the master status says done).
  void SetSequencerErrorOnNextTransfer() { sequencerErrorOnNext_ = true; }
  void SetSequencerStuck(bool on) {
    sequencerStuck_ = on;
    if (!on) sequencerHung_ = false;
  }
  // The chip does not acknowledge a message that addresses this register: the
  // sub-address byte that completes it, a data byte written to it, and the
  // read address of a read from it.
  void SetRegisterNack(uint16_t reg, bool on);

  // --- Interrupt controller ---------------------------------------------
  // A first-level source (not a group bit) or a second-level source fires.
  void RaiseSource(uint32_t firstLevelBit);
  void RaiseGroupSource(uint32_t group, uint32_t bit);
  // Status as the chip reads it (group bits from their second level).
  uint16_t FirstLevelStatus() const;
  bool InterruptActive() const;
  // The output: called with true when it goes active, false when it lets go.
  void ConnectInterrupt(std::function<void(bool active)> output);
  // Wires the output to a bridge GPIO pin, pulled low while active.
  void ConnectInterruptTo(GpioUnit& gpio, uint32_t pin);

  // --- Hosted blocks -------------------------------------------------------
  // A block with its own state (the analog IF block, the video decoder's
  // signal model, the audio and IR units) takes the bus reads and writes of
  // the registers it covers, ahead of the register file. Blocks are not
  // owned; the first one covering a register wins. Registers 0x600-0x6FF of
  // a block stay behind the high-latency port: the port's writes and word
  // selections reach the block.
  void Host(RegisterRange* range) { hosted_.push_back(range); }

  // --- DSP memory window ---------------------------------------------------
  struct DspWrite {
    uint32_t memory;
    uint32_t address;
    uint32_t word;
    bool operator==(const DspWrite&) const = default;
  };
  uint32_t DspWord(uint32_t memory, uint32_t address) const;
  // Words stored through the window, in order (cleared with the log).
  const std::vector<DspWrite>& DspWrites() const { return dspWrites_; }
  // Called whenever an address write selects a DSP memory word (at the end
  // of the message that wrote 0x7A0).
  void OnDspAddress(std::function<void(uint32_t memory, uint32_t address)> hook) {
    dspAddressHook_ = std::move(hook);
  }

  // --- Downstream bus and pass-through ----------------------------------
  I2cBus& DownstreamBus() { return downstream_; }
  bool PassThroughOpen() const { return regs_[kSilentEnable] & 1; }
  // Gate for chips attached behind the decoder on the bridge's bus.
  I2cBus::Gate PassThroughGate() {
    return [this] { return PassThroughOpen(); };
  }
  // Values written to 0x523, in order.
  const std::vector<uint8_t>& SilentWrites() const { return silentWrites_; }

  // --- Observation ------------------------------------------------------------
  const std::vector<Access>& Log() const { return log_; }
  void ClearLog() {
    log_.clear();
    silentWrites_.clear();
    dspWrites_.clear();
  }
  // Bus accesses that touched [first, last] (writes with data, reads).
  std::vector<Access> BusAccessesIn(uint16_t first, uint16_t last) const;
  // Breaches of the high-latency port's protocol, in words.
  const std::vector<std::string>& ProtocolViolations() const { return violations_; }
  uint32_t PortResets() const { return portResets_; }
  uint32_t StatusPolls() const { return statusPolls_; }

  // I2cSlave
  bool OnStart(bool read) override;
  bool OnWrite(uint8_t byte) override;
  uint8_t OnRead(bool masterAcks) override;
  void OnStop() override;

 private:
  uint8_t ReadByteAt(uint16_t reg);
  bool WriteByteAt(uint16_t reg, uint8_t value);
  void EndMessage();
  void SelectIndirectWord();
  void SelectDspWord();
  void StoreDspWord();
  // A byte of the register file or of the block hosted for it.
  uint8_t StoredByte(uint16_t reg);
  void StoreByte(uint16_t reg, uint8_t value);
  void IndirectAccessDone();
  void StartProtocolReset();
  void RunMasterTransfer();
  void UpdateInterrupt();
  void Violation(std::string text) { violations_.push_back(std::move(text)); }
  bool WriteReady() const;

  RegisterRange* HostedRangeFor(uint16_t reg) const;

  std::vector<uint8_t> regs_;
  std::vector<RegisterRange*> hosted_;
  std::set<uint16_t> nackRegisters_;

  // The message in progress.
  enum class Phase { Idle, SubAddress, Writing, Reading };
  Phase phase_ = Phase::Idle;
  uint32_t subAddressBytes_ = 0;
  uint16_t pointer_ = 0;
  Access current_{};
  bool highLatencyWritten_ = false;
  bool indirectAddressWritten_ = false;
  bool indirectDataBreached_ = false;

  // High-latency port.
  uint32_t writeLatency_ = 0, readLatency_ = 0, resetLatency_ = 0;
  uint32_t writeBusyPolls_ = 0, readBusyPolls_ = 0, resetBusyPolls_ = 0;
  bool wordSelected_ = false;
  std::array<uint8_t, 4> latchedWord_{};
  bool portError_ = false, resetNeverEnds_ = false, resetRunning_ = false, errorOnNextAccess_ = false;
  bool neverWriteReady_ = false, neverReadReady_ = false;
  uint32_t portResets_ = 0, statusPolls_ = 0;

  // DSP memory window.
  std::vector<uint32_t> dsp_;
  bool dspWindow_ = false;  // the last address write selected a DSP word
  uint32_t dspMemory_ = 0, dspAddress_ = 0;
  std::vector<DspWrite> dspWrites_;
  std::function<void(uint32_t, uint32_t)> dspAddressHook_;

  // Interrupt controller: first-level status bits that are not groups.
  uint16_t firstLevelLatched_ = 0;
  std::function<void(bool)> interruptOutput_;
  bool interruptActive_ = false;

  // I2C master.
  I2cBus downstream_;
  uint32_t sequencerLatency_ = 0, sequencerBusyPolls_ = 0;
  bool sequencerStuck_ = false, sequencerHung_ = false, sequencerErrorOnNext_ = false;
  std::vector<uint8_t> silentWrites_;

  std::vector<Access> log_;
  std::vector<std::string> violations_;
};

}  // namespace sim
