// What the simulated card needs of the machine it sits in: the virtual clock,
// bus time, its interrupt line, deferred hardware events and the memory its
// DMA reaches. The card models
// see nothing else of the world; the kernel glue (kernel_card.h) implements
// this over the kernel stand-in's hooks, and ManualCardHost implements it for
// tests that drive a card by direct register calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace sim {

using SimTime = uint64_t;  // nanoseconds

class ICardHost {
 public:
  virtual ~ICardHost() = default;
  virtual SimTime Now() = 0;
  // The calling thread's transfer takes this long on the wire.
  virtual void ChargeBusTime(SimTime duration) = 0;
  virtual void SetInterruptLine(bool asserted) = 0;
  // Runs `callback` once `delay` of virtual time has passed. Returns an id
  // (never 0) for CancelEvent.
  virtual uint64_t ScheduleAfter(SimTime delay, std::function<void()> callback) = 0;
  virtual bool CancelEvent(uint64_t id) = 0;
  // Host pointer for [busAddress, busAddress + length) of the machine's RAM,
  // or null when that range is not RAM (a host without RAM: every DMA write
  // is a fault).
  virtual void* ResolveMemory(uint64_t busAddress, uint64_t length) {
    (void)busAddress;
    (void)length;
    return nullptr;
  }
};

// A host for unit tests: time moves only when charged or advanced; events run
// from Advance in time order.
class ManualCardHost : public ICardHost {
 public:
  SimTime Now() override { return now_; }
  void ChargeBusTime(SimTime duration) override {
    now_ += duration;
    charged_ += duration;
  }
  void SetInterruptLine(bool asserted) override {
    if (asserted && !line_) ++assertions_;
    line_ = asserted;
  }
  uint64_t ScheduleAfter(SimTime delay, std::function<void()> callback) override {
    uint64_t id = ++lastId_;
    events_.emplace(std::make_pair(now_ + delay, id), std::move(callback));
    return id;
  }
  void* ResolveMemory(uint64_t busAddress, uint64_t length) override {
    return memory_ ? memory_(busAddress, length) : nullptr;
  }
  // What DMA reaches (nothing until a test says).
  void SetMemory(std::function<void*(uint64_t, uint64_t)> memory) { memory_ = std::move(memory); }
  bool CancelEvent(uint64_t id) override {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->first.second == id) {
        events_.erase(it);
        return true;
      }
    }
    return false;
  }
  // Moves the clock forward, running every event that falls due on the way.
  void Advance(SimTime duration) {
    SimTime end = now_ + duration;
    while (!events_.empty() && events_.begin()->first.first <= end) {
      auto node = events_.extract(events_.begin());
      now_ = node.key().first;
      node.mapped()();
    }
    now_ = end;
  }

  bool Line() const { return line_; }
  uint32_t Assertions() const { return assertions_; }
  SimTime Charged() const { return charged_; }

 private:
  SimTime now_ = 0;
  SimTime charged_ = 0;
  bool line_ = false;
  uint32_t assertions_ = 0;
  uint64_t lastId_ = 0;
  std::map<std::pair<SimTime, uint64_t>, std::function<void()>> events_;
  std::function<void*(uint64_t, uint64_t)> memory_;
};

}  // namespace sim
