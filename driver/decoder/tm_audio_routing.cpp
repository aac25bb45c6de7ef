// The audio HAL's routing half: where the sound comes from (ten sources
// routed to the outputs the board's configuration names), which outputs are
// on, and how TV sound is decoded (mono, stereo, a language) from what the
// core detects.
#include "driver/decoder/tm_audio_instance.h"

namespace F = tmhwAudio7136Fields;
namespace C = tmAudioConfig;
using tmAudio::kModule;

namespace {
constexpr uint32_t kTraceLevel = 0x8000;
constexpr uint32_t kTvSource = 0, kRadioSource = 5, kDirectSource = 9;
constexpr uint32_t kAdcModeMax = 3;
constexpr uint32_t kRadioFmPathLimit = 4;  // an FM path this high keeps source 0 in radio

// Route kinds.
constexpr uint32_t kRouteAdc = 3, kRouteDirect = 5, kRouteInput1 = 6, kRouteInput2 = 7;
// Output mask bits and the audio outputs they stand for.
struct MaskOutput {
  uint32_t bit, output;
};
// Only mask bits 0 and 2 to 5 name outputs, so bits 1, 6 and 7 route nothing.
constexpr MaskOutput kMaskOutputs[] = {{0, 20}, {2, 22}, {3, 23}, {4, 24}, {5, 25}};
constexpr uint32_t kLastOutput = 25;

// Decoder inputs of the paired selector's sources.
struct SelectorInput {
  uint32_t inputByte, inputCode, side;
};
// inputByte names the configuration byte that holds the decoder input, inputCode is the value
// given to SelectInput, and side is the paired selector's side.
constexpr SelectorInput kSelectorInputs[2] = {{C::kSelectorInputA, 3, 0}, {C::kSelectorInputB, 4, 1}};

// Outputs 1..6: the source pair, the configuration byte of its code when on
// (and off for outputs 1 and 2), and the output-select value when on.
struct Output {
  uint32_t pair;
  uint32_t sourceByte;
  bool keepsSourceWhenOff;
  uint32_t select;  // 0: no output select
  uint32_t selectOn;
};
constexpr Output kOutputs[6] = {
    {16, C::kOutput1Source, true, 1, 2},   {17, C::kOutput2Source, true, 2, 9},
    {19, C::kOutput3Source, false, 0, 0},  {20, C::kOutput45Source, false, 0, 0},
    {20, C::kOutput45Source, false, 0, 0}, {18, C::kOutput6Source, false, 0, 0},
};
constexpr uint32_t kSourceCodeOff = 11;
constexpr uint32_t kOutputSelectOff = 15;
constexpr uint32_t kOutputOn = 1;

// TV sound modes: the kernel-streaming values and the internal ones.
constexpr uint32_t kModeMono = 1, kModeStereo = 2, kModeLangA = 4, kModeLangB = 8, kModeLangC = 16;
uint32_t Internal(uint32_t ksMode) {
  switch (ksMode) {
    case 1:
      return kModeMono;
    case 2:
      return kModeStereo;
    case 16:
      return kModeLangA;
    case 32:
      return kModeLangB;
    case 64:
      return kModeLangC;
    default:
      return 0;
  }
}
// Inverts Internal: 1 and 2 stay as they are, while 4, 8 and 16 shift left by 2 to 16, 32 and 64.
uint32_t Published(uint32_t mode) {
  return mode <= kModeStereo ? mode : mode << 2;
}

// Status flags (status field 17).
constexpr uint32_t kStereo = 1u << 5, kDual = 1u << 6, kSap = 1u << 12, kSecondGroupStereo = 1u << 16;
constexpr uint32_t kFieldStandard = 0, kFieldFlags = 17;
// These standards read stereo from flag bit 16 and play language C through decoder input 2.
bool SecondGroup(uint32_t standard) {
  return standard == 5 || standard == 9 || standard == 10 || standard == 11;
}
constexpr uint32_t kNicamStandard = 10;
// Kind 4's answers (published mode bits).
constexpr int32_t kLanguagesABC = 0x70, kMonoStereoC = 0x43, kMonoC = 0x41, kLanguagesAB = 0x30,
                  kMonoB = 0x21, kMonoOnly = 0x01, kMonoStereoB = 0x23, kMonoStereo = 0x03;

// Routes `kind` to the outputs of `mask`; stops at the first failure, except
// a failure on output 25 when `tolerate25`.
tmErrorCode_t Route(tmAudioInstance* a, uint32_t kind, uint8_t mask, bool tolerate25) {
  // Outputs are routed in table order, so those before a failure stay routed.
  for (const MaskOutput& m : kMaskOutputs) {
    if (!(mask & (1u << m.bit))) continue;
    tmErrorCode_t r = tmhwAudio7136_RouteOutput(a->instance, m.output, kind, 0);
    if (r != TmStatus::Ok && !(tolerate25 && m.output == kLastOutput)) return r;
  }
  return TmStatus::Ok;
}

// The route kind and mask that go with a decoder input; false for an input
// the board cannot name.
bool InputRoute(tmAudioInstance* a, uint32_t input, uint32_t* kind, uint8_t* mask) {
  // Any input other than 1 or 2 leaves *kind and *mask untouched.
  if (input == 1) {
    *kind = kRouteInput1;
    *mask = a->config[C::kInput1Mask];
  } else if (input == 2) {
    *kind = kRouteInput2;
    *mask = a->config[C::kInput2Mask];
  } else {
    return false;
  }
  return true;
}

// Restarts the core's standard detection, but only while the instance is open.
void StandardEvent(uint32_t, void* user, uint8_t, tmDecoderEventSubscription*) {
  tmAudioInstance* a = tmAudio::Instance(static_cast<tmDecoderAudioCInterface*>(user));
  if (a && a->open) tmhwAudio7136_Retrigger(a->instance);
}

}  // namespace

