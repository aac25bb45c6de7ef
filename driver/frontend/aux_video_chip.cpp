/*
 * Drives an auxiliary video chip that follows a video decoder. The constructor pulses the chip's
 * reset pin, and Attach subscribes to the decoder's field-rate and input events. Each event
 * re-reads the standard or the input through the decoder's video interface and then reprograms the
 * chip. Reprogramming holds the chip lock and starts with another reset pulse before writing the
 * mode, clock, output and input blocks, chosen from the stored input and standard flag. Detach and
 * the destructor unsubscribe outside the lock, then clear the interfaces under it.
 */
#include "driver/frontend/aux_video_chip.h"

#include "driver/frontend/chip_lock.h"
#include "driver/os/os_services.h"

namespace {

// The decoder's video standards (its table values) that mark the chip's
// standard flag, and those that clear it; others go by the decoder status.
bool FlagSetBy(int32_t standard) {
  return standard == 1 || standard == 3 || standard == 5 || standard == 6 || standard == 9;
}
bool FlagClearedBy(int32_t standard) {
  return standard == 2 || standard == 4 || standard == 7 || standard == 8;
}

}  // namespace

// Any missing argument, delay or valid lock leaves status_ NotInitialised. config[0] holds the
// reset pin in its low 7 bits and the active level in bit 7, so 0x85 means pin 5 driven to 1.
CAuxVideoChip::CAuxVideoChip(COsServices* os, IRegisterDevice* registers, IGpio* gpio, uint32_t configLength,
                             const uint8_t* config) {
  status_ = Status::NotInitialised;
  if (os == nullptr || registers == nullptr || gpio == nullptr || configLength == 0 || config == nullptr)
    return;
  delay_ = os->CreateDelay();
  lock_ = new CChipLock(os);
  if (delay_ == nullptr || lock_ == nullptr || !lock_->Valid()) return;
  os_ = os;
  registers_ = registers;
  gpio_ = gpio;
  resetPin_ = config[0] & 0x7F;
  resetLevel_ = config[0] >> 7;
  standardHandle_ = inputHandle_ = nullptr;
  property1_ = 0;
  status_ = Status::Ok;
  ResetPulse();
}

// status_ drops first so that events arriving during teardown return early in OnEvent, and Detach
// runs while the lock it takes still exists.
CAuxVideoChip::~CAuxVideoChip() {
  status_ = Status::NotInitialised;
  if (Subscribed()) Detach();
  os_ = nullptr;
  registers_ = nullptr;
  gpio_ = nullptr;
  delete delay_;
  delay_ = nullptr;
  delete lock_;
  lock_ = nullptr;
}

// Value 0 refreshes the input and standard, then reprograms. A failed read keeps its previous
// value, since both results are ignored; values 1 to 3 are only stored.
DrvStatus CAuxVideoChip::SetState(uint32_t value) {
  if (status_ != Status::Ok) return status_;
  switch (value) {
    case 0:
      ReadInput();
      ReadStandard();
      ReprogramLocked();
      state_ = 0;
      return Status::Ok;
    case 1:
    case 2:
    case 3:
      state_ = value;
      return Status::Ok;
    default:
      return Status::BadArgument;
  }
}

// Answers without checking status_. A zero size counts as a null pointer and is checked before the
// id, and only property 1 exists.
DrvStatus CAuxVideoChip::GetPropertyInfo(uint32_t id, uint32_t size, EncoderParameterInfo* out) {
  if (out == nullptr || size == 0) return Status::NullPointer;
  if (id != 1 || size != sizeof(EncoderParameterInfo)) return Status::BadArgument;
  out->kind = kParameterFlags;
  out->first.flags = 0;
  out->current = property1_;
  out->defaultValue = 0;
  return Status::Ok;
}

DrvStatus CAuxVideoChip::GetProperty(uint32_t id, uint32_t size, uint32_t* out) {
  if (out == nullptr || size == 0) return Status::NullPointer;
  if (id != 1 || size != 4) return Status::BadArgument;
  *out = property1_;
  return Status::Ok;
}

DrvStatus CAuxVideoChip::SetProperty(uint32_t id, uint32_t size, const uint32_t* in) {
  if (status_ != Status::Ok) return status_;
  if (in == nullptr || size == 0) return Status::NullPointer;
  if (id != 1 || size != 4) return Status::BadArgument;
  // The value is only stored; the chip is not reprogrammed.
  property1_ = *in;
  return Status::Ok;
}

