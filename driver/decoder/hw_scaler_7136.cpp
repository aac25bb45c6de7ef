/*
 * Drives the chip's scaler for up to kDecoderInstances instances, each in a slot found by its
 * stored instance number. Open claims a free slot, sets default window and sizes, starts the
 * scaler and fills the line table. SetTiming puts the clock back to 27 MHz and stores the line
 * timing. SetInputWindow and SetOutputSize first pick the clock the new geometry needs, then
 * rewrite only the vertical or horizontal values that changed, then toggle the apply bit so the
 * chip takes them. Field mode and the second window build on the horizontal scale and the control
 * byte. Restore replays the stored state with the restoring flag set, which makes every comparison
 * rewrite its registers.
 */
#include "driver/decoder/hw_scaler_7136.h"

#include "driver/decoder/hw_video_dec_7136.h"  // chip variants
#include "driver/decoder/tm_device.h"

// Row is the slot's firRow (2 after Open) and column the prescale; WriteFir uses column 0 for a
// prescale past the last column and sends the entry high byte first.
const uint16_t kScalerFirTable[kScalerFirRows][kScalerFirEntries] = {
    {0x10FD, 0x0000, 0x0000, 0x02AA, 0x025A, 0x04AB, 0x04FB, 0x04FB, 0x0753, 0x08FC, 0x08FC},
    {0x10FD, 0x0000, 0x01A1, 0x025A, 0x04AB, 0x04AB, 0x04FB, 0x04FB, 0x0753, 0x08FC, 0x08FC},
    {0x10FD, 0x0000, 0x02AA, 0x0352, 0x045B, 0x0753, 0x0753, 0x0753, 0x08FC, 0x08FC, 0x08FC},
    {0x10FD, 0x0101, 0x0151, 0x045B, 0x04FB, 0x08FC, 0x08FC, 0x08FC, 0x0FF4, 0x0FF4, 0x10FD},
    {0x10FD, 0x0050, 0x025A, 0x04FB, 0x07F3, 0x08FC, 0x08FC, 0x08FC, 0x0FF4, 0x0FF4, 0x10FD},
};

