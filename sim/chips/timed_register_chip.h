// The base of the front-end chip models: an I2C slave with a register file
// that lives on the card's clock.
//
// - Sub-addresses of one or two bytes (most significant first); further bytes
//   of a write are stored from the pointer on with auto-increment, reads
//   return bytes from the pointer on.
// - Data ports: a register whose writes stream into a sink (a download
//   buffer) without moving the pointer.
// - Write hooks run after a byte is stored; live registers compute the byte a
//   read returns; register ranges (a block with its own state, such as the
//   decoder's analog IF block) are hosted whole.
// - Events on the card's clock (virtual kernel time under the kernel
//   stand-in, or a manual host in plain model tests); pending events are
//   cancelled when the chip goes away.
// - A transaction log: one entry per message (start to stop or repeated
//   start) with its time, direction, register and bytes.
// - Knobs that most chips share (NACK comes from I2cSlave): never boots,
//   wrong firmware version, never locks, late lock, lock that drops, no
//   signal, synchronisation that never settles. Each model says which it
//   honours.
//
// A model sees only bus traffic, register accesses and the RF scene.
//
// Writing a front-end chip model on this base (see tda8275a.h, tda10046.h):
// - name the chip's registers in its own terms as constants of the model;
// - react to writes in WriteAt (call the base first to store the byte), or
//   once a whole message is in, in MessageEnded; give live readings through
//   ReadAt or OnRead;
// - take time from the card's clock: After() for what happens later (a DSP
//   boots, a lock comes), Now() for what is judged when read;
// - a tuner publishes its local oscillator on the front end's SignalPath
//   (SetLocalOscillator / SetStandby); a demodulator asks the path what lies
//   at the IF it listens on (SignalPath::AtIf) and the level there;
// - honour the shared knobs that fit the chip and say which in its header;
// - tests drive it with sim::testing::Transfer on a bus of its own and a
//   ManualCardHost, or under the kernel stand-in with KernelClock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/bridge/card_host.h"
#include "sim/bridge/i2c_bus.h"

namespace sim {

inline constexpr SimTime kMs = 1'000'000;  // one millisecond of the card's clock

struct ChipKnobs {
  // A processor on the chip never starts, whatever it is given.
  bool neverBoots = false;
  // The running firmware reports this version instead of its own.
  std::optional<uint8_t> firmwareVersion;
  // Acquisition always ends without lock.
  bool neverLocks = false;
  // Acquisition neither locks nor gives up.
  bool neverSettles = false;
  // Lock comes this much later than it would.
  SimTime lateLock = 0;
  // A lock is lost this long after it came (0: it holds).
  SimTime lockDropsAfter = 0;
  // The chip's input is dead, whatever the air carries.
  bool noSignal = false;
};

// A block of registers with its own state, hosted by a register chip (and
// later by the chip it really belongs to).
class RegisterRange {
 public:
  virtual ~RegisterRange() = default;
  virtual bool Covers(uint32_t reg) const = 0;
  virtual uint8_t Read(uint32_t reg) = 0;
  virtual void Write(uint32_t reg, uint8_t value) = 0;
};

class TimedRegisterChip : public I2cSlave {
 public:
  struct Transaction {
    SimTime at = 0;
    bool read = false;
    uint32_t reg = 0;  // the pointer when the data began
    std::vector<uint8_t> bytes;
    bool operator==(const Transaction&) const = default;
  };

  TimedRegisterChip(std::string name, uint8_t address, uint32_t subAddressBytes, uint32_t size,
                    ICardHost& clock);
  ~TimedRegisterChip() override;

  const std::string& ChipName() const { return name_; }
  ICardHost& Clock() { return clock_; }
  SimTime Now() const { return clock_.Now(); }

