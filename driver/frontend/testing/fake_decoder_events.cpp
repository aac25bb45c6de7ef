/*
 * Fills the decoder's event and video C tables with captureless lambdas that find the fake again
 * through `privateData`. Each lambda records its call through Record and answers the scripted
 * result. Subscribe keeps each subscription on the heap and returns its address as the opaque
 * handle, and Unsubscribe looks that address up again. Raise calls the callbacks of every
 * subscription whose id matches.
 */
#include "driver/frontend/testing/fake_decoder_events.h"

#include <algorithm>

namespace {
// This holds only because the constructor set `privateData` to `this` and copying is deleted, so
// the tables never point at another object.
CFakeDecoderEvents* Self(void* privateData) {
  return static_cast<CFakeDecoderEvents*>(privateData);
}
}  // namespace

CFakeDecoderEvents::CFakeDecoderEvents() {
  event_.privateData = this;
  video_.privateData = this;
  event_.Subscribe = [](tmDecoderEventCInterface* t, tmDecoderEventSubscription** out, uint32_t id,
                        tmDecoderEventCallback callback, void* user) -> uint32_t {
    auto* me = Self(t->privateData);
    uint32_t r = me->Record("Event.Subscribe " + std::to_string(id));
    if (r != 0) return r;
    // The call is recorded before its arguments are checked, so a null `out` or `callback` is
    // still logged and answered with 9.
    if (out == nullptr || callback == nullptr) return 9;
    me->subscriptions_.push_back(std::make_unique<Subscription>(Subscription{id, callback, user}));
    *out = reinterpret_cast<tmDecoderEventSubscription*>(me->subscriptions_.back().get());
    return 0;
  };
  event_.Unsubscribe = [](tmDecoderEventCInterface* t, tmDecoderEventSubscription* handle) -> uint32_t {
    auto* me = Self(t->privateData);
    auto* s = reinterpret_cast<Subscription*>(handle);
    auto it = std::find_if(me->subscriptions_.begin(), me->subscriptions_.end(),
                           [s](const std::unique_ptr<Subscription>& p) { return p.get() == s; });
    // An unknown handle is logged as "Event.Unsubscribe ?" and is never dereferenced.
    uint32_t r =
        me->Record("Event.Unsubscribe " + (it != me->subscriptions_.end() ? std::to_string(s->id) : "?"));
    // An unknown handle answers 9 whatever result is scripted.
    if (it == me->subscriptions_.end()) return 9;
    me->subscriptions_.erase(it);
    // A known subscription is erased even when the scripted result is nonzero.
    return r;
  };
  video_.GetInput = [](tmDecoderVideoCInterface* t, int32_t* value) -> uint32_t {
    auto* me = Self(t->privateData);
    uint32_t r = me->Record("Video.GetInput");
    // The value is written only when the call succeeds.
    if (r == 0) *value = me->input;
    return r;
  };
  video_.GetStandard = [](tmDecoderVideoCInterface* t, int32_t* value) -> uint32_t {
    auto* me = Self(t->privateData);
    uint32_t r = me->Record("Video.GetStandard");
    if (r == 0) *value = me->standard;
    return r;
  };
  video_.GetStatus = [](tmDecoderVideoCInterface* t, int32_t* value) -> uint32_t {
    auto* me = Self(t->privateData);
    uint32_t r = me->Record("Video.GetStatus");
    if (r == 0) *value = me->status;
    return r;
  };
}

uint32_t CFakeDecoderEvents::Record(const std::string& call) {
  calls.push_back(call);
  if (onCall) onCall(call);
  // The lookup uses the full call text, so "Event.Subscribe 67" and "Event.Subscribe 68" are
  // scripted separately.
  auto it = results.find(call);
  return it != results.end() ? it->second : 0;
}

size_t CFakeDecoderEvents::Count(const std::string& call) const {
  return size_t(std::count(calls.begin(), calls.end(), call));
}

void CFakeDecoderEvents::Raise(uint32_t eventId, uint8_t eventClass) {
  // The matching subscriptions are copied first, so a callback may subscribe or unsubscribe
  // without disturbing this loop. Each callback gets the address of the copy as its handle.
  std::vector<Subscription> now;
  for (const auto& s : subscriptions_)
    if (s->id == eventId) now.push_back(*s);
  for (const Subscription& s : now)
    s.callback(eventId, s.user, eventClass,
               reinterpret_cast<tmDecoderEventSubscription*>(const_cast<Subscription*>(&s)));
}

size_t CFakeDecoderEvents::Subscribers(uint32_t eventId) const {
  // This counts the subscriptions held now for that id; duplicates count separately.
  return size_t(
      std::count_if(subscriptions_.begin(), subscriptions_.end(),
                    [eventId](const std::unique_ptr<Subscription>& s) { return s->id == eventId; }));
}