namespace {
// Slots are taken in table order by Open and looked up by their instance field, not by index.
hwScaler7136_Instance g_slots[kDecoderInstances];

// --- Registers -------------------------------------------------------------------
constexpr uint16_t kControl = 0x180;  // bit 5 second window, bit 6 apply toggle
// kControlAtOpen already has the apply bit set, which is why Apply clears it before setting it.
constexpr uint8_t kControlSecondWindow = 0x20, kControlApply = 0x40, kControlAtOpen = 0x50;
constexpr uint16_t kClockSelect = 0x181;  // 0 at 27 MHz, 0x60 above
constexpr uint8_t kClockSelectFast = 0x60;
constexpr uint16_t kFieldMode = 0x18A;
constexpr uint8_t kFieldModeOn = 3, kFieldModeOnSecond = 7;
constexpr uint16_t kHorizontalStart = 0x194, kHorizontalWidth = 0x196;
constexpr uint16_t kVerticalStart = 0x198, kVerticalEnd = 0x19A;
constexpr uint16_t kHorizontalOutput = 0x19C, kVerticalOutput = 0x19E;
constexpr uint16_t kPrescale = 0x1A0, kFirCoefficients = 0x1A1;
constexpr uint16_t kLumaOffset = 0x1A4;
// Reached by the three-byte write from kLumaOffset, never addressed alone.
[[maybe_unused]] constexpr uint16_t kLumaGain = 0x1A5, kChromaGain = 0x1A6;
constexpr uint16_t kHorizontalIncrement = 0x1A8, kHorizontalPhase = 0x1AC;
constexpr uint16_t kSecondStart = 0x1C4, kSecondWidth = 0x1C6, kSecondTop = 0x1C8, kSecondBottom = 0x1CA;
constexpr uint16_t kSecondOutput = 0x1CC, kSecondLines = 0x1CE, kSecondIncrement = 0x1D8,
                   kSecondPhase = 0x1DC;
constexpr uint16_t kScalerEnable = 0x200;
constexpr uint8_t kScalerRunning = 5;
constexpr uint16_t kScalerFormat = 0x201;
constexpr uint16_t kVerticalMode = 0x320;
constexpr uint8_t kVerticalUnity = 0x70, kVerticalScaled = 0x60;
constexpr uint16_t kVerticalFilter = 0x322;
constexpr uint8_t kVerticalFilterValue = 0x22;
constexpr uint16_t kTimingControl = 0x329;
constexpr uint8_t kTimingControlValue = 0x17;
constexpr uint16_t kVerticalIncrement = 0x32C;
constexpr uint16_t kClockPll = 0x401, kClockEnable = 0x405, kClockTrim = 0x406, kClockDivider = 0x40A;
constexpr uint16_t kLineTable = 0x430;
constexpr uint32_t kLineTableBytes = 24;
constexpr uint16_t kEndMarker = 0x8000;  // bit 15 of the window's end line
// Increments are in 1/1024 steps: 1024 reads one input sample per output sample, 2048 two.
constexpr int32_t kUnity = 1024;
// WindowValid needs y1 - y0 above 3 and x1 - x0 of at least 70.
constexpr int32_t kMinimumLines = 3, kMinimumWidth = 70;
// Values of the slot's copies of 0x1A4-0x1A6 at Open; Restore writes the three only when any of
// them differs.
constexpr uint8_t kLeave1A4 = 0x80, kLeave1A5 = 0x40, kLeave1A6 = 0x40;

// Picked by clock (54 or 75 MHz); the trim pair is then picked by chip variant.
struct ClockValues {
  uint8_t pll[2];
  uint8_t trim6000[2], trim32110[2], trimOther[2];
};
constexpr ClockValues kClock54 = {{0x03, 0x3F}, {0x50, 0x46}, {0xD1, 0x35}, {0x01, 0x01}};
constexpr ClockValues kClock75 = {{0x02, 0x42}, {0xF6, 0x45}, {0x8C, 0x35}, {0x01, 0x01}};

// Sends the low count bytes of value, low byte first, so count 2 writes its low 16 bits; any
// access failure becomes RegisterFailed.
tmErrorCode_t Write(hwScaler7136_Instance* s, uint16_t reg, uint32_t value, uint32_t count = 1) {
  uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)};
  uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  return s->access->SetReg(s->access, sub, 2, bytes, count) == TmStatus::Ok ? TmStatus::Ok
                                                                            : ScalerStatus::RegisterFailed;
}

tmErrorCode_t WriteBytes(hwScaler7136_Instance* s, uint16_t reg, const uint8_t* bytes, uint32_t count) {
  uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)};
  return s->access->SetReg(s->access, sub, 2, bytes, count) == TmStatus::Ok ? TmStatus::Ok
                                                                            : ScalerStatus::RegisterFailed;
}

// The scaler takes new values on the rising edge of the apply bit.
tmErrorCode_t Apply(hwScaler7136_Instance* s) {
  // Clearing first makes a rising edge even when the bit is already set, as it is from Open.
  s->control &= uint8_t(~kControlApply);
  if (Write(s, kControl, s->control) != TmStatus::Ok) return ScalerStatus::RegisterFailed;
  s->control |= kControlApply;
  return Write(s, kControl, s->control);
}

// Upscaling in either direction asks for 54 MHz, e.g. 700 input pixels to 720 output; width is x1
// - x0 but the line count is y1 - y0 + 1.
int32_t ClockFor(const hwScaler7136_Window& w, int32_t lines, int32_t pixels) {
  bool upscale = w.x1 - w.x0 < pixels || w.y1 - w.y0 + 1 < lines;
  return upscale ? kScalerClock54 : kScalerClock27;
}

