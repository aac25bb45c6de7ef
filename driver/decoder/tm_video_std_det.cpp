// Video standard setting and detection of the video HAL. The detection
// searches, on inputs configured for it, first for an SD signal and then
// through the decoder's HD detection modes, one 640 ms step each, locks on
// what it finds and programs the HD timing. It runs from decoder events: on
// the interrupt worker (64, 66), in the search timer's DPC (74) and on the
// callers of SetInput, SetPowerState and Open (67), serialised by its spin
// lock; everything it calls therefore works at DISPATCH_LEVEL.
#include <iterator>

#include "driver/decoder/tm_video_private.h"

namespace {
// Debug level of the detection's state traces, used by Trace and by the handler's
// ready-for-capture message.
constexpr uint32_t kStateTrace = 1;
// Length of each search step: the timer is set up with this value and started again for each
// detection mode, so each mode gets 640 ms before SearchTimerExpired raises the timer event.
constexpr uint32_t kSearchStepMs = 640;
// Line periods SetStandard hands the scaler: 64000 for a 50 Hz forced standard, 63556 for 60 Hz,
// chosen by the entry's fieldRate60.
constexpr int32_t kLinePeriod50Hz = 64000, kLinePeriod60Hz = 63556;

// Automatic standard detection: SetStandard writes 0 here, SetAutoStandard writes 1.
constexpr tmBitFieldDesc kAutoStandard = tmBitField(0x091, 7, 1);
constexpr tmBitFieldDesc kStandardSource = tmBitField(0x0B0, 0, 2);  // 0 forced, 1 automatic
// Standards searched: kind 2 writes kSearchNarrow (5), kinds 0 and 1 write 0, kind 3 leaves the
// field alone, and kinds from kSearchKinds up are refused.
constexpr tmBitFieldDesc kStandardSearch = tmBitField(0x0A2, 4, 3);
constexpr uint32_t kSearchKinds = 4, kSearchNarrow = 5;
// Set when an HD signal locks and cleared when HD-ready arrives in HDTV_Locked, both only on chips
// whose version flag reads 0.
constexpr tmBitFieldDesc kHdCaptureGate = tmBitField(0x0ED, 0, 1);
// The HD line counts are 10-bit values split into a low byte and a 2-bit high part; register 0x0E0
// holds both high parts, lines in bits 0-1 and total in bits 4-5.
constexpr tmBitFieldDesc kHdLinesLow = tmBitField(0x0E2, 0, 8);
constexpr tmBitFieldDesc kHdLinesHigh = tmBitField(0x0E0, 0, 2);
constexpr tmBitFieldDesc kHdTotalLow = tmBitField(0x0E1, 0, 8);
constexpr tmBitFieldDesc kHdTotalHigh = tmBitField(0x0E0, 4, 2);

// The standards SetStandard forces: field rate and colour-standard code.
constexpr tmhwVideoDec7136_ColorStd kForcedStandards[] = {
    {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {1, 7}, {1, 2}, {1, 3}, {1, 9}, {1, 8},
};

// HD timing per HD format code: active lines and total lines.
struct HdTiming {
  // code is the value GetHdStd returns; lines and total go into the kHdLines and kHdTotal fields.
  uint32_t code, lines, total;
};
constexpr HdTiming kHdTimings[] = {{3, 883, 1021}, {4, 871, 1015}, {5, 906, 1012}, {6, 881, 1016}};
// The largest value the 10-bit fields can carry; LockHd writes no timing above it.
constexpr uint32_t kTimingLimit = 1023;

// The PLL states the SD search and the SD lock state take as a lock.
bool LockedState(uint32_t pll) {
  return pll == 2 || pll == 3;
}

void Trace(const char* format, uint32_t value = 0) {
  DebugPrint(&kVideoModule, kStateTrace, format, value);
}

uint32_t Instance(const tmVideoRecord* r) {
  return uint32_t(r->decoderInstance);
}

// Failures of the detection's chip and OS calls are only counted; the state machine carries on as
// if the call had worked.
void Count(tmVideoRecord* r, tmErrorCode_t result) {
  if (result != TmStatus::Ok) ++r->detection.failures;
}

// The timer is null when its creation or setup failed in tmVideoDetectionSetUp; the search then
// gets no step expiries.
void StartTimer(tmVideoRecord* r) {
  if (r->detection.timer) tmosalTimerStart(r->detection.timer);
}

void StopTimer(tmVideoRecord* r) {
  if (r->detection.timer) tmosalTimerStop(r->detection.timer);
}

void DetectMode(tmVideoRecord* r, uint32_t mode) {
  Count(r, tmhwVideoDec7136_SetDetectMode(Instance(r), mode));
}

// Returns the last state read: a failed read keeps pllState, which starts at 0 after set-up and
// counts as unlocked.
uint32_t Pll(tmVideoRecord* r) {
  uint32_t state = 0;
  tmErrorCode_t result = tmhwVideoDec7136_GetPLLState(Instance(r), &state);
  Count(r, result);
  if (result == TmStatus::Ok) r->detection.pllState = state;
  return r->detection.pllState;
}

// The value is cut to 8 bits, so callers pass at most one byte.
void Field(tmVideoRecord* r, const tmBitFieldDesc& field, uint32_t value) {
  Count(r, tmhwVideoDec7136_WriteField(Instance(r), &field, uint8_t(value)));
}

// An HD signal is ready for capture in one of the HD search states.
void LockHd(tmVideoRecord* r) {
  // A failed read leaves code at 0, which matches no timing and ends up in the trace below.
  uint32_t code = 0;
  Count(r, tmhwVideoDec7136_GetHdStd(Instance(r), &code));
  const HdTiming* timing = nullptr;
  for (const HdTiming& t : kHdTimings)
    if (t.code == code) timing = &t;
  // An unknown code leaves the state and the running timer as they are, so the search goes on at
  // the next expiry.
  if (!timing) {
    Trace("Get unexpected HD std = %d in StdDetState_Search_HD0/1080I/720P states \n\n", code);
    return;
  }
  r->detection.state = StdDetState_HDTV_Locked;
  Trace("Go to StdDetState_HDTV_Locked state...\n");
  // No further step runs while locked; HDTV_Locked is left only on the next HD-ready or input
  // change.
  StopTimer(r);
  if (tmhwVideoDec7136_VersionFlag(Instance(r)) == 0) Field(r, kHdCaptureGate, 1);
  if (timing->lines > kTimingLimit || timing->total > kTimingLimit) return;
  // Lines before total, low part before high, so the total's high bits are the last field written.
  const struct {
    const tmBitFieldDesc* field;
    uint32_t value;
  } writes[] = {{&kHdLinesLow, timing->lines & 0xFF},
                {&kHdLinesHigh, timing->lines >> 8},
                {&kHdTotalLow, timing->total & 0xFF},
                {&kHdTotalHigh, timing->total >> 8}};
  for (const auto& w : writes) {
    tmErrorCode_t result = tmhwVideoDec7136_WriteField(Instance(r), w.field, uint8_t(w.value));
    Count(r, result);
    // The first failing write ends the programming; the state is already HDTV_Locked and later
    // fields keep their old values.
    if (result != TmStatus::Ok) return;
  }
}

// One event through the state table; going back to Idle runs the table again
// for the same event with the re-entry flag set. Detection mutex held.
void Run(tmVideoRecord* r, uint32_t event) {
  tmVideoDetection& d = r->detection;
  // Set only by a transition back to Idle, so Idle then starts a new search even for an SD-lock or
  // HD-ready event, which would not start one on its own.
  bool reentry = false;
  auto backToIdle = [&] {
    d.state = StdDetState_Idle;
    Trace("Go to StdDetState_Idle state back...\n");
    reentry = true;
  };
  // Only the continue statements loop, and each leads to Idle, which returns: at most two passes
  // per event.
  for (;;) {
    switch (d.state) {
      case StdDetState_Idle: {
        // Every Idle pass puts the chip back in SD detection, also when no search follows, for
        // example on an input without search.
        DetectMode(r, tmhwVideoDec7136_DetectSd);
        // Only an input configured for a search starts one (modes 0 and 1
        // mean none), also when the machine comes back here.
        bool searches = d.searchMode != 0 && d.searchMode != 1;
        bool trigger = event == kDecoderEventInputChanged || event == kDecoderEventSearchTimer || reentry;
        // Any power state other than 0 keeps the machine in Idle with the chip in SD detection.
        if (searches && trigger && r->powerState == 0) {
          StartTimer(r);
          d.state = StdDetState_Search_SDTV;
          Trace("Go to StdDetState_Search_SDTV state...\n");
        }
        return;
      }
      case StdDetState_Search_SDTV:
        switch (event) {
          case kDecoderEventSdLockChanged:
            if (LockedState(Pll(r))) {
              StopTimer(r);
              d.state = StdDetState_SDTV_Locked;
              Trace("Go to StdDetState_SDTV_Locked state...\n");
            } else {
              Trace("Get SDTV unlocked event in StdDetState_Search_SDTV state\n\n");
            }
            return;
          case kDecoderEventSearchTimer:
            // A lock found at the step's end: the timer is not started again, so the search stops
            // here.
            if (LockedState(Pll(r))) {
              d.state = StdDetState_SDTV_Locked;
              Trace("Go to StdDetState_SDTV_Locked state...\n");
            } else {
              // No lock after the SD step: HD0 detection for a fresh 640 ms step.
              DetectMode(r, tmhwVideoDec7136_DetectHd0);
              StartTimer(r);
              d.state = StdDetState_Search_HD0;
              Trace("Go to StdDetState_Search_HD0 state...\n");
            }
            return;
          case kDecoderEventInputChanged:
            // Stopped before Idle starts it again, so the new SD step runs its full length from
            // now.
            StopTimer(r);
            backToIdle();
            continue;
          default:
            Trace("Get unexpected event = 0x%x in StdDetState_Search_SDTV state \n\n", event);
            return;
        }
      // The three HD search states share their handling; only the timer expiry depends on which
      // one is current.
      case StdDetState_Search_HD0:
      case StdDetState_Search_1080I:
      case StdDetState_Search_720P:
        switch (event) {
          // LockHd moves to HDTV_Locked only for a code in kHdTimings; otherwise the state stays.
          case kDecoderEventHdReadyForCapture:
            LockHd(r);
            return;
          case kDecoderEventInputChanged:
            StopTimer(r);
            backToIdle();
            continue;
          // SD lock changes do nothing during an HD search; only Search_1080I traces them.
          case kDecoderEventSdLockChanged:
            if (d.state == StdDetState_Search_1080I)
              Trace("Get unexpected event = %d in StdDetState_Search_1080I state \n\n", event);
            return;
          case kDecoderEventSearchTimer:
            // Search mode 2 cycles SD, HD0, SD, HD0; any other searching mode runs SD, HD0, 1080I,
            // 720P, then starts again at SD, four steps or 2560 ms a cycle.
            if (d.state == StdDetState_Search_HD0) {
              if (d.searchMode == 2) {
                d.state = StdDetState_Idle;  // SD and HD0 only: straight back to SD
                reentry = true;
                continue;
              }
              DetectMode(r, tmhwVideoDec7136_DetectHd1080i);
              StartTimer(r);
              d.state = StdDetState_Search_1080I;
              Trace("Go to StdDetState_Search_1080I state...\n");
              return;
            }
            if (d.state == StdDetState_Search_1080I) {
              DetectMode(r, tmhwVideoDec7136_DetectHd720p);
              StartTimer(r);
              d.state = StdDetState_Search_720P;
              Trace("Go to StdDetState_Search_720P state...\n");
              return;
            }
            // The 720P step's end closes the cycle through Idle, whose reentry starts the SD step
            // again.
            backToIdle();
            continue;
          default:
            return;
        }
      case StdDetState_SDTV_Locked:
        switch (event) {
          case kDecoderEventSdLockChanged:
            // A lock change that still reads locked keeps the lock; an unlock restarts the search
            // through Idle.
            if (LockedState(Pll(r))) {
              Trace("Get SDTV locked event in StdDetState_SDTV_Locked state\n\n");
              return;
            }
            backToIdle();
            continue;
          case kDecoderEventInputChanged:
            backToIdle();
            continue;
          default:
            return;
        }
      case StdDetState_HDTV_Locked:
        switch (event) {
          // HD-ready while locked is taken as the HD signal going: the capture gate is cleared and
          // the search starts again.
          case kDecoderEventHdReadyForCapture:
            if (tmhwVideoDec7136_VersionFlag(Instance(r)) == 0) Field(r, kHdCaptureGate, 0);
            backToIdle();
            continue;
          case kDecoderEventInputChanged:
            backToIdle();
            continue;
          default:
            Trace("Get unexpected event = %d in StdDetState_HDTV_Locked state \n\n", event);
            return;
        }
      default:
        Trace("Unknown video standard detection state!\n");
        return;
    }
  }
}

// The timer's DPC: user is the event table passed at set-up, and the expiry goes out as an event,
// so it reaches Run through the subscription and the detection mutex like every other event.
void SearchTimerExpired(void* user) {
  auto* events = static_cast<tmDecoderEventCInterface*>(user);
  if (events && events->HandleEvent) events->HandleEvent(events, int32_t(kDecoderEventSearchTimer));
}
}  // namespace

// --- Entries ---------------------------------------------------------------------------

tmErrorCode_t tmVideoGetStandard(tmDecoderVideoCInterface* self, int32_t* standard) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  if (!standard) return TmStatus::NullPointer;
  result = tmVideoDecoderReady(r);
  if (result != TmStatus::Ok) return result;
  int32_t input = tmVideoCurrentInput(r);
  // Inputs 0 to 4 are answered from the SD colour standard, every other input from the HD format
  // code.
  if (input >= 0 && input < int32_t(kVideoSettingsInputs)) {
    tmhwVideoDec7136_ColorStd colour{};
    result = tmhwVideoDec7136_GetColorStd(Instance(r), &colour);
    if (result != TmStatus::Ok) {
      DebugPrint(&kVideoModule, DBG_ERROR,
                 "tmDecoderHalCst_VideoGetStandard: tmhwVideoDec7136_GetColorStd returned 0x%02X", result);
      return result;
    }
    // rate adds 1 at 60 Hz: code 7 at 60 Hz gives 3 + 1 = 4, code 2 at 50 Hz gives 1, code 6 gives
    // 5 at either rate, an unknown code gives 9.
    int32_t rate = colour.fieldRate60 ? 1 : 0;
    switch (colour.colorStd) {
      case 0:
        *standard = 0;
        break;
      case 1:
        *standard = 6 + rate;
        break;
      case 2:
      case 4:
      case 9:
        *standard = 1 + rate;
        break;
      case 3:
      case 5:
      case 7:
      case 8:
        *standard = 3 + rate;
        break;
      case 6:
        *standard = 5;
        break;
      default:
        *standard = 9;
        break;
    }
    return TmStatus::Ok;
  }
  uint32_t hd = 0;
  result = tmhwVideoDec7136_GetHdStd(Instance(r), &hd);
  if (result != TmStatus::Ok) return result;
  // The HD code indexes this table: code 5 gives 10, and codes from 7 up give 9.
  static constexpr int32_t kHdStandards[] = {0, 4, 1, 8, 9, 10, 11};
  *standard = hd < std::size(kHdStandards) ? kHdStandards[hd] : 9;
  return TmStatus::Ok;
}

