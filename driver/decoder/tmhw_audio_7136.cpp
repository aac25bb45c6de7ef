/*
 * Drives an audio decoder core by reading and writing register bit fields through a per-instance
 * register access interface. Init copies the caller's access interface into a static slot, picks
 * the caller's table or a copy of a built-in one, and runs Initialise: base setup, chip version
 * detection when the table's version is zero, table fields, an optional DSP patch and setup,
 * standard control, then a retrigger. The remaining entry points look the slot up by instance and
 * write or read one or two fields, translating caller codes through the lookup tables below. DSP
 * memory writes run inside a high-latency sequence that holds the port, and every setter works on
 * any in-range slot whether or not it is initialised.
 */
#include "driver/decoder/tmhw_audio_7136.h"

#include <cstring>
#include <iterator>

#include "driver/decoder/tm_device.h"
#include "driver/decoder/tm_high_latency.h"
#include "driver/os/debug_print.h"

namespace S = tmhwAudio7136Status;

// clang-format off
const tmhwAudio7136InitTable tmhwAudio7136_InitTable32110 = {
    0x106, 4, 0, 1, 1, 0x1AD720, 0x1ACB60, 2, 2, 0, 0x40111, 0x729555, 0,
    {1, 0, 1, 1, 0x48, 0, 9, 0x1F, 0, 0, 0, 1, 1, 1, 0, 7, 0x26, 3, 1, 3, 0, 0, 0, 1},
    {0, 0, 0}};
// The table copied into a slot's builtIn when Init is given no table.
const tmhwAudio7136InitTable tmhwAudio7136_InitTableOther = {
    0x106, 4, 0, 1, 1, 0x231188, 0x22D828, 2, 2, 0, 0x40104, 0x876AAB, 0,
    {0, 7, 1, 1, 0x4F, 0, 9, 0x1F, 1, 0, 0, 1, 1, 1, 0, 7, 0x35, 3, 1, 3, 0, 0, 0, 1},
    {0, 0, 0}};
// clang-format on

