/*
 * Drives the bridge's clock generation unit. The constructor runs Init, which writes the ten init
 * registers, reads each divider once and derives its frequency, then switches on every channel
 * clock line. SetClockSetting reprograms a divider only when its kept frequency differs, and
 * dividers 5 and 6 move through their two requests. SetPowerState parks and restores the unit
 * across a suspend, and the destructor writes the start-up divider values back. Until set-up has
 * succeeded, each public call except GetClockSetting returns status_.
 */
#include "driver/bridge/bridge_clock.h"

#include <initializer_list>

namespace {
// Registers written to 1 by Init, in order; the first eight are also written
// when the clocks are parked for a suspend.
constexpr uint32_t kInitRegisters[10] = {0x130F8, 0x130EC, 0x130F0, 0x130F4, 0x13118,
                                         0x13120, 0x130FC, 0x1310C, 0x13104, 0x13114};
// Dividers rewritten with their kept settings on resume, in order.
constexpr uint32_t kResumeDividers[10] = {4, 2, 5, 6, 7, 8, 9, 10, 11, 12};
}  // namespace

CBridgeClock::CBridgeClock(CCguBlock* cgu, COsServices* services) : cgu_(cgu), services_(services) {
  if (!services_ || !cgu_) return;
  delay_ = services_->CreateDelay();
  if (!delay_) return;
  status_ = Status::Ok;
  Init();
  EnableChannelClock(kAllChannels);
}

CBridgeClock::~CBridgeClock() {
  // Only a clock whose set-up read the dividers knows their start-up values;
  // one that failed before leaves the dividers as they are.
  bool usable = status_ == Status::Ok;
  status_ = Status::NotInitialised;
  if (usable)
    for (uint32_t i = 0; i < kDividers; ++i) cgu_->Divider(i).Write(startupValue_[i]);
  delete delay_;
}

int CBridgeClock::LineOf(uint32_t channel) {
  switch (channel) {
    case 0:
    case 2:
      return 0;
    case 3:
    case 5:
      return 1;
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
      return int(channel) - 4;
    default:
      return -1;
  }
}

int CBridgeClock::PartnerOf(uint32_t channel) {
  switch (channel) {
    case 0:
      return 2;
    case 2:
      return 0;
    case 3:
      return 5;
    case 5:
      return 3;
    default:
      return -1;
  }
}

bool* CBridgeClock::FlagOf(uint32_t channel) {
  return LineOf(channel) >= 0 ? &enabled_[channel] : nullptr;
}

// Sleep(1) is tried first; if it fails, twenty Stall(50) calls take its place.
void CBridgeClock::WaitOneMillisecond() {
  if (delay_->Sleep(1) != Status::Ok)
    for (int i = 0; i < 20; ++i) delay_->Stall(50);
}

void CBridgeClock::WriteInitRegisters(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) cgu_->At(kInitRegisters[i]).Write(1);
}

DrvStatus CBridgeClock::Init() {
  if (status_ != Status::Ok) return status_;
  WriteInitRegisters(10);
  for (uint32_t i = 0; i < kDividers; ++i) {
    uint32_t value = cgu_->Divider(i).Read();
    startupValue_[i] = value;
    setting_[i] = value;
    // Bits 11-18 hold -d as a signed byte; 0x80 stands for d = 128.
    int32_t d = -int32_t(int8_t((value >> 11) & 0xFF));
    // n works out as e: a divider encoded with d = 1 holds 24 in bits 3-10, so n = 25 and the
    // frequency is 1 * 2500 / 25 = 100. n == 0 keeps 0 instead of dividing.
    uint16_t n = uint16_t(((value >> 3) & 0xFF) + d);
    frequency_[i] = n == 0 ? 0 : uint32_t(d * 2500 / int32_t(n));
  }
  // Both requests of a shared divider begin at its start-up frequency, so neither one moves it
  // until a request changes.
  for (uint32_t s = 0; s < 2; ++s) {
    uint32_t f = frequency_[5 + s];
    shared_[s] = {f, f, f};
  }
  return Status::Ok;
}

void CBridgeClock::ProgramLine(uint32_t k) {
  cgu_->At(0x13124 + 4 * k).Write(1);
  cgu_->At(0x13014 + 4 * k).Write(1);
  cgu_->At(0x1304C + 4 * k).Write(0);
  cgu_->At(0x131F4 + 4 * k).Write(1);
}

