/*
 * Drives the module's silicon tuner by editing a shadow of its registers through numbered
 * bit-field controls, then sending chosen shadow registers over I2C. ComputeChannel turns an RF
 * frequency into channel-control values from fixed band tables. LoadDefaults rebuilds the
 * configuration, the shadow and the controls. SetControl only changes memory, and nothing reaches
 * the chip until WriteShadow runs. Initialisation and tuning therefore set their controls first,
 * then write their register lists, with writes of control register 9 around them.
 */
#include "driver/frontend/silicon_tuner134.h"

#include "driver/os/os_services.h"

using namespace silicon_tuner134;

namespace silicon_tuner134 {

namespace {

constexpr uint32_t MHz(uint32_t mhz) {
  return mhz * 1'000'000;
}

// LO bands (lower edge exclusive, upper inclusive): controls 58..63 and the
// band's start A, end B and divider G.
struct LoBand {
  uint32_t upperHz;
  uint32_t controls[6];
  uint32_t startHz, endHz, divider;
};
// The first row whose upper edge is at or above the RF is taken. Each row keeps G × its upper edge
// at or below 3.6 GHz, so the G × RF product in ComputeChannel fits in 32 bits.
constexpr LoBand kLoBands[] = {
    {42'500'000, {1, 0, 0, 0, 1, 1}, MHz(28), 42'500'000, 64},
    {MHz(56), {1, 0, 1, 0, 1, 1}, 42'500'000, MHz(56), 64},
    {MHz(85), {0, 1, 0, 0, 1, 1}, MHz(56), MHz(85), 32},
    {MHz(112), {0, 1, 1, 0, 1, 1}, MHz(85), MHz(112), 32},
    {MHz(170), {0, 1, 0, 0, 1, 2}, MHz(112), MHz(170), 16},
    {MHz(225), {0, 1, 1, 0, 1, 2}, MHz(170), MHz(225), 16},
    {MHz(300), {0, 1, 0, 0, 1, 4}, MHz(225), MHz(340), 8},
    {MHz(340), {1, 0, 0, 0, 1, 0}, MHz(225), MHz(340), 8},
    {MHz(450), {1, 0, 1, 0, 2, 0}, MHz(340), MHz(450), 8},
    {MHz(680), {0, 1, 0, 1, 1, 0}, MHz(450), MHz(680), 4},
    {MHz(900), {0, 1, 1, 1, 1, 0}, MHz(680), MHz(900), 4},
};

// Tracking-generator bands by T (upper edge inclusive): controls 69, 70
// and the divider H.
struct TrackingBand {
  uint32_t upperHz;
  uint32_t c69, c70, divider;
};
// Every row keeps H × its upper edge at or below 1800 MHz, so the subtraction in tracking[3]
// cannot go below zero.
constexpr TrackingBand kTrackingBands[] = {
    {MHz(50), 6, 0, 36},  {MHz(67), 1, 0, 24}, {MHz(100), 12, 2, 18},
    {MHz(150), 8, 2, 12}, {MHz(200), 0, 2, 8}, {MHz(300), 8, 3, 6},
    {MHz(400), 0, 3, 4},  {MHz(600), 8, 7, 3}, {MHz(900), 0, 7, 2},
};
constexpr uint32_t kMinTrackingHz = MHz(33);

}  // namespace

bool ComputeChannel(uint32_t rf, ChannelValues* out) {
  // Within this range, both table searches always find a row.
  if (rf <= kMinHz || rf > kMaxHz) return false;
  ChannelValues v{};
  v.band[0] = rf <= MHz(75) ? 2 : 3;
  v.band[1] = rf <= MHz(300) ? 3 : rf <= MHz(650) ? 1 : 2;
  v.band[2] = rf <= MHz(75) ? 423 : rf <= MHz(100) ? 222 : rf <= MHz(150) ? 147 : rf <= MHz(200) ? 9 : 0;
  v.band[3] = rf <= MHz(300) ? 1 : 0;
  v.band[4] = rf <= MHz(100) ? 1 : rf <= MHz(200) ? 2 : 3;
  v.band[5] = rf <= MHz(800) ? 1 : 10;
  v.band[6] = rf <= MHz(800) ? 0 : 1;

  const LoBand* lo = nullptr;
  for (const LoBand& b : kLoBands) {
    if (rf <= b.upperHz) {
      lo = &b;
      break;
    }
  }
  for (int i = 0; i < 6; ++i) v.loBand[i] = lo->controls[i];
  const uint32_t a = lo->startHz, b = lo->endHz, g = lo->divider;
  // At 500 MHz (band 450..680 MHz, G 4): vco[0] = 180000 × 32 / 230000 + 8 = 33, n = 31, vco[2] =
  // 1600 × 2^18 / 6400 = 65536, vco[3] = 4 and vco[4] = 0.
  v.vco[0] = ((b - rf) / 1000 * 32) / ((b - a) / 1000) + 8;
  const uint32_t n = (g * rf) / 1000 / 64000;
  v.vco[1] = n;
  // This is what is left of G × RF beyond n steps of 6400, scaled to 18 bits, the width of control
  // 66.
  v.vco[2] = ((g * (rf / 10000) - n * 6400) << 18) / 6400;
  v.vco[3] = ((b - rf) / 1000 * 4) / ((b - a) / 1000) + 1;
  v.vco[4] = v.vco[2] == 0 ? 1 : 0;

  const uint32_t t = rf - kTrackingOffsetHz;
  if (t < kMinTrackingHz) return false;
  const TrackingBand* tb = nullptr;
  for (const TrackingBand& band : kTrackingBands) {
    if (t <= band.upperHz) {
      tb = &band;
      break;
    }
  }
  const uint32_t h = tb->divider;
  v.tracking[0] = tb->c69;
  v.tracking[1] = tb->c70;
  // At 500 MHz, T = 498.25 MHz takes the 600 MHz row (H 3). That gives tracking[2] = 16 × 14947 ×
  // 100 / 16000 = 1494 and tracking[3] = (48,840,000 << 5) / 96,000,000 + 8 = 24.
  v.tracking[2] = 16 * ((h * t) / 100000) * 100 / 16000 + (t > MHz(600) ? 1 : 0);
  v.tracking[3] = (((1600u * 180000u - 1600u * (t / 10000) * h) << 5) / (1600u * 60000u)) + 8;

  // The filter ranges overlap; for example, 300 MHz sets filter[1], filter[3] and filter[4].
  v.trackingFilter = rf >= MHz(43);
  v.filter[0] = v.filter[2] = rf <= 149'999'999 ? 1 : 0;
  v.filter[1] = v.filter[3] = rf >= MHz(150) && rf <= 359'999'999 ? 1 : 0;
  v.filter[4] = rf >= MHz(280) && rf <= 629'999'999 ? 1 : 0;
  v.filter[5] = rf >= MHz(560) ? 1 : 0;
  *out = v;
  return true;
}

}  // namespace silicon_tuner134

