/*
 * Models encoder variant 5 as a bare I2C slave with its own framing: bytes are gathered from a
 * start until the next start or stop. A four-byte write sets the read address, and an eight-byte
 * write stores little-endian data at a little-endian address. Writing the doorbell register logs
 * the message register as a Message and, once the chip has booted, schedules Answer, which changes
 * the channel's settings or stream and packs a reply word for OnRead. The reset pin stops
 * everything while low and starts a boot timer on release. Every scheduled event is tracked so the
 * destructor can cancel it.
 */
#include "sim/chips/encoder_chip5.h"

#include <memory>

namespace sim {

namespace {
// Reads four bytes, least significant first.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}
}  // namespace

EncoderChip5Model::EncoderChip5Model(uint8_t address, ICardHost& clock, uint8_t resetPin)
    : I2cSlave(address), clock_(clock), resetPin_(resetPin) {
  // Each channel gets a stream of its own on the shared clock.
  for (Channel& c : channels_) c.stream = std::make_unique<SyntheticAvStream>(clock);
}

EncoderChip5Model::~EncoderChip5Model() {
  // Cancelling what is still pending keeps callbacks from running after the object is gone.
  for (uint64_t id : pending_) clock_.CancelEvent(id);
}

uint64_t EncoderChip5Model::After(SimTime delay, std::function<void()> action) {
  // The event id is known only after scheduling, so it goes into a shared cell. The callback can
  // then remove its own id when it fires.
  auto cell = std::make_shared<uint64_t>(0);
  uint64_t id = clock_.ScheduleAfter(delay, [this, cell, action = std::move(action)] {
    pending_.erase(*cell);
    action();
  });
  *cell = id;
  pending_.insert(id);
  return id;
}

void EncoderChip5Model::OnPin(uint8_t pin, bool level) {
  // Every pin change is logged, but only the reset pin acts.
  pins_.push_back({clock_.Now(), pin, level});
  if (pin != resetPin_) return;
  if (!level) {
    // Held in reset: everything stops.
    resetLow_ = true;
    booted_ = false;
    for (Channel& c : channels_) {
      c.encoding = false;
      c.stream->Stop();
    }
    // The reply word reads all ones while the chip is held in reset.
    reply_ = 0xFFFFFFFF;
    return;
  }
  // A high level without a preceding low is ignored, so it cannot start a second boot.
  if (!resetLow_) return;
  resetLow_ = false;
  ++resets_;
  uint32_t generation = resets_;
  // The generation check drops this boot when another reset came before the boot time.
  After(knobs_.bootTime, [this, generation] {
    if (generation == resets_ && !resetLow_) booted_ = true;
  });
}

std::vector<EncoderChip5Model::Message> EncoderChip5Model::MessagesOf(uint8_t command) const {
  std::vector<Message> found;
  for (const Message& m : messages_)
    if (m.command == command) found.push_back(m);
  return found;
}

std::optional<uint16_t> EncoderChip5Model::Setting(uint8_t channel, uint8_t command) const {
  // Only the low bit of the channel number picks the settings.
  const auto& s = channels_[channel & 1].settings;
  auto it = s.find(command);
  if (it == s.end()) return std::nullopt;
  return it->second;
}

bool EncoderChip5Model::OnStart(bool read) {
  // A repeated start finishes the message before it, just as a stop does.
  EndMessage();
  inMessage_ = true;
  reading_ = read;
  bytes_.clear();
  readIndex_ = 0;
  return true;
}

bool EncoderChip5Model::OnWrite(uint8_t byte) {
  bytes_.push_back(byte);
  return true;
}

uint8_t EncoderChip5Model::OnRead(bool) {
  uint32_t value = readAddress_ == kReplyRegister ? reply_ : 0;
  // The value is sent least significant byte first and repeats every four bytes. Any address other
  // than the reply register reads as zero.
  uint8_t byte = uint8_t(value >> (8 * (readIndex_ % 4)));
  ++readIndex_;
  return byte;
}

void EncoderChip5Model::OnStop() {
  EndMessage();
}

void EncoderChip5Model::EndMessage() {
  if (!inMessage_) return;
  inMessage_ = false;
  // A read message leaves no effect when it ends.
  if (reading_) return;
  if (bytes_.size() == 4) {
    // An address for the read that follows, in either byte order.
    uint32_t le = Le32(bytes_, 0), be = Be32(bytes_, 0);
    // The reply register is recognised in either byte order; any other address is taken as
    // little-endian.
    readAddress_ = le == kReplyRegister || be == kReplyRegister ? kReplyRegister : le;
    return;
  }
  // Writes of any length other than 4 or 8 bytes are dropped.
  if (bytes_.size() != 8) return;
  uint32_t address = Le32(bytes_, 0);
  uint32_t data = Le32(bytes_, 4);
  writes_.push_back({clock_.Now(), address, data});
  switch (address) {
    case kReplyRegister:
      reply_ = data;
      break;
    case kMessageRegister:
      message_ = data;
      break;
    case kDoorbellRegister:
      Ring();
      break;
    default:
      break;
  }
}

void EncoderChip5Model::Ring() {
  // The four bytes of the message register, low byte first, become the message fields.
  Message m{clock_.Now(), uint8_t(message_), uint8_t(message_ >> 8), uint8_t(message_ >> 16),
            uint8_t(message_ >> 24)};
  messages_.push_back(m);
  // Before boot, or with no reply delay set, the message is logged but never answered.
  if (!booted_ || !knobs_.replyDelay) return;
  // The first refuseStarts start messages get no answer at all.
  if (m.command == kStart && startsRefused_ < knobs_.refuseStarts) {
    ++startsRefused_;
    return;
  }
  After(*knobs_.replyDelay, [this, m] { Answer(m); });
}

void EncoderChip5Model::Answer(Message m) {
  // A reset between the ring and the answer drops the answer.
  if (!booted_) return;
  uint8_t r2 = 0, r3 = 0;
  Channel& ch = channels_[m.channel & 1];
  switch (m.command) {
    case kVersion:
      // Channel 0 gets the high byte of the version and any other channel the low byte.
      r3 = m.channel == 0 ? uint8_t(knobs_.version >> 8) : uint8_t(knobs_.version);
      break;
    case kStart:
      ch.encoding = true;
      ch.stream->Start(ConfiguredFormat(m.channel));
      break;
    case kStop:
      ch.encoding = false;
      ch.stream->Stop();
      break;
    case 15:
    // Commands 15 and 17 read back the stored width and height as two bytes, or 0 when unset.
    case 17: {
      uint16_t v = Setting(m.channel, m.command == 15 ? kWidth : kHeight).value_or(0);
      r2 = uint8_t(v >> 8);
      r3 = uint8_t(v);
      break;
    }
    case kWidth:
    case kHeight: {
      // In the new forms the value is two bytes, low byte first; otherwise it is arg0 x 16, so 45
      // gives 720.
      uint16_t v = NewForms() ? uint16_t(m.arg0 | m.arg1 << 8) : uint16_t(m.arg0 * 16);
      ch.settings[m.command] = v;
      r3 = knobs_.twoByteResult;
      break;
    }
    case kStatus:
      break;
    default:
      // Any other command stores its first argument as that command's setting.
      ch.settings[m.command] = m.arg0;
      break;
  }
  // The knob makes the reply name the next command number instead.
  uint8_t command = knobs_.replyNamesOtherCommand ? uint8_t(m.command + 1) : m.command;
  // The command goes in the low byte, so it is the first byte OnRead sends.
  reply_ = uint32_t(command) | uint32_t(m.channel) << 8 | uint32_t(r2) << 16 | uint32_t(r3) << 24;
}

SyntheticStreamFormat EncoderChip5Model::ConfiguredFormat(uint8_t channel) const {
  SyntheticStreamFormat f;
  f.container = StreamContainer::WrappedProgram;
  f.width = Setting(channel, kWidth).value_or(720);
  f.height = Setting(channel, kHeight).value_or(576);
  f.frameRate30 = Setting(channel, kFrameRate).value_or(25) == 30;
  // The bit-rate setting is multiplied by 125,000, so the default 56 gives 7,000,000.
  f.videoRate = uint64_t(Setting(channel, kBitRate).value_or(56)) * 125'000;
  f.audioRate = kAudioRate;
  // Room for the pack and packet headers beside the two streams.
  f.muxRate = (f.videoRate + kAudioRate) * 105 / 100;
  // Each channel is wrapped under its own PID, 0x100 plus the channel number.
  f.wrapPid = uint16_t(0x100 + channel);
  return f;
}

}  // namespace sim
