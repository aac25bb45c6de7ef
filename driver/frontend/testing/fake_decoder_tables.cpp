/*
 * Fills the decoder's video and audio C tables with captureless lambdas that reach the fake
 * through `privateData` and log through Record. Record stores the entry together with its
 * arguments in `calls`, but passes only the entry name to `onCall` and to the `results` lookup. So
 * "Video.Blank 1 64" is scripted under "Video.Blank". The getters write their out value whatever
 * result is scripted.
 */
#include "driver/frontend/testing/fake_decoder_tables.h"

#include <algorithm>

namespace {
CFakeDecoderTables* Self(void* privateData) {
  return static_cast<CFakeDecoderTables*>(privateData);
}
}  // namespace

CFakeDecoderTables::CFakeDecoderTables() {
  video_.privateData = this;
  audio_.privateData = this;
  video_.GetStandard = [](tmDecoderVideoCInterface* t, int32_t* standard) {
    auto* me = Self(t->privateData);
    uint32_t r = me->Record("Video.GetStandard");
    *standard = me->videoStandard ? int32_t(me->videoStandard()) : 0;
    return r;
  };
  video_.Blank = [](tmDecoderVideoCInterface* t, int32_t blank, uint32_t kind) {
    return Self(t->privateData)->Record("Video.Blank", std::to_string(blank) + " " + std::to_string(kind));
  };
  video_.GetInput = [](tmDecoderVideoCInterface* t, int32_t* input) {
    auto* me = Self(t->privateData);
    uint32_t r = me->Record("Video.GetInput");
    *input = me->videoInput;
    return r;
  };
  // A null value is recorded as 0.
  video_.AccessSetting = [](tmDecoderVideoCInterface* t, uint8_t write, uint32_t id, uint32_t* value) {
    return Self(t->privateData)
        ->Record("Video.AccessSetting", std::to_string(write) + " " + std::to_string(id) + " " +
                                            std::to_string(value != nullptr ? *value : 0));
  };
  audio_.SetMode = [](tmDecoderAudioCInterface* t, uint32_t flags) {
    return Self(t->privateData)->Record("Audio.SetMode", std::to_string(flags));
  };
  audio_.GetStandard = [](tmDecoderAudioCInterface* t, uint32_t* standard) {
    auto* me = Self(t->privateData);
    uint32_t r = me->Record("Audio.GetStandard");
    *standard = me->audioStandard ? me->audioStandard() : 0;
    return r;
  };
  audio_.SetMute = [](tmDecoderAudioCInterface* t, int32_t on, uint32_t kind) {
    return Self(t->privateData)->Record("Audio.SetMute", std::to_string(on) + " " + std::to_string(kind));
  };
  audio_.GetStatus = [](tmDecoderAudioCInterface* t, uint32_t kind, int32_t* result) {
    auto* me = Self(t->privateData);
    uint32_t r = me->Record("Audio.GetStatus", std::to_string(kind));
    // A kind with no entry answers 0.
    auto it = me->audioStatus.find(kind);
    *result = it != me->audioStatus.end() ? it->second : 0;
    return r;
  };
  audio_.SetClock = [](tmDecoderAudioCInterface* t, uint32_t clock) {
    return Self(t->privateData)->Record("Audio.SetClock", std::to_string(clock));
  };
}

uint32_t CFakeDecoderTables::Record(const std::string& entry, const std::string& args) {
  // There is no trailing space when the arguments are empty.
  calls.push_back(args.empty() ? entry : entry + " " + args);
  if (onCall) onCall(entry);
  auto it = results.find(entry);
  return it != results.end() ? it->second : 0;
}

size_t CFakeDecoderTables::Count(const std::string& call) const {
  return size_t(std::count(calls.begin(), calls.end(), call));
}

std::string CFakeDecoderTables::LastCall(const std::string& prefix) const {
  // The search runs newest first; `rfind(prefix, 0) == 0` is a prefix test, so an empty prefix
  // matches the last call.
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->rfind(prefix, 0) == 0) return *it;
  return {};
}
