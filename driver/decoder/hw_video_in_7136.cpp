/*
 * Drives the 7136 video input front end, keeping per instance an open flag, a power state, the
 * setup as given and as currently applied, a register-access interface and a table of input-mode
 * codes per channel. Open records these, writes gain and ADC defaults, resets the clamp block,
 * disables the outputs, marks the instance open and applies the setup. Selecting a channel
 * programs that channel's input mode, then routes output 1 or 2 directly or through the port
 * selector and remembers the channel, which enabling an output, changing the output mask and
 * powering up replay. Entry points that write registers or read remembered channels hold the
 * instance's mutex.
 */
#include "driver/decoder/hw_video_in_7136.h"

#include <cstring>
#include <iterator>

#include "driver/decoder/tm_bit_field.h"
#include "driver/decoder/tm_device.h"
#include "platform/kernel/kernel.h"

namespace {

// current starts as a copy of given at Open; later calls update current's modes, mask and
// channels, while given is written only by Open.
struct FrontEnd {
  // Set by Open only after the reset writes succeed; cleared only by hwVideoIn7136_MarkClosed.
  uint32_t open;
  // Last state passed to SetPowerState; zero-initialised and never reset by Open, so a first
  // SetPowerState with state 0 writes nothing.
  uint32_t power;
  hwVideoIn7136_Setup current;  // channels and modes as they are now
  hwVideoIn7136_Setup given;
};
FrontEnd g_frontEnds[kDecoderInstances];
// Set by Open and never cleared, so DisableOutput, which checks only this pointer, keeps working
// after MarkClosed.
tmRegAccessCInterface* g_access[kDecoderInstances];
// Channel c's code is what SelectInputMode writes to the input-mode field; copied at Open.
uint32_t g_inputModes[kDecoderInstances][kVideoInChannels];

// Every entry that writes a front end's registers or reads its remembered
// channels holds the front end's lock from the check to the last write. A
// capture pin restarting its output re-selects the channel it finds
// remembered, while a caller switching inputs on another thread selects a new
// one: without the lock the restart can read the old channel, then write it
// over the new selection (and remember it again), and the two outputs' halves
// of the shared source register can lose each other's writes. A mutex, not a
// spin lock: the writes wait for the I2C bus. Entries calling entries take it
// again, which a mutex allows its owner.
KMUTEX g_locks[kDecoderInstances];

// Waits on the instance's mutex without timeout in the constructor and releases it in the
// destructor, so every return path of an entry point drops it; copying is deleted so each wait is
// released once. The caller must have range-checked the instance.
class FrontEndLock {
 public:
  explicit FrontEndLock(uint32_t instance) : mutex_(&g_locks[instance]) {
    KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
  }
  ~FrontEndLock() { KeReleaseMutex(mutex_, FALSE); }
  FrontEndLock(const FrontEndLock&) = delete;
  FrontEndLock& operator=(const FrontEndLock&) = delete;