namespace {
const DebugModuleCell kModule{"tmhwAudio7136"};
constexpr uint32_t kInfoLevel = 0x1000;

using tmhwAudio7136Fields::AdcPath0;
using tmhwAudio7136Fields::AdcPath1;
// Shorthand for a field of width bits starting at bit shift of register reg.
constexpr tmBitFieldDesc F(uint32_t reg, uint8_t shift, uint8_t width) {
  return tmhwAudio7136Field(reg, shift, width);
}

// Status fields: 0 the standard, n = 1..16 bit n + 4, 17 all flags, then the
// three measurement words.
constexpr tmBitFieldDesc kStatusField[tmhwAudio7136StatusFields] = {
    F(0x604, 0, 5),  F(0x604, 5, 1),  F(0x604, 6, 1),  F(0x604, 7, 1),  F(0x604, 8, 1),  F(0x604, 9, 1),
    F(0x604, 10, 1), F(0x604, 11, 1), F(0x604, 12, 1), F(0x604, 13, 1), F(0x604, 14, 1), F(0x604, 15, 1),
    F(0x604, 16, 1), F(0x604, 17, 1), F(0x604, 18, 1), F(0x604, 19, 1), F(0x604, 20, 1), F(0x604, 0, 24),
    F(0x61C, 6, 18), F(0x620, 0, 24), F(0x628, 2, 22),
};
// Read by ReadVersion and compared against the three known identity values.
constexpr tmBitFieldDesc kChipIdentity = F(0x630, 0, 24);

// Mode, code and the retrigger bit share register 0x658, and kStandardControl spans bits 0 to 23,
// so Initialise's single write of table j sets all three at once.
constexpr tmBitFieldDesc kStandardMode = F(0x658, 0, 2);
constexpr tmBitFieldDesc kStandardCode = F(0x658, 2, 5);
constexpr tmBitFieldDesc kRetrigger = F(0x658, 7, 1);
constexpr tmBitFieldDesc kStandardControl = F(0x658, 0, 24);
constexpr tmBitFieldDesc kClockDivider = F(0x660, 0, 24);
// Indexed by input minus 1 in SelectInput.
constexpr tmBitFieldDesc kInputCode[2] = {F(0x674, 0, 4), F(0x674, 4, 4)};
constexpr tmBitFieldDesc kRegister680 = F(0x680, 0, 24);
// Bits 16 to 18 of 0x684; Initialise sets all three with kOutputEnableValue 7.
constexpr tmBitFieldDesc kOutputEnableBits = F(0x684, 16, 3);
// The same field as the format field of output 20 in kOutputs, so SetFormat and RouteOutput for
// output 20 write the same bits.
constexpr tmBitFieldDesc kFormat = F(0x684, 5, 3);
// Indexed by the flag number 0 to 2 in Set and GetVirtualFlag.
constexpr tmBitFieldDesc kVirtualFlag[3] = {F(0x6A0, 2, 1), F(0x6A4, 9, 1), F(0x6A4, 10, 1)};
// Both cleared at the end of DspSetup, after its sequence has ended.
constexpr tmBitFieldDesc kDspSetup64C[2] = {F(0x64C, 5, 8), F(0x64C, 13, 8)};
constexpr tmBitFieldDesc kNicamAgc = F(0x784, 0, 5);
constexpr tmBitFieldDesc kDspMode5 = F(0x784, 5, 1);
constexpr tmBitFieldDesc kDspMode6 = F(0x784, 6, 1);
constexpr tmBitFieldDesc kPatchEnable = F(0x784, 9, 1);
// The same field as the second entry of kTableFields, so Initialise sets its starting value from
// table b.
constexpr tmBitFieldDesc kPairedSelect = F(0x78C, 16, 3);
constexpr tmBitFieldDesc kOutputSelect[2] = {F(0x794, 0, 4), F(0x794, 4, 4)};
// The four fields used only inside a DspSequence: select, memory number, address and data word.
constexpr tmBitFieldDesc kDspSelect = F(0x7A0, 16, 1);  // 0: the DSP memory window
constexpr tmBitFieldDesc kDspMemory = F(0x7A0, 12, 2);
constexpr tmBitFieldDesc kDspAddress = F(0x7A0, 0, 12);
constexpr tmBitFieldDesc kDspData = F(0x7A4, 0, 32);

// The table's fields, in the order the initialisation writes them.
struct TableField {
  tmBitFieldDesc field;
  // Pulls the value for field out of the table; the casts widen the narrower table members to the
  // 32-bit write value.
  uint32_t (*value)(const tmhwAudio7136InitTable&);
};
constexpr TableField kTableFields[] = {
    {F(0x78C, 21, 11), [](const tmhwAudio7136InitTable& t) { return t.a; }},
    {F(0x78C, 16, 3), [](const tmhwAudio7136InitTable& t) { return uint32_t(t.b); }},
    {F(0x790, 2, 1), [](const tmhwAudio7136InitTable& t) { return uint32_t(t.c); }},
    {F(0x790, 13, 1), [](const tmhwAudio7136InitTable& t) { return uint32_t(t.e); }},
    {F(0x790, 12, 1), [](const tmhwAudio7136InitTable& t) { return uint32_t(t.d); }},
    {F(0x7AE, 0, 22), [](const tmhwAudio7136InitTable& t) { return t.f; }},
    {F(0x7BA, 0, 22), [](const tmhwAudio7136InitTable& t) { return t.g; }},
    {F(0x7B1, 4, 4), [](const tmhwAudio7136InitTable& t) { return uint32_t(t.h); }},
    {F(0x7BA, 24, 3), [](const tmhwAudio7136InitTable& t) { return uint32_t(t.i); }},
};
// Written element by element from table l, so l must have at least 24 entries; the second twelve
// repeat the layout of the first twelve, moved from 0x7A8/0x7AC to 0x7B4/0x7B8.
constexpr tmBitFieldDesc kLFields[24] = {
    F(0x7A8, 7, 1),  F(0x7A8, 0, 5), F(0x7A8, 15, 1), F(0x7A8, 8, 5),  F(0x7A8, 16, 8), F(0x7A8, 28, 4),
    F(0x7A8, 24, 4), F(0x7AC, 0, 5), F(0x7AC, 11, 1), F(0x7AC, 10, 1), F(0x7AC, 9, 1),  F(0x7AC, 8, 1),
    F(0x7B4, 7, 1),  F(0x7B4, 0, 5), F(0x7B4, 15, 1), F(0x7B4, 8, 5),  F(0x7B4, 16, 8), F(0x7B4, 28, 4),
    F(0x7B4, 24, 4), F(0x7B8, 0, 5), F(0x7B8, 11, 1), F(0x7B8, 10, 1), F(0x7B8, 9, 1),  F(0x7B8, 8, 1),
};

// Base setup: the ADC path and the clock-shop bits the core needs.
struct FieldValue {
  tmBitFieldDesc field;
  uint32_t value;
};
// Written first in Initialise, before the chip version is read; every value is 1 except 0x518 bits
// 2 to 3, which get 3.
constexpr FieldValue kBaseSetup[] = {
    {AdcPath1, 1},       {AdcPath0, 1},       {F(0x518, 2, 2), 3}, {F(0x518, 0, 1), 1}, {F(0x518, 4, 1), 1},
    {F(0x518, 5, 1), 1}, {F(0x518, 6, 1), 1}, {F(0x518, 7, 1), 1}, {F(0x519, 0, 1), 1}, {F(0x519, 1, 1), 1},
    {F(0x519, 2, 1), 1}, {F(0x519, 3, 1), 1}, {F(0x51A, 3, 1), 1}, {F(0x51B, 0, 1), 1}, {F(0x51B, 2, 1), 1},
    {F(0x51B, 5, 1), 1}, {F(0x51B, 4, 1), 1}, {F(0x51B, 3, 1), 1},
};

// DSP patch: twelve words into memory 2 from address 0, then two words of
// memory 0. Versions C and D differ in the first and seventh word.
constexpr uint32_t kPatchMemory = 2;
// Copied to a local array in DspPatch, so the version D changes never touch this constant.
constexpr uint32_t kPatchC[12] = {0x7FE012BB, 0x7C00001D, 0x7C000000, 0x7FD00000, 0x7C00001E, 0x7C000000,
                                  0x7FE0133F, 0x7C00001D, 0x7C000000, 0x7FD00000, 0x7C00001E, 0x7C000000};
constexpr uint32_t kPatchDFirst = 0x7FE012C6, kPatchDSeventh = 0x7FE0134A;
struct DspWord {
  uint32_t address, word;
};
// Address and word pairs written to memory 0 after the patch, an address write before each word.
constexpr DspWord kPatchMemory0[] = {{0xFB, 0x4000}, {0xFE, 0x4006}};
// DSP setup: one word of memory 0, its address written twice.
constexpr uint32_t kSetupFirstAddress = 0x176, kSetupAddress = 0x177, kSetupWord = 0x34004;

constexpr uint32_t kOutputEnableValue = 7;

struct Slot {
  // Set only after Initialise succeeds and cleared by Close; only tmhwAudio7136_Table checks it.
  uint32_t initialised;
  // A by-value copy of the caller's interface, so the caller's struct need not outlive Init.
  tmRegAccessCInterface accessCopy;
  tmRegAccessCInterface* access;  // points at accessCopy
  // Either the caller's table or builtIn; Initialise may store the detected chip version into it.
  tmhwAudio7136InitTable* table;
  tmhwAudio7136InitTable builtIn;  // the table in use when none is given
};
// Static storage, so every slot starts zeroed with a null access until its first Init.
Slot g_slots[kDecoderInstances];

// Any slot in range: one not (or no longer) initialised works through the
// access it was last given (none: the field layer refuses).
Slot* Get(uint32_t instance) {
  return instance < kDecoderInstances ? &g_slots[instance] : nullptr;
}

// Logs a failed write and passes the result on unchanged; Read below does not log.
tmErrorCode_t Write(Slot* s, const tmBitFieldDesc& field, uint32_t value) {
  tmErrorCode_t result = tmDecoderHalBitField_Write(s->access, &field, value);
  if (result != TmStatus::Ok) DebugPrint(&kModule, DBG_ERROR, "Error: Failed");
  return result;
}

tmErrorCode_t Read(Slot* s, const tmBitFieldDesc& field, uint32_t* value) {
  return tmDecoderHalBitField_Read(s->access, &field, value);
}

// Pulses the retrigger bit 0, 1, 0, stopping at the first failed write; on success the bit is left
// at 0.
tmErrorCode_t Retrigger(Slot* s) {
  for (uint32_t v : {0u, 1u, 0u})
    if (tmErrorCode_t r = Write(s, kRetrigger, v); r != TmStatus::Ok) return r;
  return TmStatus::Ok;
}

// Writes through the DSP memory window hold the port from the first address
// write to the last word, so that no indirect read can move the window.
class DspSequence {
 public:
  // While the sequence is held, writes must go through direct_, which HighLatencyBeginSequence
  // fills in.
  explicit DspSequence(Slot* s) : s_(s) { begun_ = HighLatencyBeginSequence(s->access, &direct_); }
  // Ends the sequence only if it began, so each early return in DspPatch and DspSetup still
  // releases the port.
  ~DspSequence() {
    if (begun_ == TmStatus::Ok) HighLatencyEndSequence(s_->access);
  }
  tmErrorCode_t Begun() const { return begun_; }
  tmErrorCode_t Write(const tmBitFieldDesc& field, uint32_t value) {
    tmErrorCode_t result = tmDecoderHalBitField_Write(direct_, &field, value);
    if (result != TmStatus::Ok) DebugPrint(&kModule, DBG_ERROR, "Error: Failed");
    return result;
  }

