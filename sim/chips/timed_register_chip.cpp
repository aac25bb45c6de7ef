/*
 * Bus callbacks build one Transaction per message: sub-address bytes set the pointer, data bytes
 * pass through ranges, ports, the register file and hooks, and each ended message is logged, then
 * handed to MessageEnded. Clock events are tracked until they fire or are cancelled.
 */
#include "sim/chips/timed_register_chip.h"

namespace sim {

// Registers start at 0; size must be non-zero, as every access wraps modulo it.
TimedRegisterChip::TimedRegisterChip(std::string name, uint8_t address, uint32_t subAddressBytes,
                                     uint32_t size, ICardHost& clock)
    : I2cSlave(address),
      name_(std::move(name)),
      clock_(clock),
      regs_(size, 0),
      subAddressBytes_(subAddressBytes) {}

TimedRegisterChip::~TimedRegisterChip() {
  // Only ids still pending: a fired event has already removed its own.
  for (EventId id : pending_) clock_.CancelEvent(id);
}

void TimedRegisterChip::AddDataPort(uint32_t reg, PortSink sink) {
  ports_[reg] = std::move(sink);
}

// Hooks add up and run in the order given, while a port or read source replaces the one before.
void TimedRegisterChip::OnWrite(uint32_t reg, WriteHook hook) {
  writeHooks_[reg].push_back(std::move(hook));
}

void TimedRegisterChip::OnRead(uint32_t reg, ReadSource source) {
  readSources_[reg] = std::move(source);
}

TimedRegisterChip::EventId TimedRegisterChip::After(SimTime delay, std::function<void()> action) {
  // The id is known only once scheduled; the wrapper finds it through a
  // shared cell so a fired event leaves the pending set.
  auto cell = std::make_shared<EventId>(0);
  EventId id = clock_.ScheduleAfter(delay, [this, cell, action = std::move(action)] {
    pending_.erase(*cell);
    action();
  });
  *cell = id;
  pending_.insert(id);
  return id;
}

void TimedRegisterChip::Cancel(EventId& id) {
  if (id == 0) return;
  // An id that has fired is no longer pending, so the clock is not asked to cancel it.
  if (pending_.erase(id) != 0) clock_.CancelEvent(id);
  id = 0;
}

std::vector<TimedRegisterChip::Transaction> TimedRegisterChip::WritesTo(uint32_t reg) const {
  std::vector<Transaction> found;
  for (const Transaction& t : log_)
    if (!t.read && t.reg == reg && !t.bytes.empty()) found.push_back(t);
  return found;
}

std::vector<uint8_t> TimedRegisterChip::ValuesWritten(uint32_t reg) const {
  std::vector<uint8_t> values;
  for (const Transaction& t : log_) {
    if (t.read) continue;
    // A port takes every byte of the message; otherwise byte i went to reg + i, so 0x11, 0x22
    // written at 0x05 gives 0x22 to 0x06.
    bool port = ports_.count(t.reg) != 0;
    for (size_t i = 0; i < t.bytes.size(); ++i)
      if ((port ? t.reg : t.reg + i) == reg) values.push_back(t.bytes[i]);
  }
  return values;
}

bool TimedRegisterChip::OnStart(bool read) {
  // A repeated start closes the write part first, so it is logged and ended as a message of its
  // own.
  EndMessage();
  inMessage_ = true;
  current_ = Transaction{Now(), read, pointer_, {}};
  // A read keeps the pointer a prior write left; a write's first bytes are its sub-address again.
  if (!read) subAddressSeen_ = 0;
  readIndex_ = 0;
  return true;
}

bool TimedRegisterChip::OnWrite(uint8_t byte) {
  if (subAddressSeen_ < subAddressBytes_) {
    // Most significant first: with two sub-address bytes, 0x05 then 0x23 give 0x523.
    pointer_ = subAddressSeen_ == 0 ? byte : ((pointer_ << 8) | byte);
    ++subAddressSeen_;
    current_.reg = pointer_;
    return true;
  }
  current_.bytes.push_back(byte);
  uint32_t reg = pointer_ % regs_.size();
  auto port = ports_.find(reg);
  // A port swallows the byte and the pointer stays, unless a range covers the register.
  if (port != ports_.end() && RangeFor(reg) == nullptr) {
    port->second(byte);
    return true;
  }
  WriteAt(reg, byte);
  ++pointer_;
  return true;
}

uint8_t TimedRegisterChip::OnRead(bool masterAcks) {
  (void)masterAcks;
  uint8_t byte = ReadAt(pointer_ % regs_.size(), readIndex_++);
  ++pointer_;
  current_.bytes.push_back(byte);
  return byte;
}

void TimedRegisterChip::OnStop() {
  EndMessage();
}

void TimedRegisterChip::EndMessage() {
  // Keeps the stop after a repeated start from logging a second time.
  if (!inMessage_) return;
  inMessage_ = false;
  log_.push_back(current_);
  MessageEnded(log_.back());
}

RegisterRange* TimedRegisterChip::RangeFor(uint32_t reg) const {
  for (RegisterRange* range : ranges_)
    if (range->Covers(reg)) return range;
  return nullptr;
}

uint8_t TimedRegisterChip::ReadAt(uint32_t reg, uint32_t index) {
  (void)index;
  if (RegisterRange* range = RangeFor(reg)) return range->Read(reg);
  auto source = readSources_.find(reg);
  if (source != readSources_.end()) return source->second(reg);
  return regs_[reg];
}

void TimedRegisterChip::WriteAt(uint32_t reg, uint8_t value) {
  if (RegisterRange* range = RangeFor(reg)) {
    range->Write(reg, value);
    return;
  }
  // Stored before the hooks run, so a hook reading Reg sees the new value; a range's writes skip
  // both.
  regs_[reg] = value;
  auto hooks = writeHooks_.find(reg);
  if (hooks != writeHooks_.end())
    for (auto& hook : hooks->second) hook(reg, value);
}

}  // namespace sim
