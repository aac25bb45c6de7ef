// Test support: the decoder's event and video tables as a chip that follows
// the decoder sees them. The video table answers scripted input, standard and
// status values; the event table keeps subscriptions and delivers an event to
// its subscribers when a test raises it (as the decoder's event thread does).
// Every call is recorded ("Video.GetInput", "Event.Subscribe 67",
// "Event.Unsubscribe 1"); results are scripted by entry name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/os/decoder_interfaces.h"

class CFakeDecoderEvents {
 public:
  CFakeDecoderEvents();
  CFakeDecoderEvents(const CFakeDecoderEvents&) = delete;
  CFakeDecoderEvents& operator=(const CFakeDecoderEvents&) = delete;

  tmDecoderEventCInterface* Event() { return &event_; }
  tmDecoderVideoCInterface* Video() { return &video_; }
  // The record a front end holds: these two tables and nothing else.
  tmDecoderInterfaces Interfaces() {
    return tmDecoderInterfaces{nullptr, &event_, nullptr, &video_, nullptr, nullptr};
  }

  // Delivers `eventId` to each of its subscribers.
  void Raise(uint32_t eventId, uint8_t eventClass = 1);
  size_t Subscribers(uint32_t eventId) const;

  int32_t input = 0;
  int32_t standard = 1;
  int32_t status = 0;
  // Results by entry ("Video.GetInput", "Event.Subscribe 67"); 0 when absent.
  std::map<std::string, uint32_t> results;
  // Runs on every call, after it is recorded.
  std::function<void(const std::string& call)> onCall;
  std::vector<std::string> calls;
  size_t Count(const std::string& call) const;

 private:
  struct Subscription {
    uint32_t id;
    tmDecoderEventCallback callback;
    void* user;
  };
  uint32_t Record(const std::string& call);

  tmDecoderEventCInterface event_{};
  tmDecoderVideoCInterface video_{};
  std::vector<std::unique_ptr<Subscription>> subscriptions_;
};