 private:
  Slot* s_;
  tmRegAccessCInterface* direct_ = nullptr;
  tmErrorCode_t begun_;
};

// Sets the patch enable bit through the normal access before the sequence starts, then clears it
// through direct_ inside the sequence. The first failing write skips all later ones and its result
// is returned.
tmErrorCode_t DspPatch(Slot* s, uint8_t version) {
  uint32_t words[12];
  std::memcpy(words, kPatchC, sizeof words);
  // Version D differs from C only in words 0 and 6.
  if (version == tmhwAudio7136VersionD) {
    words[0] = kPatchDFirst;
    words[6] = kPatchDSeventh;
  }
  if (tmErrorCode_t r = Write(s, kPatchEnable, 1); r != TmStatus::Ok) return r;
  DspSequence seq(s);
  if (seq.Begun() != TmStatus::Ok) return seq.Begun();
  tmErrorCode_t r = seq.Write(kDspSelect, 0);
  if (r == TmStatus::Ok) r = seq.Write(kDspMemory, kPatchMemory);
  if (r == TmStatus::Ok) r = seq.Write(kDspAddress, 0);
  // All twelve data words follow a single address write of 0.
  for (uint32_t i = 0; i < 12 && r == TmStatus::Ok; ++i) r = seq.Write(kDspData, words[i]);
  if (r == TmStatus::Ok) r = seq.Write(kPatchEnable, 0);
  if (r == TmStatus::Ok) r = seq.Write(kDspMemory, 0);
  for (const DspWord& w : kPatchMemory0) {
    if (r == TmStatus::Ok) r = seq.Write(kDspAddress, w.address);
    if (r == TmStatus::Ok) r = seq.Write(kDspData, w.word);
  }
  return r;
}

tmErrorCode_t DspSetup(Slot* s) {
  {
    DspSequence seq(s);
    if (seq.Begun() != TmStatus::Ok) return seq.Begun();
    tmErrorCode_t r = seq.Write(kDspSelect, 0);
    if (r == TmStatus::Ok) r = seq.Write(kDspMemory, 0);
    // The first address is written and then replaced by kSetupAddress before the data word.
    if (r == TmStatus::Ok) r = seq.Write(kDspAddress, kSetupFirstAddress);
    if (r == TmStatus::Ok) r = seq.Write(kDspAddress, kSetupAddress);
    if (r == TmStatus::Ok) r = seq.Write(kDspData, kSetupWord);
    if (r != TmStatus::Ok) return r;
  }
  for (const tmBitFieldDesc& field : kDspSetup64C) tmDecoderHalBitField_Write(s->access, &field, 0);
  return TmStatus::Ok;
}

// A failed read and an unknown identity both log and return Unsupported, leaving version
// unchanged.
tmErrorCode_t ReadVersion(Slot* s, uint8_t* version) {
  uint32_t identity = 0;
  if (Read(s, kChipIdentity, &identity) == TmStatus::Ok) {
    switch (identity) {
      case tmhwAudio7136IdentityC:
        *version = tmhwAudio7136VersionC;
        return TmStatus::Ok;
      case tmhwAudio7136IdentityA:
        *version = tmhwAudio7136VersionA;
        return TmStatus::Ok;
      case tmhwAudio7136IdentityD:
        *version = tmhwAudio7136VersionD;
        return TmStatus::Ok;
      default:
        break;
    }
  }
  DebugPrint(&kModule, DBG_ERROR, "Error: Failed");
  return S::Unsupported;
}

tmErrorCode_t Initialise(Slot* s) {
  for (const FieldValue& fv : kBaseSetup)
    if (tmErrorCode_t r = Write(s, fv.field, fv.value); r != TmStatus::Ok) return r;
  tmhwAudio7136InitTable* t = s->table;
  // Zero means detect; the result is stored in the table, so a caller-given table keeps the
  // detected version for later Inits.
  if (t->chipVersion == 0) {
    if (tmErrorCode_t r = ReadVersion(s, &t->chipVersion); r != TmStatus::Ok) return r;
  }
  for (const TableField& tf : kTableFields)
    if (tmErrorCode_t r = Write(s, tf.field, tf.value(*t)); r != TmStatus::Ok) return r;
  for (size_t i = 0; i < std::size(kLFields); ++i)
    if (tmErrorCode_t r = Write(s, kLFields[i], t->l[i]); r != TmStatus::Ok) return r;
  uint8_t version = t->chipVersion;
  // The patch runs only for versions C and D; the next check applies DspSetup to any version value
  // up to 3, independently of the patch.
  if (version == tmhwAudio7136VersionC || version == tmhwAudio7136VersionD) {
    if (tmErrorCode_t r = DspPatch(s, version); r != TmStatus::Ok) return r;
  }
  if (version <= 3) {
    if (tmErrorCode_t r = DspSetup(s); r != TmStatus::Ok) return r;
  }
  // The last steps are the standard control word, clearing register 0x680, the output enable bits
  // and finally a retrigger.
  if (tmErrorCode_t r = Write(s, kStandardControl, t->j); r != TmStatus::Ok) return r;
  if (tmErrorCode_t r = Write(s, kRegister680, 0); r != TmStatus::Ok) return r;
  if (tmErrorCode_t r = Write(s, kOutputEnableBits, kOutputEnableValue); r != TmStatus::Ok) return r;
  return Retrigger(s);
}

// Source-pair codes: the two 6-bit codes a source code stands for.
bool CodePair(uint32_t code, uint32_t* x, uint32_t* y) {
  if (code <= 5 || code == 10 || code == 11) {
    *x = *y = code;
  } else if (code >= 20 && code <= 25 && code != 21) {
    uint32_t base = code == 20 ? 0 : (code - 21) * 2;
    *x = base;
    *y = base + 1;
  } else if (code >= 26 && code <= 29) {
    *x = *y = code - 20;
  } else {
    return false;
  }
  return true;
}

struct PairFields {
  tmBitFieldDesc first, second;
};
// Indexed by pair number minus kFirstPair; the trailing comments give the pair number of each
// entry.
constexpr PairFields kPairs[] = {
    {F(0x690, 0, 6), F(0x690, 6, 6)},    // 16
    {F(0x690, 12, 6), F(0x690, 18, 6)},  // 17
    {F(0x694, 0, 6), F(0x694, 6, 6)},    // 18
    {F(0x694, 12, 6), F(0x694, 18, 6)},  // 19
    {F(0x698, 0, 6), F(0x698, 6, 6)},    // 20
};
constexpr uint32_t kFirstPair = 16;

struct OutputFields {
  uint32_t output;
  tmBitFieldDesc source, format;
};
// Looked up by output number; only 20 and 22 to 25 are present.
constexpr OutputFields kOutputs[] = {
    {20, F(0x684, 0, 5), F(0x684, 5, 3)},   {22, F(0x684, 8, 5), F(0x684, 13, 3)},
    {23, F(0x688, 0, 5), F(0x688, 5, 3)},   {24, F(0x688, 8, 5), F(0x688, 13, 3)},
    {25, F(0x688, 16, 5), F(0x688, 21, 3)},
};
// Kind 3 selects source 0, 4 selects 4, 5 selects 1, 6 selects 2 and 7 selects 3.
constexpr uint32_t kRouteSource[] = {0, 4, 1, 2, 3};  // kinds 3..7
constexpr uint32_t kFirstRouteKind = 3, kLastRouteKind = 7;

struct VolumeField {
  uint32_t channel;
  tmBitFieldDesc field;
};
constexpr VolumeField kVolumes[] = {
    {0, F(0x6AC, 0, 8)},  {1, F(0x6AC, 8, 8)},   {22, F(0x6B0, 0, 8)},
    {23, F(0x6B0, 8, 8)}, {24, F(0x6B0, 16, 8)}, {25, F(0x6B4, 0, 8)},
};
// Values are written as the low byte of their two's complement, e.g. -83 becomes 0xAD and 24
// becomes 0x18.
constexpr int32_t kVolumeMin = -83, kVolumeMax = 24;

// Paired selector: field value -> (P, Q); (1, 1) has no code.
constexpr uint8_t kPairedDecode[8][2] = {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}, {2, 2}, {0, 0}};

}  // namespace

