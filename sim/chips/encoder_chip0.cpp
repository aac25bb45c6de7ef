/*
 * Models encoder variant 0 on top of the timed register chip, whose framing hands each finished
 * message to MessageEnded. A data write is logged, kept as the command's last write and applied to
 * memory, stream tables or power. A write with no data is held until the next start or stop shows
 * whether it selected a register for a read or was a one-byte command. Reset, start and stop
 * complete after a scheduled delay, and Complete moves the chip state and starts or stops the
 * stream. ReadAt answers from the last selected register, and ConfiguredFormat builds the stream
 * format from the last writes and the loaded tables.
 */
#include "sim/chips/encoder_chip0.h"

namespace sim {

namespace {
// Reads four bytes, most significant first; callers check that there are at least four.
constexpr uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
}  // namespace

EncoderChip0Model::EncoderChip0Model(uint8_t address, ICardHost& clock)
    : TimedRegisterChip("encoder 0", address, 1, 256, clock), stream_(clock) {}

void EncoderChip0Model::OnPin(uint8_t pin, bool level) {
  if (pin != kPowerPinA && pin != kPowerPinB) return;
  // Only the two power pins are logged; changes on any other pin are dropped.
  pins_.push_back({Now(), pin, level});
}

uint16_t EncoderChip0Model::StatusWord() const {
  // Knob bits are ORed in, so they show whatever the chip's own status holds.
  return uint16_t(status_ | knobs_.statusBits);
}

std::optional<uint32_t> EncoderChip0Model::MemoryWord(uint32_t address) const {
  uint32_t word = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    auto it = memory_.find(address + i);
    // The word counts only if all four bytes were written; the first byte becomes the most
    // significant one.
    if (it == memory_.end()) return std::nullopt;
    word = word << 8 | it->second;
  }
  return word;
}

std::optional<std::vector<uint8_t>> EncoderChip0Model::LastWrite(uint8_t command) const {
  auto it = lastWrites_.find(command);
  if (it == lastWrites_.end()) return std::nullopt;
  return it->second;
}

bool EncoderChip0Model::OnStart(bool read) {
  // The base call finishes the previous message first, so MessageEnded has already run and may
  // have set pendingCommand_.
  bool ack = TimedRegisterChip::OnStart(read);  // ends the message before
  if (pendingCommand_) {
    // A register byte followed by a read selects what is read; followed by
    // anything else it was a command.
    if (!read) Command(*pendingCommand_);
    pendingCommand_.reset();
  }
  return ack;
}

void EncoderChip0Model::OnStop() {
  TimedRegisterChip::OnStop();
  if (pendingCommand_) {
    // A stop right after a write with no data means that byte was a one-byte command.
    Command(*pendingCommand_);
    pendingCommand_.reset();
  }
}

void EncoderChip0Model::MessageEnded(const Transaction& message) {
  if (message.read) return;
  uint8_t command = uint8_t(message.reg);
  // Every write, data writes included, becomes the register that later reads answer from.
  readRegister_ = command;
  if (message.bytes.empty()) {
    pendingCommand_ = command;
    return;
  }
  // A data write: a configuration step, a memory access or power.
  writes_.push_back({Now(), command, message.bytes});
  // Each data write clears the rejection bit, then sets it again if this command is the refused
  // one.
  status_ &= uint16_t(~kStatusRejected);
  if (knobs_.refuse && *knobs_.refuse == command) status_ |= kStatusRejected;
  lastWrites_[command] = message.bytes;
  const std::vector<uint8_t>& b = message.bytes;
  switch (command) {
    case kStreamTable:
      // The first byte is the table number and the rest is the table. Loading the same number
      // again replaces it.
      tables_[b[0]] = std::vector<uint8_t>(b.begin() + 1, b.end());
      break;
    case kMemoryWrite:
      if (b.size() >= 4) {
        uint32_t address = Be32(b, 0);
        // The data bytes go to consecutive addresses starting at the big-endian address.
        for (size_t i = 4; i < b.size(); ++i) memory_[address + uint32_t(i - 4)] = b[i];
      }
      break;
    case kMemoryRead:
      // A write shorter than four bytes leaves the previous read address in place.
      if (b.size() >= 4) readAddress_ = Be32(b, 0);
      break;
    case kPower:
      // Power bytes other than the on and off values change nothing.
      if (b[0] == kPowerOn) powered_ = true;
      if (b[0] == kPowerOff) {
        // The output stops; the firmware's state stays until a reset.
        powered_ = false;
        stream_.Stop();
      }
      break;
    default:
      break;
  }
}

