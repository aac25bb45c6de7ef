#include "driver/device/tv_audio_monitor.h"

#include <initializer_list>

namespace {

constexpr DrvStatus kUnsuccessful = 0xC0000001u;
constexpr uint32_t kCapabilitiesSetting = 10;  // the TV sound modes, as flags
constexpr uint32_t kAvailableModesStatus = 4;
constexpr uint32_t kRangeKindFlags = 4;

}  // namespace

CTvAudioMonitor::CTvAudioMonitor(tmDecoderAudioCInterface* audio, COsServices* services)
    : services_(services), audio_(audio) {
  if (audio == nullptr || services == nullptr) return;
  delay_ = services->CreateDelay();
  registry_ = services->CreateRegistry(nullptr);
  if (delay_ == nullptr || registry_ == nullptr) return;
  uint32_t value = kDefaultAudioTimer;
  registry_->ReadDword("AudioTimer", &value, "Parameters", kDefaultAudioTimer);
  audioTimer_ = value < kMinAudioTimer ? kMinAudioTimer : value > kMaxAudioTimer ? kMaxAudioTimer : value;
  status_ = Status::Ok;
}

CTvAudioMonitor::~CTvAudioMonitor() {
  status_ = Status::NotInitialised;
  currentMode_ = 0;
  capabilities_ = 0;
  // Deleting the timer waits for a tick that may be running.
  delete static_cast<COsTimer*>(InterlockedExchangePointer(&timer_, nullptr));
  delete delay_;
  delay_ = nullptr;
  delete registry_;
  registry_ = nullptr;
}

void CTvAudioMonitor::ForceReapply() {
  force_ = 1;
  tickCounter_ = audioTimer_ / kTickMs - 2;
}

DrvStatus CTvAudioMonitor::GetCapabilities(uint32_t* out) {
  if (status_ != Status::Ok) return status_;
  if (out == nullptr) return Status::NullPointer;
  if (capabilities_ == 0) {
    tmDecoderHalCstRange record{};
    record.kind = kRangeKindFlags;
    DrvStatus query = audio_->GetCapabilities(audio_, kCapabilitiesSetting, &record);
    // A decoder that cannot say disables the monitor for good.
    status_ = query;
    if (query != Status::Ok || record.kind != kRangeKindFlags) {
      *out = kTvAudioMono;
      return Status::Ok;
    }
    // Each mode with its preset bit; mono has none.
    uint32_t caps = record.first & kTvAudioMono;
    for (uint32_t mode : {kTvAudioStereo, kTvAudioLanguageA, kTvAudioLanguageB, kTvAudioLanguageC}) {
      if (record.first & mode) caps |= mode | (mode << 8);
    }
    capabilities_ = caps != 0 ? caps : kTvAudioMono;
  }
  *out = capabilities_;
  return Status::Ok;
}

DrvStatus CTvAudioMonitor::GetAvailableModes(uint32_t* out) {
  if (status_ != Status::Ok) return status_;
  int32_t modes = 0;
  if (audio_->GetStatus(audio_, kAvailableModesStatus, &modes) != Status::Ok) return kUnsuccessful;
  uint32_t available = uint32_t(modes) & kTvAudioModes;
  *out = available != 0 ? available : kTvAudioMono;
  return Status::Ok;
}

DrvStatus CTvAudioMonitor::SelectMode(uint32_t request) {
  if (status_ != Status::Ok) return status_;
  if ((request & ~capabilities_) != 0) return Status::BadArgument;
  uint32_t available = 0;
  if (DrvStatus s = GetAvailableModes(&available); s != Status::Ok) return s;
  uint32_t previous = selectedModes_;
  // A request naming the current mode and another one switches to the other.
  uint32_t base = request != previous && (request & previous & 0xFF) != 0 ? available & ~previous : available;
  uint32_t selected = base & request & 0xFF;
  uint32_t presets = request & 0xFF00;
  if (presets == 0 && selected == 0) return Status::BadArgument;
  chosenPresets_ = presets >> 8;
  currentMode_ = selected;
  selectedModes_ = selected;
  chosenModes_ = selected & kTvAudioModes;
  force_ = 0;
  tickCounter_ = audioTimer_ / kTickMs - 1;  // the next tick decides
  return Status::Ok;
}

DrvStatus CTvAudioMonitor::SetPowerState(uint32_t state) {
  if (status_ != Status::Ok) return status_;
  // The state is kept before it is looked at: an unknown one stops the
  // decisions (ticks decide only in state 0) but leaves the timer running.
  powerState_ = state;
  if (state == 0) {
    if (ReadPointerAcquire(&timer_) != nullptr || ReadAcquire(&enableCount_) == 0) return Status::Ok;
    COsTimer* timer = services_->CreateTimer();
    if (timer == nullptr) return Status::NoTransferMemory;
    WritePointerRelease(&timer_, timer);
    tickCounter_ = 0;
    if (timer->Start(kTickMs, 1, this) == 1) return Status::Ok;
    delete static_cast<COsTimer*>(InterlockedExchangePointer(&timer_, nullptr));
    return Status::SystemFailure;
  }
  if (state > 3) return Status::BadArgument;
  for (int i = 0; i < 5 && ReadAcquire(&busy_) != 0; ++i) delay_->Sleep(10);
  // The timer's destructor waits for a tick still running, so the tick never
  // outlives it; the tick finds no timer from here on.
  delete static_cast<COsTimer*>(InterlockedExchangePointer(&timer_, nullptr));
  return Status::Ok;
}

void CTvAudioMonitor::OnTimer() {
  if (++tickCounter_ < audioTimer_ / kTickMs) return;
  tickCounter_ = 0;
  if (ReadPointerAcquire(&timer_) == nullptr || status_ != Status::Ok || powerState_ != 0) return;
  // Tells SetPowerState a decision is under way.
  InterlockedExchange(&busy_, 1);
  Decide();
  InterlockedExchange(&busy_, 0);
}

void CTvAudioMonitor::Decide() {
  if (capabilities_ == 0) {
    uint32_t caps = 0;
    if (GetCapabilities(&caps) != Status::Ok || status_ != Status::Ok) return;
  }
  if (powerState_ != 0) return;
  uint32_t available = 0;
  if (GetAvailableModes(&available) != Status::Ok || powerState_ != 0) return;
  uint32_t wanted = chosenModes_ != 0 ? chosenModes_ : chosenPresets_;
  uint32_t format;
  if (wanted == 0) {
    if (appliedFormat_ != 0) return;
    format = kTvAudioMono;
  } else if (wanted & kTvAudioLanguageB) {
    format = kTvAudioLanguageB;
  } else if (wanted & kTvAudioLanguageA) {
    format = kTvAudioLanguageA;
  } else if (wanted & kTvAudioLanguageC) {
    format = kTvAudioLanguageC;
  } else if (wanted & kTvAudioStereo) {
    format = kTvAudioStereo;
  } else {
    format = kTvAudioMono;
  }
  if (format == appliedFormat_ && appliedFormat_ != 0 && available == lastAvailable_ && force_ == 0) return;
  lastAvailable_ = available;
  force_ = 0;
  if (audio_->SetFormat(audio_, format) == Status::Ok) appliedFormat_ = format;
}