// The trailing unnamed parameter is ignored.
tmErrorCode_t tmhwAudio7136_Init(uint32_t instance, tmRegAccessCInterface* access,
                                 tmhwAudio7136InitTable* table, uint32_t) {
  DebugPrint(&kModule, kInfoLevel, "Init Started\n");
  if (instance >= kDecoderInstances) {
    DebugPrint(&kModule, DBG_ERROR, "Error: Invalid parameter");
    return S::BadInstance;
  }
  if (!access) {
    DebugPrint(&kModule, DBG_ERROR, "Error: Invalid parameter");
    return S::NullPointer;
  }
  Slot* s = &g_slots[instance];
  // Clearing the slot drops any earlier table and the initialised flag; if Initialise fails, the
  // slot keeps the new access and table, so the setters can still reach the hardware.
  std::memset(s, 0, sizeof *s);
  s->accessCopy = *access;
  s->access = &s->accessCopy;
  if (table) {
    s->table = table;
  } else {
    // A copy, so a detected chip version is written into the slot rather than into the const
    // table.
    s->builtIn = tmhwAudio7136_InitTableOther;
    s->table = &s->builtIn;
  }
  if (tmErrorCode_t r = Initialise(s); r != TmStatus::Ok) return r;
  DebugPrint(&kModule, kInfoLevel, "Init Complete!\n");
  s->initialised = 1;
  return TmStatus::Ok;
}