DrvStatus CAuxVideoChip::Attach(const tmDecoderInterfaces* configuration) {
  if (configuration == nullptr) return Status::BadArgument;
  if (DrvStatus s = IDecoderEventClient::Attach(configuration); s != Status::Ok) return s;
  // Handles are cleared before subscribing, so after a failure Unsubscribe releases only the
  // subscriptions that succeeded.
  standardHandle_ = inputHandle_ = nullptr;
  if (configuration_.Event == nullptr || configuration_.Video == nullptr) {
    configuration_ = tmDecoderInterfaces{};
    return Status::BadArgument;
  }
  eventInterface_ = configuration_.Event;
  videoInterface_ = configuration_.Video;
  // Input and standard are read before subscribing, so either event's handler finds a current
  // value for the other.
  DrvStatus s = ReadInput();
  if (s == Status::Ok) s = ReadStandard();
  if (s == Status::Ok) {
    s = eventInterface_->Subscribe(eventInterface_, &standardHandle_, kDecoderEventFieldRateChanged,
                                   &CAuxVideoChip::EventCallback, this);
    if (s != Status::Ok) standardHandle_ = nullptr;
  }
  if (s == Status::Ok) {
    s = eventInterface_->Subscribe(eventInterface_, &inputHandle_, kDecoderEventInputChanged,
                                   &CAuxVideoChip::EventCallback, this);
    if (s != Status::Ok) inputHandle_ = nullptr;
  }
  // Rolls back any subscription that succeeded and forgets the interfaces, so a failed Attach
  // leaves the chip unattached.
  if (s != Status::Ok) {
    Unsubscribe();
    configuration_ = tmDecoderInterfaces{};
    eventInterface_ = nullptr;
    videoInterface_ = nullptr;
  }
  return s;
}

void CAuxVideoChip::Unsubscribe() {
  // Not under the chip's lock: the decoder waits here for a delivery to us
  // that may be waiting for the lock.
  if (eventInterface_ == nullptr) return;
  if (inputHandle_ != nullptr) eventInterface_->Unsubscribe(eventInterface_, inputHandle_);
  if (standardHandle_ != nullptr) eventInterface_->Unsubscribe(eventInterface_, standardHandle_);
  inputHandle_ = standardHandle_ = nullptr;
}

DrvStatus CAuxVideoChip::Detach() {
  Unsubscribe();
  // The lock is taken only after Unsubscribe, for the reason noted there, and only when it is
  // valid.
  if (lock_ != nullptr && lock_->Valid()) lock_->Acquire();
  eventInterface_ = nullptr;
  videoInterface_ = nullptr;
  configuration_ = tmDecoderInterfaces{};
  if (lock_ != nullptr && lock_->Valid()) lock_->Release();
  return Status::Ok;
}

void CAuxVideoChip::EventCallback(uint32_t eventId, void* user, uint8_t eventClass,
                                  tmDecoderEventSubscription*) {
  // user is the this registered in Subscribe; it is passed on as OnEvent's context.
  if (user == nullptr) return;
  static_cast<CAuxVideoChip*>(user)->OnEvent(eventId, user, eventClass);
}

void CAuxVideoChip::OnEvent(uint32_t event, void* context, uint32_t) {
  if (context == nullptr || status_ != Status::Ok) return;
  DrvStatus s;
  // Only these two events lead to reprogramming, and only after their read succeeded.
  if (event == kDecoderEventFieldRateChanged) {
    s = ReadStandard();
  } else if (event == kDecoderEventInputChanged) {
    s = ReadInput();
  } else {
    return;
  }
  if (s == Status::Ok) ReprogramLocked();
}

DrvStatus CAuxVideoChip::ReadInput() {
  // One copy of the interface pointer serves the whole read; input_ changes only on success.
  tmDecoderVideoCInterface* video = videoInterface_;
  if (video == nullptr) return Status::NotInitialised;
  int32_t input = 0;
  DrvStatus s = video->GetInput(video, &input);
  if (s != Status::Ok) return s;
  input_ = uint32_t(input);
  return Status::Ok;
}