tmErrorCode_t tmVideoSetStandard(tmDecoderVideoCInterface* self, uint32_t standard) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  // Standards 0 to 9 index kForcedStandards; any other answers 40 before any chip write.
  if (standard >= std::size(kForcedStandards)) return TmStatus::NullPointer;
  result = tmVideoDecoderReady(r);
  if (result != TmStatus::Ok) return result;
  const tmhwVideoDec7136_ColorStd& forced = kForcedStandards[standard];
  // Auto off, source forced, then the colour standard; the first failure returns and leaves
  // scalerTiming unchanged.
  result = tmhwVideoDec7136_WriteField(Instance(r), &kAutoStandard, 0);
  if (result == TmStatus::Ok) result = tmhwVideoDec7136_WriteField(Instance(r), &kStandardSource, 0);
  if (result == TmStatus::Ok) result = tmhwVideoDec7136_SetColorStd(Instance(r), &forced);
  if (result != TmStatus::Ok) return result;
  // Example: standard 5 forces {1, 7}, a 60 Hz standard, so the scaler gets 63556.
  r->scalerTiming = {0, forced.fieldRate60 ? kLinePeriod60Hz : kLinePeriod50Hz};
  return hwScaler7136_SetTiming(Instance(r), &r->scalerTiming);
}