uint8_t EncoderChip0Model::ReadAt(uint32_t, uint32_t index) {
  switch (readRegister_) {
    case kStatusRegister: {
      uint16_t status = StatusWord();
      // Index 0 is the high byte; every later index returns the low byte.
      return index == 0 ? uint8_t(status >> 8) : uint8_t(status);
    }
    case kStateRegister:
      return state_;
    case kVersionRegister:
      // For example, version 87 reads back as 5 and 7.
      return index == 0 ? uint8_t(knobs_.version / 16) : uint8_t(knobs_.version % 16);
    case kMemoryRead: {
      // The noise address returns the noise knob in its fourth byte and zeros elsewhere, whatever
      // was written there.
      if (readAddress_ == kNoiseAddress) return index == 3 ? knobs_.noise : 0;
      if (knobs_.overwritesTableArea && index == 0) return 0x47;
      auto it = memory_.find(readAddress_ + index);
      // Bytes never written read as zero.
      return it != memory_.end() ? it->second : 0;
    }
    default:
      return 0;
  }
}

void EncoderChip0Model::Command(uint8_t command) {
  // One-byte commands are logged with empty data, even when they are refused or unknown.
  writes_.push_back({Now(), command, {}});
  status_ &= uint16_t(~(kStatusDone | kStatusRejected));
  if (knobs_.refuse && *knobs_.refuse == command) {
    status_ |= kStatusRejected;
    return;
  }
  // Only reset, start and stop ever set the completion bit; any other one-byte command leaves it
  // clear.
  if (command != kReset && command != kStart && command != kStop) return;
  // A new command cancels any earlier pending completion, so only the latest one completes.
  Cancel(completion_);
  if (knobs_.neverCompletes) return;
  completion_ = After(knobs_.commandDelay, [this, command] {
    completion_ = 0;
    Complete(command);
  });
}

void EncoderChip0Model::Complete(uint8_t command) {
  status_ |= kStatusDone;
  switch (command) {
    case kReset:
    case kStop:
      state_ = kStateIdle;
      stream_.Stop();
      break;
    case kStart:
      state_ = kStateEncoding;
      ++starts_;
      stream_.Start(ConfiguredFormat());
      break;
    default:
      break;
  }
}

SyntheticStreamFormat EncoderChip0Model::ConfiguredFormat() const {
  SyntheticStreamFormat f;
  auto last = [this](uint8_t command, size_t at, uint32_t missing) -> uint32_t {
    auto it = lastWrites_.find(command);
    return it != lastWrites_.end() && it->second.size() > at ? it->second[at] : missing;
  };
  // last() returns the given byte of the command's last write, or the default when that write is
  // missing or too short.
  bool lines525 = last(kSystem, 0, 0) == 1;
  f.frameRate30 = lines525;
  uint32_t full = lines525 ? 480 : 576;
  switch (last(kPictureSize, 0, 0)) {
    case 1:
      f.width = 480, f.height = full;
      break;
    case 2:
      f.width = 352, f.height = full;
      break;
    case 3:
      // For example, system 1 with picture size 3 gives 352 by 240.
      f.width = 352, f.height = full / 2;
      break;
    default:
      f.width = 720, f.height = full;
      break;
  }
  switch (last(kContainer, 0, 4)) {
    case 5:
      f.container = StreamContainer::Transport;
      break;
    case 1:
      f.container = StreamContainer::AudioElementary;
      break;
    case 0:
      f.container = StreamContainer::VideoElementary;
      break;
    default:
      f.container = StreamContainer::Program;
      break;
  }
  // The rate is two bytes, high byte first, in thousands. The defaults 0x1B58 and 0x187A give
  // 7,000,000 and 6,266,000.
  f.muxRate = uint64_t(last(kTotalRate, 0, 0x1B) << 8 | last(kTotalRate, 1, 0x58)) * 1000;
  f.videoRate = uint64_t(last(kMaxVideoRate, 0, 0x18) << 8 | last(kMaxVideoRate, 1, 0x7A)) * 1000;
  // Any nonzero byte, or no write at all, selects the higher audio rate.
  f.audioRate = last(kAudioRate, 0, 1) != 0 ? 384'000 : 256'000;
  // Tables come out in table-number order, not in load order.
  for (const auto& [number, bytes] : tables_) f.tables.push_back(bytes);
  return f;
}

}  // namespace sim