// 27 MHz only turns the clock enable off and the select to 0. 54 or 75 MHz writes PLL, trim, the
// divider from timingB, enable and select in that order. s->clock changes only when every write
// succeeds, and a fast clock without a line period is refused before any write.
tmErrorCode_t SetClock(hwScaler7136_Instance* s, int32_t hz, int32_t timingB) {
  if (hz == kScalerClock27) {
    tmErrorCode_t result = Write(s, kClockEnable, 0);
    if (result == TmStatus::Ok) result = Write(s, kClockSelect, 0);
    if (result == TmStatus::Ok) s->clock = hz;
    return result;
  }
  if (hz != kScalerClock54 && hz != kScalerClock75) return ScalerStatus::BadClock;
  if (timingB == 0) return ScalerStatus::BadArgument;  // no divider without a line period
  const ClockValues& v = hz == kScalerClock54 ? kClock54 : kClock75;
  const uint8_t* trim = s->variant == kVideoChipVariant6000    ? v.trim6000
                        : s->variant == kVideoChipVariant32110 ? v.trim32110
                                                               : v.trimOther;
  tmErrorCode_t result = WriteBytes(s, kClockPll, v.pll, 2);
  if (result == TmStatus::Ok) result = WriteBytes(s, kClockTrim, trim, 2);
  if (result == TmStatus::Ok) result = Write(s, kClockDivider, hwScaler7136_ClockDivider(timingB), 2);
  if (result == TmStatus::Ok) result = Write(s, kClockEnable, 1);
  if (result == TmStatus::Ok) result = Write(s, kClockSelect, kClockSelectFast);
  if (result == TmStatus::Ok) s->clock = hz;
  return result;
}

// The clock a change of window or sizes calls for (none: unchanged) and
// whether it can be set.
struct ClockPlan {
  int32_t hz;
  bool set;
};
// A nonzero timingA freezes the clock. Otherwise the clock is set when it differs from the current
// one, or always while restoring.
ClockPlan PlanClock(const hwScaler7136_Instance* s, const hwScaler7136_Window& w, int32_t lines,
                    int32_t pixels) {
  if (s->timingA != 0) return {s->clock, false};
  int32_t hz = ClockFor(w, lines, pixels);
  return {hz, hz != s->clock || s->restoring};
}

// Mirrors SetClock's refusal so callers can reject a fast clock with no timingB before writing
// anything.
bool ClockPlanValid(const ClockPlan& plan, int32_t timingB) {
  return !plan.set || plan.hz == kScalerClock27 || timingB != 0;
}

tmErrorCode_t RunClockPlan(hwScaler7136_Instance* s, const ClockPlan& plan) {
  return plan.set ? SetClock(s, plan.hz, s->timingB) : TmStatus::Ok;
}

// Increment is (y1 - y0) x 1024 / lines, e.g. a span of 576 over 288 lines gives 2048; exactly
// 1024 selects the unity mode. No lines is refused.
tmErrorCode_t VerticalScale(hwScaler7136_Instance* s, const hwScaler7136_Window& w, int32_t lines) {
  if (lines == 0) return ScalerStatus::BadArgument;
  int32_t v = int32_t(int64_t(w.y1 - w.y0) * kUnity / lines);
  tmErrorCode_t result = Write(s, kVerticalIncrement, uint32_t(v), 2);
  if (result == TmStatus::Ok)
    result = Write(s, kVerticalMode, v == kUnity ? kVerticalUnity : kVerticalScaled);
  if (result == TmStatus::Ok) result = Write(s, kVerticalFilter, kVerticalFilterValue);
  return result;
}

// Width over pixels rounded to the nearest whole, via tenths: 720 over 200 gives q = 36, so 3 + 1
// = 4. An output at least as wide as the input gives 1.
int32_t PrescaleFor(int32_t width, int32_t pixels) {
  if (pixels >= width) return 1;
  int64_t q = int64_t(width) * 10 / pixels;
  return int32_t(q / 10 + (q % 10 > 4 ? 1 : 0));
}

// A firRow outside the table is reported as a register failure without writing.
tmErrorCode_t WriteFir(hwScaler7136_Instance* s) {
  if (s->firRow < 0 || s->firRow >= int32_t(kScalerFirRows)) return ScalerStatus::RegisterFailed;
  uint16_t entry = kScalerFirTable[s->firRow][s->prescale < kScalerFirEntries ? s->prescale : 0];
  const uint8_t bytes[2] = {uint8_t(entry >> 8), uint8_t(entry)};
  return WriteBytes(s, kFirCoefficients, bytes, 2);
}