  // The register file as stored (no hooks, no log).
  uint8_t Reg(uint32_t reg) const { return regs_[reg % regs_.size()]; }
  void SetReg(uint32_t reg, uint8_t value) { regs_[reg % regs_.size()] = value; }
  // Sets or clears the bits of `mask`.
  void SetBits(uint32_t reg, uint8_t mask, bool on) {
    SetReg(reg, on ? uint8_t(Reg(reg) | mask) : uint8_t(Reg(reg) & ~mask));
  }

  using PortSink = std::function<void(uint8_t byte)>;
  using WriteHook = std::function<void(uint32_t reg, uint8_t value)>;
  using ReadSource = std::function<uint8_t(uint32_t reg)>;
  // Writes to `reg` go to `sink` and leave the pointer on `reg`.
  void AddDataPort(uint32_t reg, PortSink sink);
  void OnWrite(uint32_t reg, WriteHook hook);
  void OnRead(uint32_t reg, ReadSource source);
  // The range answers every register it covers (before ports and hooks).
  void Host(RegisterRange* range) { ranges_.push_back(range); }

  // Events on the card's clock.
  using EventId = uint64_t;
  EventId After(SimTime delay, std::function<void()> action);
  // Cancels a pending event and clears the id (nothing for 0).
  void Cancel(EventId& id);

  ChipKnobs& Knobs() { return knobs_; }
  const ChipKnobs& Knobs() const { return knobs_; }

  // Observation.
  const std::vector<Transaction>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // Write messages with data whose pointer began at `reg`.
  std::vector<Transaction> WritesTo(uint32_t reg) const;
  size_t WriteCount(uint32_t reg) const { return WritesTo(reg).size(); }
  // Every byte written to `reg` (data-port bytes included), in order.
  std::vector<uint8_t> ValuesWritten(uint32_t reg) const;

  // I2cSlave.
  bool OnStart(bool read) override;
  bool OnWrite(uint8_t byte) override;
  uint8_t OnRead(bool masterAcks) override;
  void OnStop() override;

 protected:
  // The byte a read returns for `reg`; `index` counts the bytes of the
  // message. Default: a hosted range, a live register, else the file.
  virtual uint8_t ReadAt(uint32_t reg, uint32_t index);
  // Stores a written byte. Default: a hosted range, else the file, then the
  // register's hook.
  virtual void WriteAt(uint32_t reg, uint8_t value);
  // A message has ended (stop or repeated start).
  virtual void MessageEnded(const Transaction& message) { (void)message; }

 private:
  void EndMessage();
  RegisterRange* RangeFor(uint32_t reg) const;

  std::string name_;
  ICardHost& clock_;
  std::vector<uint8_t> regs_;
  uint32_t subAddressBytes_;
  std::map<uint32_t, PortSink> ports_;
  std::map<uint32_t, std::vector<WriteHook>> writeHooks_;
  std::map<uint32_t, ReadSource> readSources_;
  std::vector<RegisterRange*> ranges_;
  std::set<EventId> pending_;
  ChipKnobs knobs_;

  // The message in progress.
  bool inMessage_ = false;
  uint32_t subAddressSeen_ = 0;
  uint32_t pointer_ = 0;
  uint32_t readIndex_ = 0;
  Transaction current_;
  std::vector<Transaction> log_;
};

// A register chip with a 16-bit sub-address that hosts register ranges; until
// the decoder model hosts its analog IF block itself, this stands in for the
// decoder's register side. Bit 0 of 0x523 opens its pass-through gate to the
// chips behind it.
class DecoderRegisterStandIn : public TimedRegisterChip {
 public:
  static constexpr uint32_t kSilentEnable = 0x523;

  DecoderRegisterStandIn(uint8_t address, ICardHost& clock)
      : TimedRegisterChip("decoder stand-in", address, 2, 0x10000, clock) {}
  bool PassThroughOpen() const { return Reg(kSilentEnable) & 1; }
  I2cBus::Gate PassThroughGate() {
    return [this] { return PassThroughOpen(); };
  }
};

}  // namespace sim
