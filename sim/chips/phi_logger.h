// A device on a PHI slot that records every access and answers reads from a
// queue of prepared words (then 0).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "sim/bridge/phi_unit.h"

namespace sim {

class PhiLoggingDevice : public PhiDevice {
 public:
  struct Access {
    bool write;
    uint32_t offset;
    uint32_t value;
    bool operator==(const Access&) const = default;
  };

  void QueueRead(uint32_t value) { reads_.push_back(value); }
  const std::vector<Access>& Accesses() const { return log_; }
  std::vector<uint32_t> WrittenWords() const {
    std::vector<uint32_t> out;
    for (const auto& a : log_)
      if (a.write) out.push_back(a.value);
    return out;
  }

  uint32_t OnRead(uint32_t offset) override {
    uint32_t value = 0;
    if (!reads_.empty()) {
      value = reads_.front();
      reads_.pop_front();
    }
    log_.push_back({false, offset, value});
    return value;
  }
  void OnWrite(uint32_t offset, uint32_t value) override { log_.push_back({true, offset, value}); }

 private:
  std::deque<uint32_t> reads_;
  std::vector<Access> log_;
};

}  // namespace sim
