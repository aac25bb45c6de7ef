// Test support: an encoder chip that answers every call with NotSupported; a
// test's chip overrides only the calls it answers.
#pragma once

#include <cstdint>

#include "driver/frontend/encoder_chip.h"

// Each method overrides the interface, so a test subclass redefines one call while the rest keep
// returning NotSupported without touching their arguments.
class RefusingEncoderChip : public IEncoderChip {
 public:
  // Out-pointers such as these two are never written or dereferenced, so after this answer the
  // caller's variables keep whatever they held before, and null is accepted.
  DrvStatus GetVersion(uint32_t*, uint32_t*) override { return Status::NotSupported; }
  DrvStatus GetState(uint32_t*) override { return Status::NotSupported; }
  DrvStatus SetState(uint32_t) override { return Status::NotSupported; }
  DrvStatus GetPowerState(uint32_t*) override { return Status::NotSupported; }
  DrvStatus SetPowerState(uint32_t) override { return Status::NotSupported; }
  DrvStatus Query(void*) override { return Status::NotSupported; }
  DrvStatus GetParameterInfo(uint32_t, uint32_t, uint32_t, EncoderParameterInfo*) override {
    return Status::NotSupported;
  }
  DrvStatus GetParameter(uint32_t, uint32_t, uint32_t*) override { return Status::NotSupported; }
  DrvStatus SetParameter(uint32_t, uint32_t, const uint32_t*) override { return Status::NotSupported; }
  DrvStatus SetInputParameters(uint32_t, uint32_t) override { return Status::NotSupported; }
  DrvStatus NotifyTunerLocked(uint32_t) override { return Status::NotSupported; }
  DrvStatus SetVideoSystem(uint32_t) override { return Status::NotSupported; }
  DrvStatus GetStatusWord(uint16_t*) override { return Status::NotSupported; }
  // The buffer record passed in is left exactly as it was.
  DrvStatus ProcessBuffer(EncoderBufferRecord*) override { return Status::NotSupported; }
};