// Without a given increment it is width x 1024 / (pixels x prescale): 720 to 200 with prescale 4
// gives 921, phase 460. s->prescale is updated once its register is written, even if a later write
// fails.
tmErrorCode_t HorizontalScale(hwScaler7136_Instance* s, const hwScaler7136_Window& w, int32_t pixels,
                              int32_t increment) {
  if (pixels <= 0) return ScalerStatus::BadArgument;
  int32_t width = w.x1 - w.x0;
  int32_t p = PrescaleFor(width, pixels);
  if (p <= 0) return ScalerStatus::BadArgument;
  if (increment == 0) increment = int32_t(int64_t(width) * kUnity / (int64_t(pixels) * p));
  tmErrorCode_t result = Write(s, kPrescale, uint32_t(p));
  if (result != TmStatus::Ok) return result;
  s->prescale = uint8_t(p);
  result = Write(s, kHorizontalIncrement, uint32_t(increment), 2);
  if (result == TmStatus::Ok) result = Write(s, kHorizontalPhase, uint32_t(increment / 2), 2);
  if (result == TmStatus::Ok) result = Write(s, kHorizontalStart, uint32_t(w.x0), 2);
  if (result == TmStatus::Ok) result = Write(s, kHorizontalWidth, uint32_t(width), 2);
  if (result == TmStatus::Ok) result = Write(s, kHorizontalOutput, uint32_t(pixels), 2);
  if (result == TmStatus::Ok) result = WriteFir(s);
  return result;
}

bool WindowValid(const hwScaler7136_Window* w) {
  return w && w->y1 - w->y0 > kMinimumLines && w->x1 - w->x0 >= kMinimumWidth;
}

// Second-window checks for enable 1, against the clock it will run at.
bool SecondWindowValid(const hwScaler7136_Window& w, int32_t pixels, int32_t clock) {
  int32_t width = w.x1 - w.x0;
  // The second window only keeps or enlarges: an output narrower than the input is refused.
  if (w.y0 < 0 || w.y1 < w.y0 || w.x0 < 0 || w.x1 < w.x0 || pixels < 0 || pixels < width) return false;
  if (pixels == 0) return false;  // no increment for an empty output
  // More than doubling needs 54 MHz: width 300 to 720 pixels is under 360, so a 27 MHz clock
  // refuses it.
  int32_t needed = width < pixels / 2 ? kScalerClock54 : kScalerClock27;
  return clock >= needed;
}

// Mode 0 fills 23 bytes, mode 1 fills 18, any other mode all 24; the rest are 0xFF. Uses the
// access directly, so it needs no slot.
tmErrorCode_t FillLineTable(tmRegAccessCInterface* access, uint8_t fill, uint32_t mode) {
  uint8_t table[kLineTableBytes];
  uint32_t filled = mode == 0 ? 23 : mode == 1 ? 18 : kLineTableBytes;
  for (uint32_t i = 0; i < kLineTableBytes; ++i) table[i] = i < filled ? fill : 0xFF;
  uint8_t sub[2] = {uint8_t(kLineTable), uint8_t(kLineTable >> 8)};
  return access->SetReg(access, sub, 2, table, kLineTableBytes) == TmStatus::Ok
             ? TmStatus::Ok
             : ScalerStatus::RegisterFailed;
}

// Line table mode 1 when the window spans exactly 12 lines (y1 - y0 + 1), else 0. Disabling only
// clears control bit 5, without an apply toggle.
tmErrorCode_t SecondWindow(hwScaler7136_Instance* s, uint32_t enable, const hwScaler7136_Window& w,
                           int32_t pixels) {
  // The line table is filled for the window first, also for one refused below.
  tmErrorCode_t result = FillLineTable(s->access, 0x11, w.y1 - w.y0 + 1 == 12 ? 1 : 0);
  if (result != TmStatus::Ok) return result;
  if (enable == 1 && !SecondWindowValid(w, pixels, s->clock)) return ScalerStatus::BadArgument;
  if (enable != 1) {
    s->control &= uint8_t(~kControlSecondWindow);
    result = Write(s, kControl, s->control);
    if (result == TmStatus::Ok) s->secondEnabled = 0;
    return result;
  }
  int32_t width = w.x1 - w.x0;
  // E.g. width 300 to 720 pixels gives 426.
  int32_t f = int32_t(int64_t(width) * kUnity / pixels);
  const struct {
    uint16_t reg;
    int32_t value;
  } writes[] = {
      {kSecondIncrement, f},
      {kSecondPhase, f / 2},
      {kSecondStart, w.x0},
      {kSecondWidth, width},
      {kSecondOutput, pixels},
      {kSecondTop, w.y0},
      {kSecondBottom, w.y1 | kEndMarker},
      {kSecondLines, w.y1 - w.y0 + 1},
  };
  for (const auto& write : writes) {
    result = Write(s, write.reg, uint32_t(write.value), 2);
    if (result != TmStatus::Ok) return result;
  }
  s->control |= kControlSecondWindow;
  result = Write(s, kControl, s->control);
  if (result == TmStatus::Ok) result = Apply(s);
  if (result != TmStatus::Ok) return result;
  // Stored only after the chip took it all, so Restore replays the last accepted second window.
  s->second = w;
  s->secondPixels = pixels;
  s->secondEnabled = 1;
  return TmStatus::Ok;
}