CSiliconTuner134::CSiliconTuner134(II2cBus* bus, COsDelay* delay, uint8_t address)
    : bus_(bus), delay_(delay), address_(address) {
  LoadDefaults(MHz(8));
}

void CSiliconTuner134::LoadDefaults(uint32_t bandwidthHz) {
  // These values give ifMode 0, agcMode 1 and trackingFilterType 3, which choose the paths Tune
  // takes.
  config_ =
      Config{1, 0, bandwidthHz, kIfOutputHz, 200, 0, kCrystalHz, 1, 252, 0, 1, 1, 1, 1, 3, 0, kIfOutputHz, 0};
  // The shadow must be loaded before the controls are built, because each control reads its
  // starting bits from it.
  for (uint32_t i = 0; i < kShadowRegisters; ++i) shadow_[i] = kShadowDefaults[i];
  uint32_t c = 0;
  // Bits are gathered from each segment's lo to hi, with segments in order. So control 15 takes
  // its low byte from register 13 and its high byte from register 12. A register missing from the
  // shadow gives 0 bits.
  auto load = [&](const ControlLayout& layout) {
    Control& control = controls_[c++];
    control = Control{};
    control.number = layout.number;
    for (uint32_t s = 0; s < layout.segmentCount; ++s) {
      const Segment& seg = layout.segments[s];
      for (uint32_t bit = seg.lo; bit <= seg.hi && control.size < kMaxControlBits; ++bit) {
        uint8_t value = 0;
        ShadowValue(seg.reg, &value);
        control.reg[control.size] = seg.reg;
        control.bit[control.size] = uint8_t(bit);
        control.value[control.size] = (value >> bit) & 1;
        ++control.size;
      }
    }
  };
  for (const ControlLayout& layout : kInitControls) load(layout);
  for (const ControlLayout& layout : kChannelControls) load(layout);
}

CSiliconTuner134::Control* CSiliconTuner134::Find(uint32_t number) {
  for (Control& c : controls_)
    if (c.number == number) return &c;
  return nullptr;
}

const CSiliconTuner134::Control* CSiliconTuner134::Find(uint32_t number) const {
  for (const Control& c : controls_)
    if (c.number == number) return &c;
  return nullptr;
}

