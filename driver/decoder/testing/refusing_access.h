// A chip access that refuses (24) writes starting at one register and passes
// everything else on to the access it wraps: a register write failing at a
// chosen step of a longer sequence.
#pragma once

#include <cstdint>

#include "driver/os/device_access.h"

struct RefusingAccess {
  tmRegAccessCInterface table{};
  tmRegAccessCInterface* inner = nullptr;
  uint32_t refused = 0;  // register whose writes fail; 0 for none
  explicit RefusingAccess(tmRegAccessCInterface* access) : inner(access) {
    table.SetReg = [](tmRegAccessCInterface* self, const uint8_t* sub, uint32_t n, const uint8_t* data,
                      uint32_t length) -> uint32_t {
      auto* r = static_cast<RefusingAccess*>(self->privateData);
      if (r->refused && n == 2 && (sub[0] | uint32_t(sub[1]) << 8) == r->refused) return 24;
      return r->inner->SetReg(r->inner, sub, n, data, length);
    };
    table.GetReg = [](tmRegAccessCInterface* self, const uint8_t* sub, uint32_t n, uint8_t* data,
                      uint32_t length) -> uint32_t {
      auto* r = static_cast<RefusingAccess*>(self->privateData);
      return r->inner->GetReg(r->inner, sub, n, data, length);
    };
    table.privateData = this;
  }
};