DrvStatus CAuxVideoChip::ReadStandard() {
  tmDecoderVideoCInterface* video = videoInterface_;
  if (video == nullptr) return Status::NotInitialised;
  int32_t standard = 0;
  DrvStatus s = video->GetStandard(video, &standard);
  if (s != Status::Ok) return s;
  // For standards that neither list names, decoder status 0 sets the flag and any other status
  // clears it.
  if (FlagSetBy(standard)) {
    standardFlag_ = 1;
  } else if (FlagClearedBy(standard)) {
    standardFlag_ = 0;
  } else {
    int32_t status = 0;
    s = video->GetStatus(video, &status);
    if (s != Status::Ok) return s;
    standardFlag_ = status == 0 ? 1 : 0;
  }
  return Status::Ok;
}

DrvStatus CAuxVideoChip::ResetPulse() {
  if (delay_ == nullptr || gpio_ == nullptr) return Status::SystemFailure;
  // A pin number at or above kNoPinFrom means there is no reset line, giving Ok without a pulse.
  if (resetPin_ >= kNoPinFrom) return Status::Ok;
  uint8_t pin = uint8_t(resetPin_);
  // Writes 0 under the pin's mask to the control register, then drives the active level and then
  // its inverse, each step followed by kResetStepMs. With level 0 the pin goes 0, then 1.
  if (gpio_->WriteControlMasked(1u << pin, 0) != Status::Ok) return Status::SystemFailure;
  delay_->Sleep(kResetStepMs);
  if (gpio_->WritePin(pin, resetLevel_) != Status::Ok) return Status::SystemFailure;
  delay_->Sleep(kResetStepMs);
  if (gpio_->WritePin(pin, resetLevel_ ^ 1) != Status::Ok) return Status::SystemFailure;
  delay_->Sleep(kResetStepMs);
  return Status::Ok;
}

DrvStatus CAuxVideoChip::ReprogramLocked() {
  if (lock_ == nullptr || !lock_->Valid()) return Status::NotInitialised;
  CChipLockGuard guard(lock_);
  return Reprogram();
}

DrvStatus CAuxVideoChip::Reprogram() {
  if (registers_ == nullptr) return Status::NullPointer;
  if (DrvStatus s = ResetPulse(); s != Status::Ok) return s;
  // Copied once so that every block comes from the same flag and input pair.
  const uint8_t flag = standardFlag_;
  const uint32_t input = input_;
  auto write = [&](uint8_t sub, const uint8_t* data, uint32_t length) {
    return registers_->Write(&sub, 1, data, length);
  };
  // The first byte is 0xC0 with the flag set and 0xC1 without it.
  const uint8_t mode[6] = {uint8_t(flag ? 0xC0 : 0xC1), 0x02, 0x00, 0x00, 0x08, 0x80};
  if (DrvStatus s = write(kRegMode, mode, sizeof mode); s != Status::Ok) return s;
  const uint8_t clock[2] = {0xE2, 0x00};
  if (DrvStatus s = write(kRegClock, clock, sizeof clock); s != Status::Ok) return s;
  const uint8_t output = 0x00;
  // Unlike the other writes, this result is not checked.
  write(kRegOutput, &output, 1);
  uint8_t block[16] = {0x02, 0xE7, 0x12, 0x12, 0x58, 0x4F, 0xE6, 0xE4,
                       0x64, 0x62, 0x80, 0x10, 0x0C, 0xA0, 0x94, 0x9C};
  // Inputs 1 and 2 patch bytes 1, 4, 5, 8 and 15, while 0 and 3 to 6 keep the table. Any other
  // input patches bytes 1, 8, 11, 12 and 15, the last according to the flag.
  if (input == 1 || input == 2) {
    block[1] = 0xEF;
    block[4] = 0xD8;
    block[5] = 0xCF;
    block[8] = 0xE4;
    block[15] = 0x94;
  } else if (!(input == 0 || (input >= 3 && input <= 6))) {
    block[1] = 0x63;
    block[8] = 0xC4;
    block[11] = 0x00;
    block[12] = 0x00;
    block[15] = flag ? 0x18 : 0x20;
  }
  return write(kRegInput, block, sizeof block);
}

// Returns the object even when construction failed; its status_ then stays NotInitialised.
IDecoderEventClient* CreateAuxVideoChip(COsServices* os, IRegisterDevice* registers, IGpio* gpio,
                                        uint32_t configLength, const uint8_t* config) {
  return new CAuxVideoChip(os, registers, gpio, configLength, config);
}
