// The single-channel MPEG encoder chip (encoder variant 0) as the card
// carries it on I2C.
//
// Interface: a write is a command byte followed by its data; a read writes
// one register byte and reads the answer (status word 0x12, two bytes, high
// first; chip state 0x10; firmware version 0x13, two bytes a and b with
// version = a x 16 + b). The one-byte commands 0x00 (reset to idle), 0x02
// (start encoding) and 0x07 (stop) complete after a short while, which the
// status word shows with its completion bit; a step the chip refuses sets the
// rejection bit until the next write. Memory writes (0xE0, a big-endian
// address then data) and reads (0xE1, address, then four bytes) reach the
// chip's memory, where it keeps its stream tables and its input-noise
// measure. Power comes through board pins and the 0xD0 command.
//
// Every configuration write is kept in the transaction log; when encoding
// starts, the stream follows what was configured (system, picture size,
// container, rates, the stream tables loaded with 0xC2).
//
// Knobs: firmware version, command completion delay or none at all, a
// refused command, status bits the watchdog looks at, the noise reading, a
// chip that overwrites its stream-table area.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "sim/chips/encoder_chip_stream.h"
#include "sim/chips/timed_register_chip.h"

namespace sim {

class EncoderChip0Model : public TimedRegisterChip {
 public:
  // Command and register bytes.
  static constexpr uint8_t kReset = 0x00;
  static constexpr uint8_t kStart = 0x02;
  static constexpr uint8_t kStop = 0x07;
  static constexpr uint8_t kStateRegister = 0x10;
  static constexpr uint8_t kStatusRegister = 0x12;
  static constexpr uint8_t kVersionRegister = 0x13;
  static constexpr uint8_t kSystem = 0x40;
  static constexpr uint8_t kPictureSize = 0x41;
  static constexpr uint8_t kQuantiserMatrices = 0x79;
  static constexpr uint8_t kMaxVideoRate = 0x81;
  static constexpr uint8_t kAudioRate = 0x94;
  static constexpr uint8_t kContainer = 0xB0;
  static constexpr uint8_t kTotalRate = 0xB1;
  static constexpr uint8_t kStreamTable = 0xC2;
  static constexpr uint8_t kPower = 0xD0;
  static constexpr uint8_t kMemoryWrite = 0xE0;
  static constexpr uint8_t kMemoryRead = 0xE1;
  static constexpr uint8_t kPowerOn = 0x81;
  static constexpr uint8_t kPowerOff = 0x88;
  // Status word bits.
  static constexpr uint16_t kStatusStall = 0x0010;
  static constexpr uint16_t kStatusDone = 0x0200;
  static constexpr uint16_t kStatusRejected = 0x0400;
  static constexpr uint16_t kStatusOverflow = 0x0800;
  static constexpr uint16_t kStatusError = 0x8000;
  // Chip state byte.
  static constexpr uint8_t kStateIdle = 1;
  static constexpr uint8_t kStateEncoding = 2;
  // Memory: the input-noise measure (its fourth byte).
  static constexpr uint32_t kNoiseAddress = 0xA7FE81E4;
  // Board pins of the chip's power switches.
  static constexpr uint8_t kPowerPinA = 17;
  static constexpr uint8_t kPowerPinB = 23;

  struct Knobs {
    uint32_t version = 87;
    SimTime commandDelay = 5 * kMs;
    bool neverCompletes = false;       // commands are taken but never finish
    std::optional<uint8_t> refuse;     // writes of this command set the rejection bit
    uint16_t statusBits = 0;           // ORed into the status word (bits 4, 11, 15)
    uint8_t noise = 0;                 // 0..127
    bool overwritesTableArea = false;  // the stream-table check reads back changed bytes
  };

  EncoderChip0Model(uint8_t address, ICardHost& clock);

  Knobs& Encoder() { return knobs_; }
  // A board pin the chip's power hangs on changed.
  void OnPin(uint8_t pin, bool level);
  struct PinChange {
    SimTime at;
    uint8_t pin;
    bool level;
  };
  const std::vector<PinChange>& PinLog() const { return pins_; }

  uint8_t ChipState() const { return state_; }
  uint16_t StatusWord() const;
  bool PoweredOn() const { return powered_; }
  uint32_t Starts() const { return starts_; }
  // Memory as written (0xE0) by address.
  std::optional<uint32_t> MemoryWord(uint32_t address) const;
  // The stream tables loaded with 0xC2, by table number.
  const std::map<uint8_t, std::vector<uint8_t>>& Tables() const { return tables_; }
  // The data of the last write of a command.
  std::optional<std::vector<uint8_t>> LastWrite(uint8_t command) const;
  // Every write the chip took, in order: a command byte with its data, or a
  // one-byte command (a register byte followed by a read is not a write).
  struct ChipWrite {
    SimTime at;
    uint8_t command;
    std::vector<uint8_t> data;
    bool operator==(const ChipWrite& o) const { return command == o.command && data == o.data; }
  };
  const std::vector<ChipWrite>& Writes() const { return writes_; }
  void ClearWrites() { writes_.clear(); }

  // The stream while encoding (a transport-stream port pulls from it).
  SyntheticAvStream& Stream() { return stream_; }
  ITransportStreamSource& Source() { return stream_; }
  // What the configuration asks for.
  SyntheticStreamFormat ConfiguredFormat() const;

  bool OnStart(bool read) override;
  void OnStop() override;

 protected:
  uint8_t ReadAt(uint32_t reg, uint32_t index) override;
  void MessageEnded(const Transaction& message) override;

 private:
  void Command(uint8_t command);
  void Complete(uint8_t command);

  Knobs knobs_;
  uint8_t state_ = kStateIdle;
  uint16_t status_ = 0;
  bool powered_ = true;
  uint32_t starts_ = 0;
  EventId completion_ = 0;
  std::optional<uint8_t> pendingCommand_;  // a one-byte write not followed by a read
  uint8_t readRegister_ = 0;
  uint32_t readAddress_ = 0;
  std::map<uint32_t, uint8_t> memory_;
  std::map<uint8_t, std::vector<uint8_t>> tables_;
  std::map<uint8_t, std::vector<uint8_t>> lastWrites_;
  std::vector<PinChange> pins_;
  std::vector<ChipWrite> writes_;
  SyntheticAvStream stream_;
};

}  // namespace sim