ShadowRegister* CSiliconTuner134::Register(uint8_t address) {
  for (ShadowRegister& r : shadow_)
    if (r.address == address) return &r;
  return nullptr;
}

bool CSiliconTuner134::ShadowValue(uint8_t address, uint8_t* value) const {
  for (const ShadowRegister& r : shadow_) {
    if (r.address == address) {
      *value = r.value;
      return true;
    }
  }
  return false;
}

int32_t CSiliconTuner134::SetControl(uint32_t number, uint32_t value) {
  Control* c = Find(number);
  // A value wider than the control is refused before any bit changes. Control 7 has two bits, so 3
  // is taken and 4 gives -1.
  if (c == nullptr || (c->size < 32 && (value >> c->size) != 0)) return -1;
  for (uint32_t i = 0; i < c->size; ++i) {
    uint8_t bit = (value >> i) & 1;
    c->value[i] = bit;
    // The control keeps its own copy of each bit, and GetControl reads that copy back rather than
    // the shadow.
    if (ShadowRegister* r = Register(c->reg[i]))
      r->value = bit ? uint8_t(r->value | (1u << c->bit[i])) : uint8_t(r->value & ~(1u << c->bit[i]));
  }
  return 0;
}

bool CSiliconTuner134::GetControl(uint32_t number, uint32_t* value) const {
  const Control* c = Find(number);
  if (c == nullptr) return false;
  uint32_t v = 0;
  for (uint32_t i = 0; i < c->size; ++i) v |= uint32_t(c->value[i]) << i;
  *value = v;
  return true;
}

// Each value comes from the shadow (0 for an address it lacks) or from extra, and extra pairs
// always come after the shadow ones. 23 pairs go out as 9, 9 and 5 pairs, which is 19, 19 and 11
// bytes with the end marks.
DrvStatus CSiliconTuner134::WriteShadow(const uint8_t* addresses, uint32_t count, const uint8_t (*extra)[2],
                                        uint32_t extraCount) {
  if (bus_ == nullptr) return Status::NullPointer;
  uint8_t buffer[2 * kPairsPerTransfer + 1];
  uint32_t pairs = 0;
  DrvStatus status = Status::Ok;
  auto flush = [&]() {
    buffer[2 * pairs] = kEndMark;
    status = bus_->Write(address_, buffer, 2 * pairs + 1);
    pairs = 0;
    return status == Status::Ok;
  };
  const uint32_t total = count + extraCount;
  for (uint32_t i = 0; i < total; ++i) {
    uint8_t reg, value = 0;
    if (i < count) {
      reg = addresses[i];
      ShadowValue(reg, &value);
    } else {
      reg = extra[i - count][0];
      value = extra[i - count][1];
    }
    buffer[2 * pairs] = reg;
    buffer[2 * pairs + 1] = value;
    // A failed full transfer ends the call at once. With no pairs at all, nothing is sent and Ok
    // is returned.
    if (++pairs == kPairsPerTransfer && !flush()) return status;
  }
  if (pairs != 0) flush();
  return status;
}

DrvStatus CSiliconTuner134::WriteOne(uint8_t reg, uint8_t value) {
  const uint8_t pair[1][2] = {{reg, value}};
  return WriteShadow(nullptr, 0, pair, 1);
}

// The loaded configuration has agcMode 1, so base comes back unchanged.
uint8_t CSiliconTuner134::ControlRegisterValue(uint8_t base) const {
  return config_.agcMode == 0 ? uint8_t(base | kNoAgc) : base;
}