// Disabling rescales the stored window with its computed increment. Enabling needs prescale 1 and
// a positive increment and shifts x0 by offset. Value 7 for modeBit 1, 3 otherwise; Restore gets
// modeBit back from bit 2 (7 gives 1, 3 gives 0).
tmErrorCode_t FieldMode(hwScaler7136_Instance* s, uint32_t enable, uint32_t modeBit, int32_t offset,
                        int32_t increment) {
  if (!enable) {
    tmErrorCode_t result = Write(s, kFieldMode, 0);
    if (result != TmStatus::Ok) return result;
    s->fieldModeByte = 0;
    return HorizontalScale(s, s->window, s->outputPixels, 0);
  }
  if (s->prescale != 1 || increment <= 0) return ScalerStatus::BadArgument;
  uint8_t value = modeBit == 1 ? kFieldModeOnSecond : kFieldModeOn;
  tmErrorCode_t result = Write(s, kFieldMode, value);
  if (result != TmStatus::Ok) return result;
  hwScaler7136_Window shifted = s->window;
  shifted.x0 += offset;
  result = HorizontalScale(s, shifted, s->outputPixels, increment);
  if (result != TmStatus::Ok) return result;
  s->fieldModeByte = value;
  s->fieldOffset = offset;
  s->fieldIncrement = increment;
  return TmStatus::Ok;
}
}  // namespace

// h is b x 3375 / 500000 rounded down; h + 1 is taken when 500000 x (h + 1) / b lands nearer 3375.
// For b = 1000, h = 6, errors 375 and 125, so 7.
uint32_t hwScaler7136_ClockDivider(int32_t b) {
  if (b == 0) return 0;
  int64_t f = b, h = f * 3375 / 500000;
  int64_t above = 3375 - (h * 500000 + 500000) / f, at = 3375 - h * 500000 / f;
  if (above < 0) above = -above;
  if (at < 0) at = -at;
  return uint32_t(above < at ? h + 1 : h);
}

// Only the instance's range is checked. The first free slot is taken, the variant is checked only
// once a free slot is found, and a full table gives NoFreeSlot whatever the variant.
tmErrorCode_t hwScaler7136_Open(uint32_t instance, tmRegAccessCInterface* access, const uint32_t* variant) {
  if (instance >= kDecoderInstances) return ScalerStatus::NoInstance;
  if (!access || !variant) return ScalerStatus::BadArgument;
  for (hwScaler7136_Instance& s : g_slots) {
    if (s.inUse) continue;
    if (*variant == 0) return ScalerStatus::BadArgument;
    if (*variant != kVideoChipVariant6000 && *variant != kVideoChipVariant32110)
      return ScalerStatus::BadVariant;
    s = {};
    s.instance = int32_t(instance);
    s.inUse = 1;
    s.window = {2, 23, 720, 360};
    s.outputLines = 360;
    s.outputPixels = 360;
    s.control = kControlAtOpen;
    s.reg1A4 = kLeave1A4;
    s.reg1A5 = kLeave1A5;
    s.reg1A6 = kLeave1A6;
    s.firRow = 2;
    s.prescale = 1;
    s.variant = *variant;
    s.access = access;
    tmErrorCode_t result = Write(&s, kScalerEnable, kScalerRunning);
    if (result == TmStatus::Ok) result = FillLineTable(access, 0x11, 0);
    if (result != TmStatus::Ok) s.inUse = 0;  // a failed open keeps no slot
    return result;
  }
  return ScalerStatus::NoFreeSlot;
}