tmErrorCode_t tmVideoSetAutoStandard(tmDecoderVideoCInterface* self, uint32_t kind) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  result = tmVideoDecoderReady(r);
  if (result != TmStatus::Ok) return result;
  // Automatic detection is on before the kind is looked at: an unknown kind
  // leaves it on and answers 9.
  result = tmhwVideoDec7136_WriteField(Instance(r), &kAutoStandard, 1);
  if (result == TmStatus::Ok) result = tmhwVideoDec7136_WriteField(Instance(r), &kStandardSource, 1);
  if (result != TmStatus::Ok) return result;
  // Kinds from 4 up answer 9 here, after automatic detection is already on.
  if (kind >= kSearchKinds) return TmStatus::BadArgument;
  // Kind 3 keeps whatever standards search the chip has.
  if (kind == 3) return TmStatus::Ok;
  return tmhwVideoDec7136_WriteField(Instance(r), &kStandardSearch, kind == 2 ? kSearchNarrow : 0);
}

// --- Set-up, teardown and the handler ----------------------------------------------------

void tmVideoDetectionSetUp(tmVideoRecord* r) {
  tmVideoDetection& d = r->detection;
  // Resets the state to Idle, pllState and failures to 0 and every handle, timer and mutex to
  // null.
  d = {};
  const tmDecoderHalCst_VideoConfiguration& c = r->configuration;
  // Search needs one of the two settings above 1 (0 and 1 mean none); without it no mutex or timer
  // exists and the handler never calls Run.
  r->hdSearchEnabled = (c.hdSearchInputs78 > 1 || c.hdSearchInputs56 > 1) ? 1 : 0;
  tmDecoderEventCInterface* events = r->interfaces->Event;
  if (r->hdSearchEnabled) {
    Count(r, tmosalMutexCreate(&d.mutex));
    tmErrorCode_t result = tmosalTimerCreate(&d.timer);
    Count(r, result);
    if (result == TmStatus::Ok) {
      // The callback gets the event table as its user pointer.
      const tmosalTimerSetupData setup{SearchTimerExpired, events, kSearchStepMs, 0, 0, 0};
      result = tmosalTimerSetup(d.timer, &setup);
      Count(r, result);
      // A timer that could not be set up is destroyed; the mutex stays and the search runs without
      // step expiries.
      if (result != TmStatus::Ok) {
        tmosalTimerDestroy(d.timer);
        d.timer = nullptr;
      }
    }
  }
  // The subscriptions are made with or without HD search, since the handler also raises
  // ready-for-capture and sets the filter mode.
  if (!events->Subscribe) return;
  // The user pointer is the interfaces, from which the handler finds the record through
  // interfaces->Video.
  for (uint32_t i = 0; i < kDetectionEventCount; ++i)
    Count(r, events->Subscribe(events, &d.handles[i], kDetectionEvents[i], tmVideoDetectionHandler,
                               r->interfaces));
}