DrvStatus CSiliconTuner134::SiliconTunerInit(uint32_t bandwidthMhz) {
  // A failed first write returns before any state is reset.
  if (DrvStatus s = WriteOne(kControlRegister, kProgram); s != Status::Ok) return s;
  LoadDefaults(MHz(bandwidthMhz));
  config_.ifLoHz = kIfOutputHz;

  // The IF synthesiser: VCO at 80 x the IF, integer and 16-bit fractional
  // parts of its ratio to the crystal.
  const uint32_t vco = config_.ifOutputHz * kVcoPerIf;
  // With the 4.57 MHz IF, the VCO runs at 365.6 MHz, the divider is 22 and the fraction is (365600
  // − 352000) × 65536 / 16000 = 55705. These fit the 7 bits of control 14 and the 16 bits of
  // control 15.
  const uint32_t crystalKhz = config_.crystalHz / 1000;
  const uint32_t divider = vco / config_.crystalHz;
  const uint32_t fraction = ((vco / 1000 - divider * crystalKhz) << 16) / crystalKhz;
  // 6 MHz gives 3, 7 MHz gives 2, and any other width gives 0.
  const uint32_t bandwidthCode = bandwidthMhz == 6 ? 3 : bandwidthMhz == 7 ? 2 : 0;

  // Controls 74..76 sit in registers 17, 111 and 112, which are not in kInitRegisters, so they
  // reach the chip only with the next tune.
  const struct {
    uint32_t number, value;
  } settings[] = {
      {37, 1},
      {74, 1},
      {75, 1},
      {76, 1},
      {1, 1},
      {2, 0},
      {3, 3},
      {4, 1},
      {6, 0},
      {38, 0},
      {kBandwidthControl, bandwidthCode},
      {8, 5},
      {9, 1},
      {40, 0},
      {11, 15},
      {10, 11},
      {kAgcTop, 6},
      {13, 8},
      {kIfDivider, divider},
      {kIfFraction, fraction},
      {16, 6},
      {17, 2},
      {18, 1},
      {19, 1},
      {20, 1},
      {21, 0},
      {22, 0},
      {23, 1},
      {24, 1},
      {25, 1},
      {26, 3},
      {36, 1},
      {39, 16},
      {27, 1},
      {28, 1},
      {29, 1},
      {30, 1},
      {32, 3},
      {31, 5},
      {33, 1},
      {34, 2},
      {35, 13},
      {6, 0},
  };
  initRefusals_ = 0;
  // Each refusal adds -1, so the sum is zero or minus the number of refused settings.
  for (const auto& s : settings) initRefusals_ += SetControl(s.number, s.value);
  return WriteShadow(kInitRegisters, sizeof kInitRegisters);
}

DrvStatus CSiliconTuner134::SiliconTunerTune(uint32_t frequencyHz) {
  if (DrvStatus s = WriteOne(kControlRegister, ControlRegisterValue(kProgram)); s != Status::Ok) return s;
  config_.rfHz = frequencyHz;
  config_.loHz = frequencyHz;
  config_.trackingLoHz = frequencyHz - kTrackingOffsetHz;
  ChannelValues v{};
  // For a frequency out of range, the channel controls keep their previous values and the
  // registers are still sent.
  if (ComputeChannel(frequencyHz, &v)) {
    for (uint32_t i = 0; i < 7; ++i) SetControl(51 + i, v.band[i]);
    for (uint32_t i = 0; i < 6; ++i) SetControl(58 + i, v.loBand[i]);
    for (uint32_t i = 0; i < 5; ++i) SetControl(64 + i, v.vco[i]);
    for (uint32_t i = 0; i < 4; ++i) SetControl(69 + i, v.tracking[i]);
    if (v.trackingFilter && config_.trackingFilterType == 3)
      for (uint32_t i = 0; i < 6; ++i) SetControl(78 + i, v.filter[i]);
  }
  // The run command is appended after the tune registers, so register 9 releases the synthesiser
  // only once its new fields are written.
  const uint8_t run[1][2] = {{kControlRegister, ControlRegisterValue(kRun)}};
  // After the 100 ms wait, register 9 gets 0xF1 and the tracking-generator bit is cleared. Then
  // only register 138, which holds control 73, is resent.
  if (config_.ifMode != 0) {
    SetControl(kTrackingGenerator, 1);
    SetControl(kSynthRun, 0);
    if (DrvStatus s = WriteShadow(kTuneRegisters, sizeof kTuneRegisters, run, 1); s != Status::Ok) return s;
    if (delay_ != nullptr) delay_->Sleep(kIfModeSettleMs);
    if (DrvStatus s = WriteOne(kControlRegister, ControlRegisterValue(kRunIfMode)); s != Status::Ok) return s;
    SetControl(kTrackingGenerator, 0);
    const uint8_t generator[] = {138};
    return WriteShadow(generator, 1);
  }
  // AGC top is saved and forced to 8, and synth run is held at 0, for the first write. After the
  // 30 ms wait, synth run is set and AGC top is restored. Then only registers 43 and 136, which
  // hold those two controls, are resent with the run command.
  uint32_t agcTop = 0;
  GetControl(kAgcTop, &agcTop);
  SetControl(kSynthRun, 0);
  SetControl(kTrackingGenerator, 1);
  SetControl(kAgcTop, 8);
  if (DrvStatus s = WriteShadow(kTuneRegisters, sizeof kTuneRegisters, run, 1); s != Status::Ok) return s;
  if (delay_ != nullptr) delay_->Sleep(kSettleMs);
  SetControl(kSynthRun, 1);
  SetControl(kAgcTop, agcTop);
  return WriteShadow(kSettleRegisters, sizeof kSettleRegisters, run, 1);
}