// Only the flag is cleared; the access copy and table stay, so setters on this instance still
// write through them.
tmErrorCode_t tmhwAudio7136_Close(uint32_t instance) {
  if (instance >= kDecoderInstances) return S::BadInstance;
  g_slots[instance].initialised = 0;
  return TmStatus::Ok;
}

// Returns nullptr for an out-of-range or uninitialised instance.
const tmhwAudio7136InitTable* tmhwAudio7136_Table(uint32_t instance) {
  Slot* s = Get(instance);
  return s && s->initialised ? s->table : nullptr;
}

tmErrorCode_t tmhwAudio7136_SetVolume(uint32_t instance, uint32_t channel, int32_t value) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  // An unknown channel returns Unsupported without checking the range; the range is checked only
  // for a listed channel.
  for (const VolumeField& v : kVolumes) {
    if (v.channel != channel) continue;
    if (value < kVolumeMin || value > kVolumeMax) return S::OutOfRange;
    return Write(s, v.field, uint32_t(value) & 0xFF);
  }
  return S::Unsupported;
}

tmErrorCode_t tmhwAudio7136_SetOutputSelect(uint32_t instance, uint32_t select, uint32_t value) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  // Select must be 1 or 2, and value is masked to 4 bits, e.g. 0x13 writes 3.
  if (select < 1 || select > 2) return S::BadArgument;
  return Write(s, kOutputSelect[select - 1], value & 0xF);
}