 private:
  KMUTEX* mutex_;
};

// Used when Open gets no table: channel 0 gets 48, channel 1 gets 10, and so on; every one of
// these codes has a row in kInputModeRows.
constexpr uint32_t kDefaultInputModes[kVideoInChannels] = {48, 10, 14, 16, 18, 32, 33, 34, 35};

// --- Fields --------------------------------------------------------------------
constexpr tmBitFieldDesc kInputModeCode = tmBitField(0x040, 0, 6);
constexpr tmBitFieldDesc kInputModeLatch = tmBitField(0x047, 0, 1);
constexpr tmBitFieldDesc kGainControlA = tmBitField(0x042, 2, 3);
constexpr tmBitFieldDesc kGainControlB = tmBitField(0x043, 4, 3);
constexpr tmBitFieldDesc kGainMode = tmBitField(0x042, 0, 2);
constexpr tmBitFieldDesc kGainHold = tmBitField(0x043, 7, 1);
constexpr tmBitFieldDesc kAdcEnable[4] = {tmBitField(0x06B, 0, 1), tmBitField(0x06B, 1, 1),
                                          tmBitField(0x06B, 2, 1), tmBitField(0x06B, 3, 1)};
constexpr tmBitFieldDesc kAdcTest = tmBitField(0x06C, 7, 1);

constexpr tmBitFieldDesc kClampLevel = tmBitField(0x4B3, 0, 8);
constexpr tmBitFieldDesc kClampFine = tmBitField(0x4B2, 2, 1);
constexpr tmBitFieldDesc kClampCoarse = tmBitField(0x4B2, 3, 1);
// Covers bits 3:0 of 0x4B2, the same bits as kClampFine and kClampCoarse, so writing it rewrites
// both.
constexpr tmBitFieldDesc kClampRange = tmBitField(0x4B2, 0, 4);
constexpr tmBitFieldDesc kClampHold = tmBitField(0x4B1, 6, 1);

constexpr tmBitFieldDesc kOutputDisable[3] = {tmBitField(0x4D5, 0, 1), tmBitField(0x4D5, 1, 1),
                                              tmBitField(0x4D5, 2, 1)};
constexpr tmBitFieldDesc kOutputControl = tmBitField(0x4D6, 0, 8);
// Two 3-bit halves of one register, output 1 in bits 2:0 and output 2 in bits 5:3, which is why
// concurrent routing of the two outputs must be serialised.
constexpr tmBitFieldDesc kOutputSource[2] = {tmBitField(0x4D0, 0, 3), tmBitField(0x4D0, 3, 3)};
constexpr tmBitFieldDesc kOutputModeBit[2] = {tmBitField(0x4D4, 4, 1), tmBitField(0x4D4, 6, 1)};
constexpr tmBitFieldDesc kOutputModeField[2] = {tmBitField(0x4D1, 0, 2), tmBitField(0x4D1, 2, 2)};
constexpr tmBitFieldDesc kPortSelect = tmBitField(0x181, 0, 2);
// The output-port pair (A, B), chosen by the last open for every instance.
constexpr tmBitFieldDesc kPortPairKind1[2] = {tmBitField(0x4D2, 1, 1), tmBitField(0x4D2, 3, 1)};
constexpr tmBitFieldDesc kPortPairOther[2] = {tmBitField(0x4FC, 3, 1), tmBitField(0x4FC, 4, 1)};
// Index 0 is the bit set when output 1 is chosen, index 1 the bit set for output 2.
const tmBitFieldDesc* g_portPair = kPortPairOther;

constexpr tmBitFieldDesc kKind3Fields[4] = {tmBitField(0x065, 5, 1), tmBitField(0x067, 1, 1),
                                            tmBitField(0x066, 2, 2), tmBitField(0x067, 2, 3)};
// Paired by index with kKind3Fields; e.g. 4 goes into 0x067 bits 4:2.
constexpr uint32_t kKind3Values[4] = {1, 1, 2, 4};

// kSourcePortSelector is the source an output gets when the output mask sends it through the port
// selector; kSourceDirect equals route 0.
constexpr uint8_t kSourceDirect = 0, kSourcePortSelector = 4;
// The byte ResetClampBlock writes as clamp level and the byte DisableEverything writes to output
// control.
constexpr uint32_t kClampBlockLevel = 0xCC, kOutputsOff = 0xDD;

// --- Input modes ---------------------------------------------------------------
// Levels are 10 bits; channel modes 0..3 (3 unused).
struct InputModeSettings {
  // Mode of each of the four ADC channels, stored two bits each in 0x06A, channel 0 in bits 7:6
  // down to channel 3 in bits 1:0.
  uint8_t m[4];
  // Levels 0..2 go to the bank at 0x048 and 3..5 to the bank at 0x050.
  uint16_t level[6];
};
// All four channel modes 3; returned for a code with no row and whenever the power-down form is
// asked for.
constexpr InputModeSettings kPowerDown = {{3, 3, 3, 3}, {350, 350, 350, 240, 240, 240}};
// Up to three input-mode codes sharing one setting; count says how many entries of codes are used.
struct InputModeRow {
  uint8_t codes[3];
  uint8_t count;
  InputModeSettings settings;
};
// No code appears in two rows, so the search order does not change the result.
constexpr InputModeRow kInputModeRows[] = {
    {{0, 1, 2}, 3, {{0, 3, 3, 3}, {350, 350, 350, 240, 240, 240}}},
    {{4, 5, 6}, 3, {{3, 0, 3, 3}, {350, 350, 350, 240, 240, 240}}},
    {{8, 9, 10}, 3, {{3, 3, 0, 3}, {350, 350, 350, 240, 240, 240}}},
    {{12, 13, 14}, 3, {{3, 3, 3, 0}, {350, 350, 350, 240, 240, 240}}},
    {{16, 18, 20}, 3, {{0, 0, 3, 3}, {512, 350, 350, 512, 240, 240}}},
    {{17, 19, 21}, 3, {{3, 3, 0, 0}, {350, 350, 512, 240, 240, 512}}},
    {{24}, 1, {{0, 3, 3, 0}, {350, 350, 512, 240, 240, 512}}},
    {{32, 33}, 2, {{0, 0, 0, 0}, {64, 512, 512, 64, 512, 240}}},
    {{34, 35}, 2, {{0, 0, 0, 0}, {64, 64, 64, 64, 64, 64}}},
    {{46, 47}, 2, {{3, 0, 0, 0}, {512, 64, 512, 512, 64, 512}}},
    {{48}, 1, {{3, 3, 0, 2}, {350, 350, 350, 240, 240, 240}}},
    {{49}, 1, {{3, 0, 0, 2}, {512, 350, 350, 512, 240, 240}}},
    {{50}, 1, {{1, 3, 0, 2}, {350, 350, 350, 240, 240, 240}}},
    {{51}, 1, {{1, 0, 0, 2}, {512, 350, 350, 512, 240, 240}}},
    {{63}, 1, {{3, 3, 3, 2}, {350, 350, 350, 240, 240, 240}}},
};

// With apply false the search is skipped; a code in no row, e.g. 3 or 64, also gets kPowerDown.
const InputModeSettings& SettingsOf(uint32_t code, bool apply) {
  if (apply)
    for (const InputModeRow& row : kInputModeRows)
      for (uint8_t i = 0; i < row.count; ++i)
        if (row.codes[i] == code) return row.settings;
  return kPowerDown;
}

// The HAL's status is not returned, so ProgramInputMode and its callers carry on past any failed
// write.
void Write(tmRegAccessCInterface* a, uint16_t reg, uint8_t shift, uint8_t width, uint32_t value) {
  const tmBitFieldDesc field = tmBitField(reg, shift, width);
  tmDecoderHalBitField_Write(a, &field, value);
}

// Three 10-bit levels over registers base+1 .. base+5.
void WriteLevelBank(tmRegAccessCInterface* a, uint16_t base, uint8_t control, uint8_t mode,
                    const uint16_t* level) {
  // The control byte goes to base itself; the mode takes the top two bits of base+1, sharing that
  // register with level 0's top six bits.
  Write(a, base, 0, 8, control);
  Write(a, base + 1, 6, 2, mode);
  // Each level is split at a fixed point: 350 gives 350 >> 4 = 21 and 350 & 0xF = 14 as level 0,
  // 350 >> 6 = 5 and 350 & 0x3F = 30 as level 1, 350 >> 2 = 87 and 350 & 3 = 2 as level 2.
  Write(a, base + 1, 0, 6, level[0] >> 4);
  Write(a, base + 2, 4, 4, level[0] & 0xF);
  Write(a, base + 2, 0, 4, level[1] >> 6);
  Write(a, base + 3, 2, 6, level[1] & 0x3F);
  Write(a, base + 4, 0, 8, level[2] >> 2);
  Write(a, base + 5, 6, 2, level[2] & 0x3);
}

void ProgramInputMode(tmRegAccessCInterface* a, uint32_t code, bool apply) {
  const InputModeSettings& s = SettingsOf(code, apply);
  // The first bank takes levels 0..2 with control 87 and mode 2, the second levels 3..5 with
  // control 60 and mode 0.
  WriteLevelBank(a, 0x048, 87, 2, &s.level[0]);
  WriteLevelBank(a, 0x050, 60, 0, &s.level[3]);

  // Channel mode 0: bias, gain and trim of the first ADC.
  Write(a, 0x06A, 6, 2, s.m[0]);
  // Modes 0 and 1/2 differ only in 0x064 bits 7:5 (2 against 4); mode 3 zeroes bias and gain and
  // sets trim to 15.
  if (s.m[0] == 0) {
    Write(a, 0x064, 5, 3, 2), Write(a, 0x060, 4, 4, 1), Write(a, 0x062, 4, 4, 14);
  } else if (s.m[0] == 1 || s.m[0] == 2) {
    Write(a, 0x064, 5, 3, 4), Write(a, 0x060, 4, 4, 1), Write(a, 0x062, 4, 4, 14);
  } else {
    Write(a, 0x064, 5, 3, 0), Write(a, 0x060, 4, 4, 0), Write(a, 0x062, 4, 4, 15);
  }
  // Only modes 0 and 3 write channel 1's companion fields; the tables hold only 0 or 3 here, and
  // any other mode would leave 0x064 bits 4:3, 0x060 bits 3:0 and 0x062 bits 3:0 as they were.
  Write(a, 0x06A, 4, 2, s.m[1]);
  if (s.m[1] == 0) {
    Write(a, 0x064, 3, 2, 2), Write(a, 0x060, 0, 4, 2), Write(a, 0x062, 0, 4, 13);
  } else if (s.m[1] == 3) {
    Write(a, 0x064, 3, 2, 0), Write(a, 0x060, 0, 4, 0), Write(a, 0x062, 0, 4, 15);
  }
  Write(a, 0x06A, 2, 2, s.m[2]);
  // Every mode but 3 gets the active values.
  if (s.m[2] == 3) {
    Write(a, 0x064, 1, 2, 0), Write(a, 0x061, 4, 4, 0), Write(a, 0x063, 4, 4, 15);
  } else {
    Write(a, 0x064, 1, 2, 2), Write(a, 0x061, 4, 4, 4), Write(a, 0x063, 4, 4, 11);
  }
  Write(a, 0x06A, 0, 2, s.m[3]);
  uint32_t bias = s.m[3] == 0 ? 2 : s.m[3] == 3 ? 0 : 4;  // three bits split over two registers
  // Mode 2 (codes 48 to 51 and 63) gives bias 4: 4 & 3 = 0 into 0x065 bits 7:6 and 4 >> 2 = 1 into
  // 0x064 bit 0; mode 0 gives 2 and 0.
  Write(a, 0x065, 6, 2, bias & 3);
  Write(a, 0x064, 0, 1, bias >> 2);
  if (s.m[3] == 3) {
    Write(a, 0x061, 0, 4, 0), Write(a, 0x063, 0, 4, 15);
  } else {
    Write(a, 0x061, 0, 4, 8), Write(a, 0x063, 0, 4, 7);
  }
  // Written the same for every mode.
  Write(a, 0x05E, 0, 8, 0);
  Write(a, 0x05F, 0, 8, 255);
  // Only ever cleared here, when channel 0 is active.
  if (s.m[0] == 0) Write(a, 0x5B0, 3, 1, 0);
}

// --- Steps -----------------------------------------------------------------------

tmErrorCode_t Set(uint32_t instance, const tmBitFieldDesc& field, uint32_t value) {
  // Unlike Write, returns the HAL's status.
  return tmDecoderHalBitField_Write(g_access[instance], &field, value);
}

// Clears the latch bit before writing the new code; those two writes decide the result,
// ProgramInputMode's writes report nothing. The caller holds the lock and passes a channel below
// kVideoInChannels.
tmErrorCode_t SelectInputMode(uint32_t instance, uint32_t channel) {
  uint32_t code = g_inputModes[instance][channel];
  tmErrorCode_t result = Set(instance, kInputModeLatch, 0);
  if (result == TmStatus::Ok) result = Set(instance, kInputModeCode, code);
  if (result == TmStatus::Ok) ProgramInputMode(g_access[instance], code, true);
  return result;
}

// Stops at the first failed write and reports nothing, so Open goes on to ResetClampBlock either
// way. The input-mode field gets channel 1's code, 10 with the default table.
void WriteDefaults(uint32_t instance) {
  const struct {
    const tmBitFieldDesc* field;
    uint32_t value;
  } defaults[] = {
      {&kGainControlA, 6}, {&kGainControlB, 6},
      {&kGainMode, 3},     {&kGainHold, 0},
      {&kAdcEnable[0], 1}, {&kAdcEnable[1], 1},
      {&kAdcEnable[2], 1}, {&kAdcEnable[3], 1},
      {&kAdcTest, 0},      {&kInputModeCode, g_inputModes[instance][1]},
  };
  for (const auto& d : defaults)
    if (Set(instance, *d.field, d.value) != TmStatus::Ok) return;
}

// Runs every write; the last one's result counts.
tmErrorCode_t ResetClampBlock(uint32_t instance) {
  // A failure in the first three writes is hidden if the last succeeds; the range write comes last
  // and sets 0x4B2 bits 3:0 to 1, so fine and coarse both end at 0.
  Set(instance, kClampLevel, kClampBlockLevel);
  Set(instance, kClampFine, 0);
  Set(instance, kClampHold, 0);
  return Set(instance, kClampRange, 1);
}

// Sets all three disable bits, then the output-control byte; only that last write's status is
// returned.
tmErrorCode_t DisableEverything(uint32_t instance) {
  for (const tmBitFieldDesc& field : kOutputDisable) Set(instance, field, 1);
  return Set(instance, kOutputControl, kOutputsOff);
}

// Modes give (coarse, fine) of (0,0), (0,0), (0,1), (1,1); the hold bit is written only for modes
// 0 and 1, taking the mode itself, so modes 2 and 3 leave it as it was.
tmErrorCode_t SetClampMode(uint32_t instance, uint32_t mode) {
  const uint32_t coarse[4] = {0, 0, 0, 1}, fine[4] = {0, 0, 1, 1};
  if (mode > 3) return VideoInStatus::BadArgument;
  tmErrorCode_t result = Set(instance, kClampCoarse, coarse[mode]);
  if (result == TmStatus::Ok) result = Set(instance, kClampFine, fine[mode]);
  if (result == TmStatus::Ok && mode <= 1) result = Set(instance, kClampHold, mode);
  return result;
}

// Mode 0 sets the output's mode bit and mode 2 clears it before the field write; modes 1 and 3
// leave the bit alone.
tmErrorCode_t WriteOutputMode(uint32_t instance, uint32_t output, uint32_t mode) {
  if (output != 1 && output != 2) return VideoInStatus::Unsupported;
  tmErrorCode_t result = TmStatus::Ok;
  if (mode == 0) result = Set(instance, kOutputModeBit[output - 1], 1);
  if (mode == 2) result = Set(instance, kOutputModeBit[output - 1], 0);
  if (result == TmStatus::Ok) result = Set(instance, kOutputModeField[output - 1], mode);
  return result;
}

// Clamp selection 0 becomes clamp mode 0 and 1 becomes mode 2; anything above 1 is refused before
// any write. Each later write runs only if every earlier one succeeded.
tmErrorCode_t ApplySetup(uint32_t instance) {
  hwVideoIn7136_Setup& setup = g_frontEnds[instance].current;
  if (setup.clampSelection > 1) return VideoInStatus::BadArgument;
  tmErrorCode_t result = SetClampMode(instance, setup.clampSelection == 0 ? 0 : 2);
  // Only the low byte of outputControl is written.
  if (result == TmStatus::Ok) result = Set(instance, kOutputControl, setup.outputControl & 0xFF);
  if (result == TmStatus::Ok) result = WriteOutputMode(instance, 1, setup.output1Mode);
  if (result == TmStatus::Ok) result = WriteOutputMode(instance, 2, setup.output2Mode);
  return result;
}

// Any output other than 1 yields output2Channel, so callers check ValidOutput first.
uint32_t& ChannelOf(uint32_t instance, uint32_t output) {
  hwVideoIn7136_Setup& s = g_frontEnds[instance].current;
  return output == 1 ? s.output1Channel : s.output2Channel;
}

// The range check comes first, so the open flag is read only for a valid index.
tmErrorCode_t CheckOpen(uint32_t instance) {
  if (instance >= kDecoderInstances) return VideoInStatus::BadInstance;
  if (!g_frontEnds[instance].open) return VideoInStatus::NotOpen;
  return TmStatus::Ok;
}

bool ValidOutput(uint32_t output) {
  return output == 1 || output == 2;
}
}  // namespace