DrvStatus CBridgeClock::EnableChannelClock(uint32_t channel) {
  if (status_ != Status::Ok) return status_;
  if (channel == kAllChannels) {
    // The all-channels path writes each register kind across all eight lines before it moves on to
    // the next kind, and then waits once.
    for (uint32_t k = 0; k < 8; ++k) cgu_->At(0x13124 + 4 * k).Write(1);
    for (uint32_t k = 0; k < 8; ++k) cgu_->At(0x13014 + 4 * k).Write(1);
    for (uint32_t k = 0; k < 8; ++k) cgu_->At(0x1304C + 4 * k).Write(0);
    for (uint32_t k = 0; k < 8; ++k) cgu_->At(0x131F4 + 4 * k).Write(1);
    for (uint32_t c : {0u, 2u, 3u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) enabled_[c] = true;
    WaitOneMillisecond();
    return Status::Ok;
  }
  bool* flag = FlagOf(channel);
  if (!flag) return Status::Ok;
  *flag = true;
  int partner = PartnerOf(channel);
  // A shared line is programmed only once both partners are on: EnableChannelClock(0) with channel
  // 2 off just sets the flag.
  if (partner >= 0 && !enabled_[partner]) return Status::Ok;
  ProgramLine(uint32_t(LineOf(channel)));
  WaitOneMillisecond();
  return Status::Ok;
}

DrvStatus CBridgeClock::DisableChannelClock(uint32_t channel) {
  if (status_ != Status::Ok) return status_;
  bool* flag = FlagOf(channel);
  if (!flag) return Status::Ok;
  *flag = false;
  int partner = PartnerOf(channel);
  if (partner >= 0 && !enabled_[partner]) return Status::Ok;
  uint32_t k = uint32_t(LineOf(channel));
  cgu_->At(0x1304C + 4 * k).Write(k + 2);
  cgu_->At(0x131F4 + 4 * k).Write(0);
  WaitOneMillisecond();
  return Status::Ok;
}

DrvStatus CBridgeClock::SetPowerState(uint32_t state) {
  if (status_ != Status::Ok) return status_;
  switch (state) {
    case 0:
    case 3:
      powerState_ = state;
      return Status::Ok;
    case 2:
      // Only a suspend that comes from 1 parks the clocks, with the first eight init registers.
      if (powerState_ == 1) WriteInitRegisters(8);
      // The bridge's first suspend comes straight from 0: the state is kept
      // from there too, or no resume would ever write the unit's enables,
      // lines and dividers again after the card lost them.
      if (powerState_ == 0 || powerState_ == 1) powerState_ = 2;
      return Status::Ok;
    case 1:
      // A resume acts only from 2; it writes all ten init registers, every line, and then the kept
      // divider settings.
      if (powerState_ != 2) return Status::Ok;
      WriteInitRegisters(10);
      EnableChannelClock(kAllChannels);
      for (uint32_t d : kResumeDividers) cgu_->Divider(d).Write(setting_[d]);
      powerState_ = 1;
      return Status::Ok;
    default:
      return Status::NotSupported;
  }
}

DrvStatus CBridgeClock::GetClockSetting(uint32_t index, uint32_t* frequency) const {
  // 14 and 15 read the kept frequency of dividers 5 and 6, not the requests of their B requesters.
  if (!frequency || index > 15) return Status::BadArgument;
  if (index < kDividers)
    *frequency = frequency_[index];
  else
    *frequency = frequency_[index == 14 ? 5 : 6];
  return Status::Ok;
}

void CBridgeClock::ProgramDivider(uint32_t divider, uint32_t f) {
  uint32_t d = 1;
  while ((2500 * d) / f == 0) ++d;
  uint32_t e = (2500 * d) / f;
  frequency_[divider] = 2500 * d / e;
  uint32_t value = 4;
  if ((10 * d) / e < 5) value |= 1;
  value |= ((e - d) & 0xFF) << 3;
  value |= ((0u - d) & 0xFF) << 11;
  setting_[divider] = value;
  CMmioRegister& reg = cgu_->Divider(divider);
  // The value goes out with bit 1 set and is polled up to f times, Stall(10) each, until the
  // readback equals value; otherwise value is written again without bit 1.
  reg.Write(value | 2);
  uint32_t last = value;
  for (uint32_t i = 0; i < f; ++i) {
    delay_->Stall(10);
    last = reg.Read();
    if (last == value) break;
  }
  if (last != value) reg.Write(value);
}

DrvStatus CBridgeClock::SetClockSetting(int32_t index, uint32_t frequency) {
  if (status_ != Status::Ok) return status_;
  if (index < 0 || index > 15) return Status::BadArgument;
  // Out-of-range requests are clamped, not refused: 5000 runs at 2500 and 1 runs at 10.
  if (frequency < kMinimumFrequency) frequency = kMinimumFrequency;
  if (frequency > kMaximumFrequency) frequency = kMaximumFrequency;
  uint32_t i = uint32_t(index);
  if (i != 5 && i != 6 && i != 14 && i != 15) {
    // The comparison uses the achieved frequency, so asking for 200 twice programs the divider
    // both times, since 208 != 200.
    if (frequency_[i] != frequency) ProgramDivider(i, frequency);
    return Status::Ok;
  }
  uint32_t divider = (i == 5 || i == 14) ? 5 : 6;
  SharedDivider& s = shared_[divider - 5];
  bool isA = i == 5 || i == 6;
  uint32_t& mine = isA ? s.requestA : s.requestB;
  uint32_t other = isA ? s.requestB : s.requestA;
  if (mine == frequency) return Status::Ok;
  mine = frequency;
  // The divider returns to start-up as soon as one requester asks for it while the other differs,
  // and it moves elsewhere only when both ask for the same value. With start-up 100: A=200 while
  // B=100 changes nothing; B=200 then programs 208; A=100 then programs 100.
  if (frequency == s.startup) {
    if (other != frequency) ProgramDivider(divider, frequency);
  } else if (other == frequency) {
    ProgramDivider(divider, frequency);
  }
  return Status::Ok;
}