tmErrorCode_t tmhwAudio7136_SetNicamAgc(uint32_t instance, int32_t value) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  // Clamps to the 5-bit field range, e.g. -5 writes 0 and 40 writes 31.
  return Write(s, kNicamAgc, uint32_t(value < 0 ? 0 : value > 31 ? 31 : value));
}

tmErrorCode_t tmhwAudio7136_RouteOutput(uint32_t instance, uint32_t output, uint32_t kind, uint32_t) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  // The kind is checked before the output lookup, so a bad kind returns Unsupported even for a
  // listed output; the last parameter is ignored.
  if (kind < kFirstRouteKind || kind > kLastRouteKind) return S::Unsupported;
  for (const OutputFields& o : kOutputs) {
    if (o.output != output) continue;
    if (tmErrorCode_t r = Write(s, o.source, kRouteSource[kind - kFirstRouteKind]); r != TmStatus::Ok)
      return r;
    return Write(s, o.format, 0);
  }
  return S::Unsupported;
}

tmErrorCode_t tmhwAudio7136_SetSourcePair(uint32_t instance, uint32_t pair, uint32_t code) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  uint32_t x = 0, y = 0;
  // Pairs 14 and 15 write only one 6-bit field, the first or second of the pair 18 entry, using x.
  // Pairs 16 to 20 write both, e.g. pair 17 with code 23 puts 4 and 5 into 0x690 bits 12 to 23.
  if (pair < 14 || pair > 20 || !CodePair(code, &x, &y)) return S::Unsupported;
  if (pair == 14) return Write(s, kPairs[18 - kFirstPair].first, x);
  if (pair == 15) return Write(s, kPairs[18 - kFirstPair].second, x);
  const PairFields& p = kPairs[pair - kFirstPair];
  if (tmErrorCode_t r = Write(s, p.first, x); r != TmStatus::Ok) return r;
  return Write(s, p.second, y);
}