// Steps run in a fixed order: the TV-to-radio swap, the two ADC path bits, routing by source
// class, and only then storing the source, its group volume and the format. The ADC path bits are
// written before the source is checked, so a rejected source (8 with a bad selector, or 10) still
// leaves the ADC path changed.
uint32_t tmAudio::SetSource(tmDecoderAudioCInterface* self, uint32_t source) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = CheckOpen(self, &a); r != TmStatus::Ok) return r;
  // With the radio flag at 1 and an FM path of 2, a request for source 0 becomes source 5. An FM
  // path of 4 or more leaves it as TV.
  if (source == kTvSource && a->radio == 1 && a->config[C::kFmPath] < kRadioFmPathLimit)
    source = kRadioSource;
  // Sources 1 to 5, radio included, get 1 on both ADC path bits; every other source gets 0.
  uint32_t adc = source >= 1 && source <= 5 ? 1 : 0;
  if (tmErrorCode_t r = tmDecoderHalBitField_Write(a->access, &F::AdcPath0, adc); r != TmStatus::Ok) return r;
  if (tmErrorCode_t r = tmDecoderHalBitField_Write(a->access, &F::AdcPath1, adc); r != TmStatus::Ok) return r;
  DebugPrint(&kModule, kTraceLevel, "Halvik Info : tmDecoderHalCst_AudioSetSource: Audio_Source=%d", source);

  tmErrorCode_t routed = TmStatus::Ok;
  uint32_t kind = 0;
  uint8_t mask = 0;
  if (source == kTvSource) {
    uint32_t input = a->config[C::kTvInput];
    if (!InputRoute(a, input, &kind, &mask)) return tmAudioStatus::BadConfiguration;
    if (tmErrorCode_t r = tmhwAudio7136_SelectInput(a->instance, input, 1); r != TmStatus::Ok) return r;
    routed = Route(a, kind, mask, true);
  } else if (source <= 5) {
    uint32_t mode = a->config[C::kAdcModeBase + source];
    DebugPrint(&kModule, kTraceLevel, "Halvik Info: ADC mode= %d", mode);
    // An ADC mode above 3 is refused only after the ADC path bits have been written.
    if (mode > kAdcModeMax) return tmhwAudio7136Status::Unsupported;
    if (tmErrorCode_t r = tmDecoderHalBitField_Write(a->access, &F::AdcMode, mode); r != TmStatus::Ok)
      return r;
    routed = Route(a, kRouteAdc, a->config[C::kSourceMask], false);
  } else if (source < kDirectSource) {
    // Sources 6, 7 and 8 each read their own selector byte. A value of 0 or 1 picks a selector
    // entry, and the selector is set to source minus 6.
    uint32_t selector = a->config[C::kSelector6 + source - 6];
    if (selector > 1) return tmAudioStatus::BadConfiguration;
    const SelectorInput& s = kSelectorInputs[selector];
    // The paired-select call's result is not checked.
    tmhwAudio7136_SetPairedSelect(a->instance, s.side, source - 6);
    uint32_t input = a->config[s.inputByte];
    if (!InputRoute(a, input, &kind, &mask)) return tmAudioStatus::BadConfiguration;
    if (tmErrorCode_t r = tmhwAudio7136_SelectInput(a->instance, input, s.inputCode); r != TmStatus::Ok)
      return r;
    routed = Route(a, kind, mask, false);
  } else if (source == kDirectSource) {
    routed = Route(a, kRouteDirect, a->config[C::kSourceMask], false);
  } else {
    // Not a source of the chip; the ADC path is already off.
    return tmAudioStatus::BadConfiguration;
  }
  // On a routing failure the stored source stays as it was, but outputs earlier in the mask may
  // already have been rerouted.
  if (routed != TmStatus::Ok) return routed;

  a->source = source;
  // A null group volume means no volume is written. Otherwise mask 3 applies it and the result is
  // ignored.
  if (int32_t* volume = GroupVolume(a, source)) SetVolume(self, 3, *volume);
  // Sources other than TV and radio get the stereo format written straight to the core, and
  // tvSoundMode is left alone.
  if (source != kTvSource && source != kRadioSource) return tmhwAudio7136_SetFormat(a->instance, kModeStereo);
  // SetFormat reads a->source, so the source must be stored before this call. tvSoundMode holds a
  // published value, so it can be passed back in unchanged.
  tmErrorCode_t format = SetFormat(self, a->tvSoundMode);
  // The decoder path is written even when the format failed: 1 for TV, 0 for radio.
  tmErrorCode_t path = tmDecoderHalBitField_Write(a->access, &F::DecoderPath, source == kTvSource ? 1 : 0);
  // A decoder path left as it was is a failure too, even when the format took.
  return format != TmStatus::Ok ? format : path;
}

