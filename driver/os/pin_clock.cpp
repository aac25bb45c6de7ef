/*
 * Wraps a pin's reference time source: the constructor records what is missing as the state,
 * GetTime reads the source only while usable, and the destructor deletes the source.
 */
#include "driver/os/pin_clock.h"

CPinClock::CPinClock(const void* pin, IReferenceTimeSource* source) : state_(Status::Ok), source_(source) {
  if (pin == nullptr)
    state_ = kNoPin;
  else if (source_ == nullptr)
    state_ = kNoReferenceClock;
}

CPinClock::~CPinClock() {
  delete source_;
  source_ = nullptr;
  state_ = Status::NotInitialised;
}

DrvStatus CPinClock::GetTime(int64_t* out) {
  if (state_ != Status::Ok) return Status::NotInitialised;
  if (out == nullptr) return Status::BadArgument;
  *out = source_->GetTime();
  return Status::Ok;
}