// A negative instance is BadInstance and an open one AlreadyOpen; then an out-of-range index or
// any null pointer, data->setup included, is BadArgument. None of these checks change state.
tmErrorCode_t hwVideoIn7136_Open(uint32_t* resultInstance, int32_t instance, tmRegAccessCInterface* access,
                                 const hwVideoIn7136_OpenData* data) {
  if (instance < 0) return VideoInStatus::BadInstance;
  uint32_t i = uint32_t(instance);
  if (i < kDecoderInstances && g_frontEnds[i].open) return VideoInStatus::AlreadyOpen;
  if (i >= kDecoderInstances || !access || !data || !data->setup || !resultInstance)
    return VideoInStatus::BadArgument;
  // Ready before the register access is published: DisableOutput takes it
  // on any instance that has one.
  KeInitializeMutex(&g_locks[i], 0);
  g_access[i] = access;
  g_portPair = data->setup->portSelectorKind == 1 ? kPortPairKind1 : kPortPairOther;
  // The power state is the instance's, kept across a close and an open.
  FrontEnd& f = g_frontEnds[i];
  f.current = f.given = *data->setup;
  // A null inputModes selects kDefaultInputModes; either way the whole per-channel row is copied.
  std::memcpy(g_inputModes[i], data->inputModes ? data->inputModes : kDefaultInputModes,
              sizeof g_inputModes[i]);

  // WriteDefaults' outcome is not checked; a failure in ResetClampBlock or DisableEverything
  // returns before the instance is marked open, leaving it closed with its access pointer set.
  WriteDefaults(i);
  tmErrorCode_t result = ResetClampBlock(i);
  if (result != TmStatus::Ok) return result;
  result = DisableEverything(i);
  if (result != TmStatus::Ok) return result;
  // Open from here on, also when the setup below is refused (a clamp
  // selection other than 0 and 1) or fails: the video HAL marks it closed.
  f.open = 1;
  result = ApplySetup(i);
  // The instance number is handed back only on full success.
  if (result == TmStatus::Ok) *resultInstance = i;
  return result;
}

