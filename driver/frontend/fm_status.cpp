/*
 * Turns the audio decoder's carrier, noise and pilot readings into the FM status answers that
 * front-end modules give.
 */
#include "driver/frontend/fm_status.h"

#include "driver/core/decoder_adapters.h"
#include "driver/frontend/front_end_module.h"

namespace {
// Audio decoder status values.
constexpr uint32_t kPilot = 0, kCarrierOffset = 2, kNoise = 3;
}  // namespace

// Only the low 24 bits count; a reading of 131070 gives 131070 / 43690 = 3, and 0xFFFFFF gives 0.
int32_t FmOffsetOf(int32_t carrierReading) {
  const uint32_t a = uint32_t(carrierReading) & 0xFFFFFF;
  return a <= 0x7FFFFF ? int32_t(a / kFmOffsetUnit) : -int32_t((0xFFFFFF - a) / kFmOffsetUnit);
}

DrvStatus FmStatusThroughAudio(CAudioDecoderAdapter* audio, uint32_t lockLevel, const FmOffsetWindow& window,
                               uint32_t which, int32_t* out) {
  if (out == nullptr || audio == nullptr) return Status::NullPointer;
  int32_t carrier = 0, noise = 0, pilot = 0;
  audio->GetStatus(kCarrierOffset, &carrier);
  audio->GetStatus(kNoise, &noise);
  // All three readings are taken, but only the pilot read's status is returned.
  const DrvStatus s = audio->GetStatus(kPilot, &pilot);
  const int32_t d = FmOffsetOf(carrier) + window.correction;
  // With kFmWindowTda18271Corrected a zero reading gives d = 30, outside [-25, 25], so nothing is
  // present.
  const bool present = d >= window.low && d <= window.high && uint32_t(noise) < lockLevel;
  switch (which) {
    case kSignalStrength:
      if (!present) {
        *out = 0;
      } else if (uint32_t(noise) <= 50'000) {
        *out = 5;
      } else if (uint32_t(noise) <= 100'000) {
        *out = 3;
      } else if (uint32_t(noise) <= 150'000) {
        *out = 2;
      } else {
        *out = 1;
      }
      return s;
    case kSignalLocked:
      *out = present ? 1 : 0;
      return s;
    case kSignalFrequencyOffset:
      *out = 0;
      return s;
    case kSignalFmAudioMode:
      *out = present && pilot != 0 ? 3 : 1;
      return s;
    default:
      return Status::WrongState;
  }
}