hwScaler7136_Instance* hwScaler7136_FindInstance(uint32_t instance) {
  for (hwScaler7136_Instance& s : g_slots)
    if (s.inUse && s.instance == int32_t(instance)) return &s;
  return nullptr;
}

tmErrorCode_t hwScaler7136_SetTiming(uint32_t instance, const hwScaler7136_Timing* timing) {
  hwScaler7136_Instance* s = hwScaler7136_FindInstance(instance);
  if (!s) return ScalerStatus::NoInstance;
  if (!timing) return ScalerStatus::BadArgument;
  // Compared before b is overwritten; the apply toggle below happens only for a new period.
  bool newPeriod = timing->b != s->timingB;
  s->timingB = timing->b;  // the divider below counts from it
  // The clock goes back to 27 MHz every time; an output that upscales gets
  // its faster clock at the next window or size change.
  tmErrorCode_t result = SetClock(s, kScalerClock27, s->timingB);
  if (result != TmStatus::Ok) return result;
  // Stored after the clock reset; a nonzero value stops PlanClock from changing the clock.
  s->timingA = timing->a;
  result = Write(s, kTimingControl, kTimingControlValue);
  if (result == TmStatus::Ok) result = Write(s, kControl, s->control);
  if (result == TmStatus::Ok && newPeriod) result = Apply(s);
  return result;
}

tmErrorCode_t hwScaler7136_SetInputWindow(uint32_t instance, const hwScaler7136_Window* window) {
  hwScaler7136_Instance* s = hwScaler7136_FindInstance(instance);
  if (!s) return ScalerStatus::NoInstance;
  if (!WindowValid(window)) return ScalerStatus::BadArgument;
  const hwScaler7136_Window& w = *window;
  // Planned against the stored output sizes, since only the window changes here.
  ClockPlan plan = PlanClock(s, w, s->outputLines, s->outputPixels);
  if (!ClockPlanValid(plan, s->timingB)) return ScalerStatus::BadArgument;
  tmErrorCode_t result = RunClockPlan(s, plan);
  // Vertical values are rewritten only when y0 or y1 changed, horizontal only when x0 or x1
  // changed, unless restoring.
  if (result == TmStatus::Ok && (w.y0 != s->window.y0 || w.y1 != s->window.y1 || s->restoring)) {
    result = VerticalScale(s, w, s->outputLines);
    if (result == TmStatus::Ok) result = Write(s, kVerticalStart, uint32_t(w.y0), 2);
    if (result == TmStatus::Ok) result = Write(s, kVerticalEnd, uint32_t(w.y1) | kEndMarker, 2);
  }
  if (result == TmStatus::Ok && (w.x0 != s->window.x0 || w.x1 != s->window.x1 || s->restoring))
    result = HorizontalScale(s, w, s->outputPixels, 0);
  if (result != TmStatus::Ok) return result;
  Apply(s);  // the values are in; a failed toggle takes them at the next one
  // Stored only on success; a failure part way leaves the old window stored though some registers
  // changed.
  s->window = w;
  return TmStatus::Ok;
}

tmErrorCode_t hwScaler7136_SetOutputSize(uint32_t instance, int32_t lines, int32_t pixels) {
  hwScaler7136_Instance* s = hwScaler7136_FindInstance(instance);
  if (!s) return ScalerStatus::NoInstance;
  // No output pixels (or a count whose prescale rounds to 0) would divide by
  // zero in the horizontal scale: refused before anything is written. No
  // lines is refused by the vertical scale, after the clock.
  if (pixels <= 0) return ScalerStatus::BadArgument;
  ClockPlan plan = PlanClock(s, s->window, lines, pixels);
  if (!ClockPlanValid(plan, s->timingB)) return ScalerStatus::BadArgument;
  tmErrorCode_t result = RunClockPlan(s, plan);
  // Here the apply result is checked, and the sizes are stored only if it succeeds.
  if (result == TmStatus::Ok && (lines != s->outputLines || s->restoring)) {
    result = VerticalScale(s, s->window, lines);
    if (result == TmStatus::Ok) result = Write(s, kVerticalOutput, uint32_t(lines), 2);
  }
  if (result == TmStatus::Ok && (pixels != s->outputPixels || s->restoring))
    result = HorizontalScale(s, s->window, pixels, 0);
  if (result == TmStatus::Ok) result = Apply(s);
  if (result != TmStatus::Ok) return result;
  s->outputLines = lines;
  s->outputPixels = pixels;
  return TmStatus::Ok;
}