// CheckOpen runs before the lock is taken; the channel range check follows under the lock.
tmErrorCode_t hwVideoIn7136_SelectChannel(uint32_t instance, uint32_t output, int32_t channel) {
  tmErrorCode_t result = CheckOpen(instance);
  if (result != TmStatus::Ok) return result;
  FrontEndLock lock(instance);
  if (channel < 0 || channel > kVideoInHighestChannel) return VideoInStatus::Unsupported;
  // Channels below kVideoInChannels have an input mode; higher ones, up to kVideoInHighestChannel,
  // go straight to routing. The input mode is programmed even when the output then turns out
  // invalid.
  if (channel < int32_t(kVideoInChannels)) {
    result = SelectInputMode(instance, uint32_t(channel));
    if (result != TmStatus::Ok) return result;
  }
  // The input mode is in; only outputs 1 and 2 have a source to route and a
  // channel to remember.
  if (!ValidOutput(output)) return VideoInStatus::Unsupported;
  // Channel 10 routes as 2, 11 as 3, any other channel as 0.
  uint32_t route = channel == 10 ? 2 : channel == 11 ? 3 : 0;
  // An output's bit in the mask is its number (1 or 2). With it set, the source takes the
  // port-selector code and the shared port select takes the route, e.g. channel 11 on output 2
  // with mask 2 writes 4 then 3; without it the route goes straight into the source field.
  if (g_frontEnds[instance].current.outputMask & output) {
    result = Set(instance, kOutputSource[output - 1], kSourcePortSelector);
    if (result == TmStatus::Ok) result = Set(instance, kPortSelect, route);
  } else {
    result = Set(instance, kOutputSource[output - 1], route == 0 ? kSourceDirect : route);
  }
  // Remembered even if a routing write failed, so a later replay retries this channel.
  ChannelOf(instance, output) = uint32_t(channel);
  return result;
}

