/*
 * Drives a simulated video-pin bed from fuzzer bytes. Byte 0 picks one of six steps: a
 * data-intersection query, pin creation, setting the data format, setting the state, submitting a
 * frame, or closing the pin. Bytes 1 to 7 set the step's parameters, and bytes from 8 on are its
 * payload. RunVideoPinFuzz keeps one target for the whole process, so the pin and its frame count
 * carry over from one input to the next. After every step, any kernel verifier error aborts the
 * process. Shutdown reports what is left behind as text, which is empty when nothing is.
 */
#include "driver/core/fuzz/video_pin_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "driver/core/testing/video_pin_bed.h"
#include "platform/kernel/world.h"
#include "platform/ks/ks_world.h"

namespace {

// Case 0 picks one of these seven values as the selected standard with data[1] % 7; the list
// includes zero and all bits set.
constexpr uint32_t kStandards[] = {0, 0x1, 0x10, 0x4, 0x800, 0x40000, 0xFFFFFFFF};
// Case 4 reduces the 32-bit extent read from the input modulo this value before asking for a
// frame.
constexpr uint32_t kMaxExtent = 4608 * 1024;
// frames_ counts against this limit and is reset by ClosePin.
constexpr uint32_t kMaxFrames = 24;  // frames a pin keeps before it is closed

// Aborts on the first error taken, so the fuzzer stops on the very input whose step produced it.
void Check(KernelWorld& world) {
  for (const auto& error : world.TakeErrors()) {
    std::fprintf(stderr, "kernel verifier: %s\n", error.c_str());
    std::abort();
  }
}

}  // namespace

// A bed that fails to start aborts the process, since no input could run without it.
VideoPinFuzz::VideoPinFuzz() {
  world_ = std::make_unique<KernelWorld>();
  bed_ = std::make_unique<video_bed::Bed>();
  if (!bed_->Start()) std::abort();
  bed_->FrontEnd().channelChangeFrames = 1000;
  Check(*world_);
}

// Shutdown runs while the world still exists, so its leftover checks can read it; the world goes
// last.
VideoPinFuzz::~VideoPinFuzz() {
  Shutdown();
  world_.reset();
}

// The pin pointer is dropped and the bed destroyed before the checks, so anything the bed failed
// to release shows up as live objects or leftovers. After this, Run ignores every input because
// bed_ is null.
std::string VideoPinFuzz::Shutdown() {
  pin_ = nullptr;
  bed_.reset();
  std::string left;
  if (world_ == nullptr) return left;
  for (const auto& error : world_->TakeErrors()) left += "verifier: " + error + "\n";
  KsLiveObjects live = KsLiveObjectCount();
  if (!live.Empty()) left += "kernel streaming: " + live.Describe() + "\n";
  KernelLeftovers kernel = world_->Leftovers();
  if (!kernel.Empty()) left += "kernel: " + kernel.detail;
  return left;
}

// Clears every pin the bed holds, not only pin_, and restarts the frame count for the next pin.
void VideoPinFuzz::ClosePin() {
  if (pin_ == nullptr) return;
  bed_->pins.clear();
  pin_ = nullptr;
  frames_ = 0;
}

// Inputs shorter than 8 bytes have no payload offset and are ignored.
void VideoPinFuzz::Run(const uint8_t* data, size_t size) {
  if (size < 8 || bed_ == nullptr) return;
  const std::vector<uint8_t> rest(data + 8, data + size);
  switch (data[0] % 6) {
    case 0: {
      bed_->Settings()->selectedStandard = kStandards[data[1] % std::size(kStandards)];
      // Layout of the request's extra: a ULONG pin id at offset 0, a KSMULTIPLE_ITEM at offset 8,
      // then the payload. The item's size counts its own header plus the payload, so a 20-byte
      // payload gives sizeof(KSMULTIPLE_ITEM) + 20 with a count of 1. The output buffer is data[6]
      // * 2 bytes, from 0 to 510.
      std::vector<uint8_t> extra(8 + sizeof(KSMULTIPLE_ITEM));
      const ULONG pinId = 0;
      const KSMULTIPLE_ITEM list = {ULONG(sizeof(KSMULTIPLE_ITEM) + rest.size()), 1};
      std::memcpy(extra.data(), &pinId, sizeof pinId);
      std::memcpy(extra.data() + 8, &list, sizeof list);
      extra.insert(extra.end(), rest.begin(), rest.end());
      KsRequestResult r = bed_->filter->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION,
                                                 KSPROPERTY_TYPE_GET, extra, ULONG(data[6]) * 2);
      if (r.status == STATUS_SUCCESS) ++intersections;
      break;
    }
    case 1: {
      // Any earlier pin is closed first, so at most one pin is alive. The payload is the pin's
      // format.
      ClosePin();
      NTSTATUS status;
      pin_ = bed_->CreatePin(video_bed::kVideoPin, rest, &status);
      if (pin_ != nullptr) {
        pin_->AssignClock();
        ++pinsMade;
      }
      break;
    }
    case 2:
      if (pin_ != nullptr) pin_->SetDataFormat(rest);
      break;
    case 3:
      // data[1] % 4 covers the four KSSTATE values, from KSSTATE_STOP (0) to KSSTATE_RUN (3).
      if (pin_ != nullptr) pin_->SetState(KSSTATE(data[1] % 4));
      break;
    case 4: {
      if (pin_ == nullptr) break;
      if (frames_ >= kMaxFrames) {
        ClosePin();
        break;
      }
      uint32_t extent = 0;
      // Bytes 2 to 5 are read in host byte order. data[1] * 16 gives the second argument a value
      // from 0 to 4080.
      std::memcpy(&extent, data + 2, 4);
      KsFrame* frame =
          pin_->NewFrame(extent % kMaxExtent, uint32_t(data[1]) * 16, AnalogVideo::kFrameHeaderSize);
      if (frame == nullptr) break;
      ++frames_;
      pin_->Submit(frame);
      // The Yields around Finish(data[6] % 8) let the bed's threads run, so completions can arrive
      // before they are collected.
      video_bed::Bed::Yield();
      bed_->Finish(data[6] % 8);
      video_bed::Bed::Yield();
      // A frame the pin refused comes back at once without data: sent again
      // it would come back again for ever.
      while (KsFrame* done = pin_->TakeCompleted()) {
        if (done->status == STATUS_SUCCESS) ++framesDelivered;
        if (done->status == STATUS_SUCCESS && done->header->DataUsed != 0 && pin_->State() != KSSTATE_STOP)
          pin_->Submit(done);
      }
      break;
    }
    default:
      ClosePin();
      break;
  }
  // The fake decoder's call log is emptied after every step, so it does not grow over the
  // persistent target's lifetime.
  fake_decoder::Fake().calls.clear();
  Check(*world_);
}

// Made on the first call and not destroyed here, so state persists across every input of the
// process.
int RunVideoPinFuzz(const uint8_t* data, size_t size) {
  static VideoPinFuzz* target = new VideoPinFuzz();
  target->Run(data, size);
  return 0;
}