tmErrorCode_t tmhwAudio7136_SetStandard(uint32_t instance, uint32_t mode, uint32_t code) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  // Automatic mode takes any code that fits the 5-bit field; forced mode takes codes up to 18.
  if (mode == tmhwAudio7136StandardAutomatic) {
    if (code >= 32) {
      DebugPrint(&kModule, DBG_ERROR, "Error: Out of range %X", code);
      return S::OutOfRange;
    }
  } else if (mode == tmhwAudio7136StandardForced) {
    if (code > 18) return S::OutOfRange;
  } else {
    return S::Unsupported;
  }
  if (tmErrorCode_t r = Write(s, kStandardMode, mode); r != TmStatus::Ok) return r;
  if (tmErrorCode_t r = Write(s, kStandardCode, code); r != TmStatus::Ok) return r;
  Retrigger(s);
  return TmStatus::Ok;
}

tmErrorCode_t tmhwAudio7136_SetVirtualFlag(uint32_t instance, uint32_t flag, uint32_t value) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  if (flag > 2) return S::Unsupported;
  // Any non-zero value sets the bit.
  return Write(s, kVirtualFlag[flag], value ? 1 : 0);
}

tmErrorCode_t tmhwAudio7136_GetVirtualFlag(uint32_t instance, uint32_t flag, uint32_t* value) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  if (!value) return S::NullPointer;
  if (flag > 2) return S::Unsupported;
  return Read(s, kVirtualFlag[flag], value);
}