tmErrorCode_t hwVideoIn7136_SetOutputMode(uint32_t instance, uint32_t output, uint32_t mode) {
  tmErrorCode_t result = CheckOpen(instance);
  if (result != TmStatus::Ok) return result;
  FrontEndLock lock(instance);
  if (!ValidOutput(output)) return VideoInStatus::Unsupported;
  result = WriteOutputMode(instance, output, mode);
  // The mode is remembered only once written without error.
  if (result == TmStatus::Ok)
    (output == 1 ? g_frontEnds[instance].current.output1Mode : g_frontEnds[instance].current.output2Mode) =
        mode;
  return result;
}

tmErrorCode_t hwVideoIn7136_SetOutputMask(uint32_t instance, uint32_t mask) {
  tmErrorCode_t result = CheckOpen(instance);
  if (result != TmStatus::Ok) return result;
  FrontEndLock lock(instance);
  hwVideoIn7136_Setup& s = g_frontEnds[instance].current;
  // An unchanged mask writes nothing. Otherwise both outputs' remembered channels are selected
  // again, the nested calls re-taking the mutex this thread already holds; both run even if the
  // first fails, and the first failure is returned.
  if (mask == s.outputMask) return TmStatus::Ok;
  s.outputMask = mask;
  result = hwVideoIn7136_SelectChannel(instance, 1, int32_t(s.output1Channel));
  tmErrorCode_t second = hwVideoIn7136_SelectChannel(instance, 2, int32_t(s.output2Channel));
  return result != TmStatus::Ok ? result : second;
}

