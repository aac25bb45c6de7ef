// Watches which TV sound modes (mono, stereo, languages A, B, C) the audio
// decoder receives and, on a 500 ms timer, switches the decoder's output
// format to the mode the user chose. Runs only while a TV-audio filter wants
// it and the front end is powered.
#pragma once

#include <cstdint>

#include "driver/os/decoder_interfaces.h"
#include "driver/os/os_services.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"
#include "platform/kernel/interlocked.h"

// KS TV-audio mode bits; each has a preset bit eight places up.
enum TvAudioMode : uint32_t {
  kTvAudioMono = 0x01,
  kTvAudioStereo = 0x02,
  kTvAudioLanguageA = 0x10,
  kTvAudioLanguageB = 0x20,
  kTvAudioLanguageC = 0x40,
};
inline constexpr uint32_t kTvAudioModes = 0x73;

class CTvAudioMonitor : public CPoolObject, public IOsTimerCallback {
 public:
  static constexpr uint32_t kTickMs = 500;
  static constexpr uint32_t kDefaultAudioTimer = 5000;
  static constexpr uint32_t kMinAudioTimer = 800;
  static constexpr uint32_t kMaxAudioTimer = 8000;

  // Status 17 without a table or services, or when the delay or registry
  // object cannot be made.
  CTvAudioMonitor(tmDecoderAudioCInterface* audio, COsServices* services);
  virtual ~CTvAudioMonitor();
  CTvAudioMonitor(const CTvAudioMonitor&) = delete;
  CTvAudioMonitor& operator=(const CTvAudioMonitor&) = delete;

  void OnTimer() override;

  // Modes with their preset bits; 1 (mono) when the decoder names none.
  DrvStatus GetCapabilities(uint32_t* out);
  // The modes received now: 0xC0000001 when the decoder cannot say.
  DrvStatus GetAvailableModes(uint32_t* out);
  // Request: mode bits in the low byte, preset bits in the second.
  DrvStatus SelectMode(uint32_t request);
  // 0 starts the timer (with users), 1..3 stop it.
  DrvStatus SetPowerState(uint32_t state);

  // TV-audio filter contexts that want the monitor.
  int32_t AddUser() { return InterlockedIncrement(&enableCount_); }
  int32_t RemoveUser() { return InterlockedDecrement(&enableCount_); }
  int32_t Users() const { return ReadAcquire(&enableCount_); }
  // After a crossbar route change: the next decision applies the format.
  void ForceReapply();
  // Before a tune: the next decision applies the format again.
  void ResetAppliedFormat() { appliedFormat_ = 0; }
  // The output format the TV-audio filter read back.
  void SetCurrentMode(uint32_t mode) { currentMode_ = mode; }

  DrvStatus Status() const { return status_; }
  uint32_t CurrentMode() const { return currentMode_; }
  uint32_t SelectedModes() const { return selectedModes_; }
  uint32_t ChosenModes() const { return chosenModes_; }
  uint32_t ChosenPresets() const { return chosenPresets_; }
  uint32_t AppliedFormat() const { return appliedFormat_; }
  uint32_t AudioTimer() const { return audioTimer_; }
  bool TimerRunning() const { return ReadPointerAcquire(&timer_) != nullptr; }
  uint32_t TickCounter() const { return tickCounter_; }

 private:
  void Decide();

  DrvStatus status_ = Status::NotInitialised;
  uint32_t currentMode_ = 0;
  uint32_t selectedModes_ = 0;
  uint32_t capabilities_ = 0;
  uint32_t chosenModes_ = 0;
  uint32_t chosenPresets_ = 0;
  LONG volatile busy_ = 0;
  uint32_t appliedFormat_ = 0;
  LONG volatile enableCount_ = 0;
  uint32_t powerState_ = 0;
  COsServices* services_ = nullptr;
  PVOID volatile timer_ = nullptr;  // a COsTimer
  COsDelay* delay_ = nullptr;
  COsRegistry* registry_ = nullptr;
  tmDecoderAudioCInterface* audio_ = nullptr;
  uint32_t audioTimer_ = kDefaultAudioTimer;
  uint32_t lastAvailable_ = 0;
  uint32_t force_ = 0;
  uint32_t tickCounter_ = 0;
};