tmErrorCode_t hwScaler7136_SetFieldMode(uint32_t instance, uint32_t enable, uint32_t modeBit, int32_t offset,
                                        int32_t increment) {
  hwScaler7136_Instance* s = hwScaler7136_FindInstance(instance);
  if (!s) return ScalerStatus::NoInstance;
  return FieldMode(s, enable, modeBit, offset, increment);
}

tmErrorCode_t hwScaler7136_SetSecondWindow(uint32_t instance, uint32_t enable,
                                           const hwScaler7136_Window* window, int32_t pixels) {
  hwScaler7136_Instance* s = hwScaler7136_FindInstance(instance);
  if (!s || !window) return ScalerStatus::NoInstance;
  return SecondWindow(s, enable, *window, pixels);
}

tmErrorCode_t hwScaler7136_FillLineTable(tmRegAccessCInterface* access, uint8_t fill, uint32_t mode) {
  if (!access) return ScalerStatus::BadArgument;
  return FillLineTable(access, fill, mode);
}

// Replays timing, window, sizes, field mode, second window, levels, format, FIR entry and scaler
// enable in that order. restoring is cleared even after a failure, and any failure is reported as
// RegisterFailed.
tmErrorCode_t hwScaler7136_Restore(uint32_t instance) {
  hwScaler7136_Instance* s = hwScaler7136_FindInstance(instance);
  if (!s) return ScalerStatus::NoInstance;
  s->restoring = 1;
  const hwScaler7136_Timing timing{s->timingA, s->timingB};
  const hwScaler7136_Window window = s->window;
  // SetTiming drops the clock to 27 MHz; with restoring set, the window step plans and sets the
  // needed clock again.
  tmErrorCode_t result = hwScaler7136_SetTiming(instance, &timing);
  if (result == TmStatus::Ok) result = hwScaler7136_SetInputWindow(instance, &window);
  if (result == TmStatus::Ok) result = hwScaler7136_SetOutputSize(instance, s->outputLines, s->outputPixels);
  // Any of the low three bits of the stored field-mode byte means field mode was on.
  if (result == TmStatus::Ok && (s->fieldModeByte & 7))
    result = FieldMode(s, 1, (s->fieldModeByte >> 2) & 1, s->fieldOffset, s->fieldIncrement);
  if (result == TmStatus::Ok && s->secondEnabled) result = SecondWindow(s, 1, s->second, s->secondPixels);
  if (result == TmStatus::Ok &&
      !(s->reg1A4 == kLeave1A4 && s->reg1A5 == kLeave1A5 && s->reg1A6 == kLeave1A6)) {
    // A level above 0x7F in 0x1A5 or 0x1A6 fails the restore instead of being written.
    if (s->reg1A5 > 0x7F || s->reg1A6 > 0x7F) {
      result = ScalerStatus::RegisterFailed;
    } else {
      const uint8_t levels[3] = {s->reg1A4, s->reg1A5, s->reg1A6};
      result = WriteBytes(s, kLumaOffset, levels, 3);
    }
  }
  if (result == TmStatus::Ok && s->reg201Low) {
    // Keeps bits 7:3 of the stored 0x201 value and takes bits 2:0 from reg201Low, e.g. 0xA8 with 5
    // gives 0xAD.
    uint8_t value = uint8_t((s->reg201 & ~7) | (s->reg201Low & 7));
    result = Write(s, kScalerFormat, value);
    if (result == TmStatus::Ok) s->reg201 = value;
  }
  if (result == TmStatus::Ok) result = WriteFir(s);
  if (result == TmStatus::Ok) result = Write(s, kScalerEnable, kScalerRunning);
  s->restoring = 0;
  return result == TmStatus::Ok ? TmStatus::Ok : ScalerStatus::RegisterFailed;
}