tmErrorCode_t hwVideoIn7136_EnableOutput(uint32_t instance, uint32_t output) {
  tmErrorCode_t result = CheckOpen(instance);
  if (result != TmStatus::Ok) return result;
  FrontEndLock lock(instance);
  if (!ValidOutput(output)) return VideoInStatus::Unsupported;
  // Re-routes the remembered channel, input mode included, before clearing the disable bit; a
  // failed re-route leaves the disable bit untouched.
  result = hwVideoIn7136_SelectChannel(instance, output, int32_t(ChannelOf(instance, output)));
  if (result != TmStatus::Ok) return result;
  return Set(instance, kOutputDisable[output - 1], 0);
}

tmErrorCode_t hwVideoIn7136_DisableOutput(uint32_t instance, uint32_t output) {
  // Needs only a registered access pointer, not an open instance, and reports an out-of-range
  // instance as BadArgument.
  if (instance >= kDecoderInstances || !g_access[instance]) return VideoInStatus::BadArgument;
  FrontEndLock lock(instance);
  if (!ValidOutput(output)) return VideoInStatus::Unsupported;
  return Set(instance, kOutputDisable[output - 1], 1);
}

tmErrorCode_t hwVideoIn7136_SelectOutputPort(uint32_t instance, uint32_t output) {
  tmErrorCode_t result = CheckOpen(instance);
  if (result != TmStatus::Ok) return result;
  FrontEndLock lock(instance);
  if (!ValidOutput(output)) return VideoInStatus::Unsupported;
  // Exactly one bit of the pair ends up set: output 1 sets index 0 and clears index 1, output 2
  // the reverse.
  result = Set(instance, g_portPair[0], output == 1 ? 1 : 0);
  if (result == TmStatus::Ok) result = Set(instance, g_portPair[1], output == 2 ? 1 : 0);
  return result;
}

