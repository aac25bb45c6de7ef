// The two-channel MPEG encoder chip behind a mailbox (encoder variant 5) as
// the card carries it on I2C.
//
// Its 32-bit register space is reached with eight-byte writes (four address
// bytes, least significant first, then four data bytes) and with a four-byte
// address write followed by a four-byte read. Three registers make the
// mailbox: the host clears the reply register (0x10FC) with all ones, puts a
// message into 0x3050 (command, channel, two argument bytes) and rings the
// doorbell (0x3020); a little later the chip answers in the reply register
// with the command, the channel (or the version selector) and two result
// bytes. A reset pulse on its reset pin (low, then high) reboots the chip,
// which answers nothing until it has booted.
//
// Each channel keeps what it was told (standard, frame rate, bit rate,
// picture size and the other settings) and, between its start and stop
// commands, produces its program stream in 184-byte payloads behind 4-byte
// transport headers, offered as a transport-stream source.
//
// Knobs: the firmware version word (read by selector, high byte first),
// the reply delay or no reply at all, replies that name another command,
// the result of the two-byte commands, starts refused (left unanswered),
// the boot time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "sim/bridge/card_host.h"
#include "sim/bridge/i2c_bus.h"
#include "sim/chips/encoder_chip_stream.h"
#include "sim/chips/timed_register_chip.h"

namespace sim {

class EncoderChip5Model : public I2cSlave {
 public:
  // Mailbox registers.
  static constexpr uint32_t kReplyRegister = 0x10FC;
  static constexpr uint32_t kMessageRegister = 0x3050;
  static constexpr uint32_t kDoorbellRegister = 0x3020;
  // Commands with a meaning in the model.
  static constexpr uint8_t kStatus = 0;
  static constexpr uint8_t kStart = 1;
  static constexpr uint8_t kStop = 2;
  static constexpr uint8_t kBitRate = 14;  // units of 125,000 bit/s
  static constexpr uint8_t kWidth = 16;
  static constexpr uint8_t kHeight = 18;
  static constexpr uint8_t kStandard = 24;
  static constexpr uint8_t kFrameRate = 28;
  static constexpr uint8_t kVersion = 252;
  static constexpr uint32_t kAudioRate = 224'000;

  struct Knobs {
    uint16_t version = 0x0200;
    std::optional<SimTime> replyDelay = 30 * kMs;  // none: the chip never answers
    bool replyNamesOtherCommand = false;           // an answer, but to another command
    uint8_t twoByteResult = 0;                     // reply byte 3 of commands 16 and 18
    uint32_t refuseStarts = 0;                     // this many start commands go unanswered
    SimTime bootTime = 1000 * kMs;
  };

  struct Message {
    SimTime at;
    uint8_t command;
    uint8_t channel;  // or the version selector
    uint8_t arg0;
    uint8_t arg1;
    bool operator==(const Message& o) const {
      return command == o.command && channel == o.channel && arg0 == o.arg0 && arg1 == o.arg1;
    }
  };
  struct RegisterWrite {
    SimTime at;
    uint32_t address;
    uint32_t data;  // little-endian, as written
  };
  struct PinChange {
    SimTime at;
    uint8_t pin;
    bool level;
  };

  // `resetPin` and `powerPins` are the board pins the chip hangs on.
  EncoderChip5Model(uint8_t address, ICardHost& clock, uint8_t resetPin);
  ~EncoderChip5Model() override;

  Knobs& Encoder() { return knobs_; }
  void OnPin(uint8_t pin, bool level);
  const std::vector<PinChange>& PinLog() const { return pins_; }
  uint32_t Resets() const { return resets_; }
  bool Booted() const { return booted_; }

  // Every doorbell message, every register write.
  const std::vector<Message>& Messages() const { return messages_; }
  const std::vector<RegisterWrite>& Writes() const { return writes_; }
  void ClearLog() {
    messages_.clear();
    writes_.clear();
  }
  // Messages of one command, in order.
  std::vector<Message> MessagesOf(uint8_t command) const;

  // A channel's settings as last written (by command), and its stream.
  std::optional<uint16_t> Setting(uint8_t channel, uint8_t command) const;
  bool Encoding(uint8_t channel) const { return channels_[channel & 1].encoding; }
  SyntheticAvStream& Stream(uint8_t channel) { return *channels_[channel & 1].stream; }
  ITransportStreamSource& Source(uint8_t channel) { return *channels_[channel & 1].stream; }
  SyntheticStreamFormat ConfiguredFormat(uint8_t channel) const;

  bool OnStart(bool read) override;
  bool OnWrite(uint8_t byte) override;
  uint8_t OnRead(bool masterAcks) override;
  void OnStop() override;

 private:
  struct Channel {
    bool encoding = false;
    std::map<uint8_t, uint16_t> settings;
    std::unique_ptr<SyntheticAvStream> stream;
  };
  void EndMessage();
  void Ring();
  void Answer(Message m);
  bool NewForms() const {
    return knobs_.version == 0x0102 || knobs_.version == 0x0103 || knobs_.version >= 0x0200;
  }
  uint64_t After(SimTime delay, std::function<void()> action);

  ICardHost& clock_;
  uint8_t resetPin_;
  Knobs knobs_;
  bool booted_ = true;
  bool resetLow_ = false;
  uint32_t resets_ = 0;
  uint32_t startsRefused_ = 0;
  uint32_t reply_ = 0xFFFFFFFF;
  uint32_t message_ = 0;
  uint32_t readAddress_ = 0;
  Channel channels_[2];
  // The message in progress.
  bool inMessage_ = false;
  bool reading_ = false;
  std::vector<uint8_t> bytes_;
  uint32_t readIndex_ = 0;
  std::vector<Message> messages_;
  std::vector<RegisterWrite> writes_;
  std::vector<PinChange> pins_;
  std::set<uint64_t> pending_;
};

}  // namespace sim