// Mode 0 sets bit 6 only; modes 1 and 2 clear bit 6 and then set bit 5 to 0 or 1. GetDspMode
// reverses this and reports 0 whenever bit 6 is set, whatever bit 5 holds.
tmErrorCode_t tmhwAudio7136_SetDspMode(uint32_t instance, uint32_t mode) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  if (mode == 0) return Write(s, kDspMode6, 1);
  if (mode > 2) return S::Unsupported;
  if (tmErrorCode_t r = Write(s, kDspMode6, 0); r != TmStatus::Ok) return r;
  return Write(s, kDspMode5, mode == 2 ? 1 : 0);
}

tmErrorCode_t tmhwAudio7136_GetDspMode(uint32_t instance, uint8_t* mode) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  if (!mode) return S::NullPointer;
  uint32_t bit6 = 0, bit5 = 0;
  if (tmErrorCode_t r = Read(s, kDspMode6, &bit6); r != TmStatus::Ok) return r;
  if (bit6) {
    *mode = 0;
    return TmStatus::Ok;
  }
  if (tmErrorCode_t r = Read(s, kDspMode5, &bit5); r != TmStatus::Ok) return r;
  *mode = uint8_t(1 + bit5);
  return TmStatus::Ok;
}

tmErrorCode_t tmhwAudio7136_SetClockDivider(uint32_t instance, uint32_t value) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  // The divider field is 24 bits wide, so 0x1000000 and above are refused.
  if (value >= (1u << 24)) return S::OutOfRange;
  return Write(s, kClockDivider, value);
}

tmErrorCode_t tmhwAudio7136_GetStatusField(uint32_t instance, uint32_t field, uint32_t* value) {
  if (instance >= kDecoderInstances) return S::BadArgument;
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  if (!value) return S::NullPointer;
  // Field indexes follow the layout given above kStatusField.
  if (field >= tmhwAudio7136StatusFields) return S::Unsupported;
  return Read(s, kStatusField[field], value);
}

tmErrorCode_t tmhwAudio7136_SetFormat(uint32_t instance, uint32_t code) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  DebugPrint(&kModule, 0x8000, "Halvik Info : tmhwAudio7136_SetFormat : 0x%x", code);
  uint32_t value;
  // Codes 2 and 16 both select 0; any code other than 1, 2, 4, 8 or 16 is refused before any
  // write.
  switch (code) {
    case 1:
      value = 1;
      break;
    case 2:
    case 16:
      value = 0;
      break;
    case 4:
      value = 2;
      break;
    case 8:
      value = 3;
      break;
    default:
      return S::BadArgument;
  }
  return Write(s, kFormat, value);
}

// Reads the 3-bit selector, decodes it to a (P, Q) pair, replaces one side and encodes the pair
// again. For example, current 3 decodes to (1, 2), and setting side 0 to 2 gives (2, 2), which is
// written as 6. If the new pair is (1, 1), which has no code, the current value is written back
// unchanged.
tmErrorCode_t tmhwAudio7136_SetPairedSelect(uint32_t instance, uint32_t side, uint32_t value) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  if (side > 1 || value > 2) return S::Unsupported;
  uint32_t current = 0;
  if (tmErrorCode_t r = Read(s, kPairedSelect, &current); r != TmStatus::Ok) return r;
  uint8_t pair[2] = {kPairedDecode[current & 7][0], kPairedDecode[current & 7][1]};
  pair[side] = uint8_t(value);
  uint32_t next = current;
  for (uint32_t code = 0; code < 8; ++code) {
    if (kPairedDecode[code][0] == pair[0] && kPairedDecode[code][1] == pair[1]) {
      next = code;
      break;
    }
  }
  return Write(s, kPairedSelect, next);
}

tmErrorCode_t tmhwAudio7136_Retrigger(uint32_t instance) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  return Retrigger(s);
}

// Input 0 has its own status; otherwise the input must be 1 or 2 and the code 0 to 4.
tmErrorCode_t tmhwAudio7136_SelectInput(uint32_t instance, uint32_t input, uint32_t code) {
  Slot* s = Get(instance);
  if (!s) return S::BadInstance;
  if (input == 0) return S::InputZero;
  if (input > 2 || code > 4) return S::BadArgument;
  return Write(s, kInputCode[input - 1], code);
}