tmErrorCode_t hwVideoIn7136_SetPowerState(uint32_t instance, uint32_t state) {
  tmErrorCode_t result = CheckOpen(instance);
  if (result != TmStatus::Ok) return result;
  FrontEndLock lock(instance);
  FrontEnd& f = g_frontEnds[instance];
  // A repeated state writes nothing.
  if (state == f.power) return TmStatus::Ok;
  // Only output 2's remembered channel decides which input mode is restored.
  uint32_t channel = f.current.output2Channel;
  if (state == 0) {
    // The chip may have lost everything: replay it all (best effort). Only
    // channels 0 to 8 have an input mode: with output 2 on an external port
    // (9 to 11) there is none to select, and the defaults' mode stays.
    ResetClampBlock(instance);
    DisableEverything(instance);
    WriteDefaults(instance);
    ApplySetup(instance);
    if (channel < kVideoInChannels) SelectInputMode(instance, channel);
  } else if (state == 1) {
    // The power-down form is the same for every channel and code.
    ProgramInputMode(g_access[instance], 0, false);
  }
  // Any other state writes nothing and is kept as it is.
  f.power = state;
  return TmStatus::Ok;
}

tmErrorCode_t hwVideoIn7136_SetFormatKind3(uint32_t instance) {
  tmErrorCode_t result = CheckOpen(instance);
  if (result != TmStatus::Ok) return result;
  FrontEndLock lock(instance);
  // Stops at the first failed write and returns its status.
  for (size_t i = 0; i < std::size(kKind3Fields) && result == TmStatus::Ok; ++i)
    result = Set(instance, kKind3Fields[i], kKind3Values[i]);
  return result;
}

tmErrorCode_t hwVideoIn7136_GetChannel(uint32_t instance, uint32_t output, int32_t* channel) {
  tmErrorCode_t result = CheckOpen(instance);
  if (result != TmStatus::Ok) return result;
  FrontEndLock lock(instance);
  // The pointer is checked before the output number.
  if (!channel) return VideoInStatus::BadArgument;
  if (!ValidOutput(output)) return VideoInStatus::Unsupported;
  *channel = int32_t(ChannelOf(instance, output));
  return TmStatus::Ok;
}

// Reads the flag without taking the mutex.
bool hwVideoIn7136_IsOpen(uint32_t instance) {
  return instance < kDecoderInstances && g_frontEnds[instance].open;
}

// Clears only the open flag: access pointer, setup and power state remain, so DisableOutput still
// works and a later Open keeps the power state.
void hwVideoIn7136_MarkClosed(uint32_t instance) {
  if (instance < kDecoderInstances) g_frontEnds[instance].open = 0;
}