uint32_t tmAudio::SetPath(tmDecoderAudioCInterface* self, uint32_t radio) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = CheckOpen(self, &a); r != TmStatus::Ok) return r;
  // The flag is stored before the source check, so a later SetSource(0) uses it even when this
  // call answers NotApplied.
  a->radio = radio;
  if (a->source != kTvSource && a->source != kRadioSource) return tmAudioStatus::NotApplied;
  // Rerouting source 0 lets the flag pick between TV and radio again.
  return SetSource(self, kTvSource);
}

uint32_t tmAudio::GetPath(tmDecoderAudioCInterface* self, uint32_t* radio) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = CheckOpen(self, &a); r != TmStatus::Ok) return r;
  if (!radio) return TmStatus::NullPointer;
  *radio = a->radio;
  return TmStatus::Ok;
}

uint32_t tmAudio::SetOutput(tmDecoderAudioCInterface* self, uint32_t output, uint32_t on) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = CheckOpen(self, &a); r != TmStatus::Ok) return r;
  tmDecoderEventCInterface* events = a->interfaces->Event;
  // The first call that switches an output on subscribes the standard event
  // (a failure only leaves the standard without its restarts), be the output
  // one of the six or not.
  if (on == kOutputOn && !a->standardEvent && events && events->Subscribe)
    events->Subscribe(events, &a->standardEvent, kDecoderEventHorizontalLock, StandardEvent, self);
  // The range check comes after the subscription, so switching on output 0 or 7 still subscribes.
  if (output < 1 || output > 6) return TmStatus::NotSupported;
  const Output& o = kOutputs[output - 1];
  // Output 1 switched off keeps its configured code, while output 3 switched off gets code 11.
  // Outputs 4 and 5 share pair 20, so the later call decides it.
  uint32_t code = on == kOutputOn || o.keepsSourceWhenOff ? a->config[o.sourceByte] : kSourceCodeOff;
  if (tmErrorCode_t r = tmhwAudio7136_SetSourcePair(a->instance, o.pair, code); r != TmStatus::Ok) return r;
  // The raw on value is stored, and only after the pair write succeeds.
  a->outputEnable[output - 1] = on;
  if (o.select == 0) return TmStatus::Ok;
  return tmhwAudio7136_SetOutputSelect(a->instance, o.select,
                                       on == kOutputOn ? o.selectOn : kOutputSelectOff);
}