void tmVideoDetectionTearDown(tmVideoRecord* r) {
  tmVideoDetection& d = r->detection;
  tmDecoderEventCInterface* events = r->interfaces ? r->interfaces->Event : nullptr;
  // Each Unsubscribe waits for a delivery of its subscription that is under
  // way; after the last one no handler runs and none can start.
  for (tmDecoderEventSubscription*& handle : d.handles) {
    if (handle && events && events->Unsubscribe) Count(r, events->Unsubscribe(events, handle));
    handle = nullptr;
  }
  // Cancels a due expiry, drops a queued one and waits for one running.
  if (d.timer) {
    tmosalTimerStop(d.timer);
    tmosalTimerDestroy(d.timer);
    d.timer = nullptr;
  }
  // The mutex goes last, once no handler and no timer expiry can still enter it.
  if (d.mutex) tmosalMutexDestroy(d.mutex);
  d.mutex = nullptr;
  d.state = StdDetState_Idle;
}

void tmVideoDetectionHandler(uint32_t eventId, void* user, uint8_t, tmDecoderEventSubscription*) {
  auto* interfaces = static_cast<tmDecoderInterfaces*>(user);
  // A table that has lost its slot, or a missing one, gets no answer to the event.
  tmVideoRecord* r = interfaces ? tmVideoOwnRecord(interfaces->Video) : nullptr;
  if (!r) return;
  // Events 64 and 66 are each answered with ready-for-capture, whether or not a search is
  // configured.
  if (eventId == kDecoderEventSdLockChanged || eventId == kDecoderEventHdReadyForCapture) {
    DebugPrint(&kVideoModule, kStateTrace, "Generate ready-for-capture event through event = 0x%x\n",
               eventId);
    tmVideoRaise(r, kDecoderEventReadyForCapture);
  }
  if (eventId == kDecoderEventInputChanged) {
    int32_t input = tmVideoCurrentInput(r);
    // Filter mode 1 only on inputs 3 and 4.
    Count(r, tmhwVideoDec7136_SetFilterMode(Instance(r), input == 3 || input == 4 ? 1 : 0));
    if (!r->hdSearchEnabled) return;
    const tmDecoderHalCst_VideoConfiguration& c = r->configuration;
    // Inputs 5 and 6 take hdSearchInputs56, inputs 7 and 8 take hdSearchInputs78, all others 0 (no
    // search); set before Run so Idle sees the new input's mode.
    r->detection.searchMode = input == 5 || input == 6   ? int32_t(c.hdSearchInputs56)
                              : input == 7 || input == 8 ? int32_t(c.hdSearchInputs78)
                                                         : 0;
  }
  if (!r->hdSearchEnabled || !r->detection.mutex) return;
  // A failed enter drops the event; Run itself always runs with the mutex held.
  if (tmosalMutexEnter(r->detection.mutex) != TmStatus::Ok) return;
  Run(r, eventId);
  tmosalMutexExit(r->detection.mutex);
}