// Unlike its neighbours, this does its own open check with error prints instead of CheckOpen.
uint32_t tmAudio::SetFormat(tmDecoderAudioCInterface* self, uint32_t ksMode) {
  tmAudioInstance* a = Instance(self);
  if (!a) return TmStatus::NullPointer;
  if (!a->open) {
    DebugPrint(&kModule, DBG_ERROR, "Error: not initialized");
    return TmStatus::NotOpen;
  }
  DebugPrint(&kModule, kTraceLevel, "Halvik Info:tmDecoderHalCst_AudioSetFormat = 0x%x", ksMode);
  // KS 1 and 2 stay 1 and 2; 16, 32 and 64 become 4, 8 and 16. Anything else becomes 0 and is
  // refused before any write.
  uint32_t mode = Internal(ksMode);
  if (mode == 0) {
    DebugPrint(&kModule, DBG_ERROR, "Error: unsupported audio format");
    return TmStatus::NotSupported;
  }
  // With a source other than TV or radio nothing is written, yet the requested mode is still
  // stored and NotApplied is returned.
  tmErrorCode_t result = tmAudioStatus::NotApplied;
  if (a->source == kTvSource || a->source == kRadioSource) {
    uint32_t flags = 0, standard = 0;
    if (tmErrorCode_t r = tmhwAudio7136_GetStatusField(a->instance, kFieldFlags, &flags); r != TmStatus::Ok)
      return r;
    if (tmErrorCode_t r = tmhwAudio7136_GetStatusField(a->instance, kFieldStandard, &standard);
        r != TmStatus::Ok)
      return r;
    bool stereo = flags & kStereo, dual = flags & kDual, sap = flags & kSap;
    DebugPrint(&kModule, kTraceLevel, "isStereo = %x , isDual = %x , isSap = %x", stereo, dual, sap);
    uint32_t format = kModeMono, input = 1;
    // In the second group, a dual signal gives language A unless B is asked for, and status bit 16
    // gives stereo unless mono is asked for. A language C request plays mono from input 2 while C
    // is stored; for example standard 9, dual, request 64 gives format 1, input 2, stored 64.
    if (SecondGroup(standard)) {
      format = dual                           ? (mode == kModeLangB ? kModeLangB : kModeLangA)
               : (flags & kSecondGroupStereo) ? (mode == kModeMono ? kModeMono : kModeStereo)
                                              : kModeMono;
      if (mode == kModeLangC) {
        format = kModeMono;
        input = 2;
      } else {
        mode = format;
      }
    } else if (dual) {
      // Outside the second group, a dual signal keeps B or C, and mono or stereo requests turn
      // into A.
      if (mode != kModeLangB && mode != kModeLangC) mode = kModeLangA;
      format = mode;
    } else {
      format = stereo ? (mode == kModeMono ? kModeMono : kModeStereo) : kModeMono;
      // Language B plays from input 2 only when SAP is present. Otherwise a B request falls back:
      // with the stereo flag, request 32 gives stereo and stores 2.
      if (sap && mode == kModeLangB) {
        format = kModeLangB;
        input = 2;
      } else {
        mode = format;
      }
    }
    // The input is selected before the format, and this call's result is ignored.
    tmhwAudio7136_SelectInput(a->instance, a->config[C::kTvInput], input);
    result = tmhwAudio7136_SetFormat(a->instance, format);
    // If the format is refused, tvSoundMode keeps the mode already in effect.
    if (result != TmStatus::Ok) return result;
  }
  // The stored mode is the adjusted one, in published form: internal 8 becomes 32.
  a->tvSoundMode = Published(mode);
  return result;
}

// Builds kind 4's mask of available modes and, along the way, adjusts the DSP mode. An error from
// the standard read is only returned after the mask is written.
tmErrorCode_t tmAudio::AvailableModes(tmAudioInstance* a, int32_t* modes) {
  uint32_t flags = 0, standard = 0;
  if (tmErrorCode_t r = tmhwAudio7136_GetStatusField(a->instance, kFieldFlags, &flags); r != TmStatus::Ok)
    return r;
  tmErrorCode_t result = tmhwAudio7136_GetStatusField(a->instance, kFieldStandard, &standard);
  uint8_t dsp = 0;
  tmhwAudio7136_GetDspMode(a->instance, &dsp);
  // With standard 10, the DSP mode is forced to 0 and the NICAM fixed AGC is capped at 31. With
  // any other standard, a nonzero DSP mode becomes 1.
  if (standard == kNicamStandard) {
    if (dsp != 0) tmhwAudio7136_SetDspMode(a->instance, 0);
    tmhwAudio7136_SetNicamAgc(a->instance, int32_t(a->nicamFixedAgc > 31 ? 31 : a->nicamFixedAgc));
  } else if (dsp != 0) {
    tmhwAudio7136_SetDspMode(a->instance, 1);
  }
  bool stereo = flags & kStereo, dual = flags & kDual, sap = flags & kSap;
  if (SecondGroup(standard)) {
    *modes = dual ? kLanguagesABC : (flags & kSecondGroupStereo) ? kMonoStereoC : kMonoC;
  } else if (!stereo) {
    // Dual with SAP, or stereo with dual, answers NotSupported and leaves *modes as it was.
    if (dual && sap) return TmStatus::NotSupported;
    *modes = dual ? kLanguagesAB : sap ? kMonoB : kMonoOnly;
  } else {
    if (dual) return TmStatus::NotSupported;
    *modes = sap ? kMonoStereoB : kMonoStereo;
  }
  return result;
}
