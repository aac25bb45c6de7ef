/*
 * Drives a rig's analog filter from fuzz input: the first byte picks one of four actions and the
 * VBI or audio pin, bytes 2 and 3 give a length, and the rest is payload. An input pin with its
 * reused frame and one held pin per output pin survive between inputs, so earlier inputs shape
 * later ones. After each input, Check aborts on any kernel verifier error. Shutdown releases
 * everything and reports leftovers as text.
 */
#include "driver/filters/fuzz/analog_pins_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/filters/testing/vbi_audio_pin_rig.h"
#include "platform/kernel/world.h"
#include "platform/ks/ks_world.h"

using namespace vbi_audio_rig;

namespace {

// Any verifier error is printed and turned into a crash, so the fuzzer records that input.
void Check(KernelWorld& world) {
  for (const auto& error : world.TakeErrors()) {
    std::fprintf(stderr, "kernel verifier: %s\n", error.c_str());
    std::abort();
  }
}

// Pin 1 gets a VBI format built from its first range, and pin 2 gets two-channel 48000 Hz 16-bit
// PCM.
std::vector<uint8_t> ValidFormat(Rig& rig, ULONG pinId) {
  return pinId == 1 ? VbiFormat(rig.VbiRange(0)) : PcmFormat(2, 48000, 16);
}

}  // namespace

// The world is created before the rig so that the rig's kernel objects live inside it.
AnalogPinsFuzz::AnalogPinsFuzz() {
  world_ = std::make_unique<KernelWorld>();
  rig_ = std::make_unique<Rig>();
  Check(*world_);
}

AnalogPinsFuzz::~AnalogPinsFuzz() {
  // Pins and rig go first, since they must be released while the world still exists.
  Shutdown();
  world_.reset();
}

// Releases the frame pointer, then the pins, then the rig. Collects verifier errors, live
// kernel-streaming objects and kernel leftovers, returning an empty string when there are none.
std::string AnalogPinsFuzz::Shutdown() {
  inputFrame_ = nullptr;
  input_.reset();
  held_[0].reset();
  held_[1].reset();
  rig_.reset();
  if (world_ == nullptr) return {};
  std::string left;
  for (const auto& error : world_->TakeErrors()) left += "verifier: " + error + "\n";
  KsLiveObjects live = KsLiveObjectCount();
  if (!live.Empty()) left += "kernel streaming: " + live.Describe() + "\n";
  KernelLeftovers kernel = world_->Leftovers();
  if (!kernel.Empty()) left += "kernel: " + kernel.detail;
  return left;
}

void AnalogPinsFuzz::Run(const uint8_t* data, size_t size) {
  if (size < 4 || rig_ == nullptr) return;
  // Bits 0 and 1 choose the action, bit 2 picks pin 2 over pin 1, and bits 3 to 7 feed the list
  // count in action 0. The length is little-endian: bytes 0x34 and 0x12 give 0x1234.
  const uint8_t what = data[0] & 3;
  const ULONG pinId = (data[0] & 4) != 0 ? 2 : 1;
  const uint32_t channel = pinId == 1 ? kVbiChannel : kAudioChannel;
  const ULONG headerSize = pinId == 1 ? CVbiCapturePin::kStreamHeaderSize : ULONG(sizeof(KSSTREAM_HEADER));
  const ULONG length = ULONG(data[2] | data[3] << 8);
  std::vector<uint8_t> payload(data + 4, data + size);
  KsFilterHandle& filter = *rig_->filter;

  switch (what) {
    // Sends a data-intersection query: the pin id and a zero word, then a KSMULTIPLE_ITEM whose
    // size covers the payload but whose count comes from the first byte, with an output length
    // below 1024.
    case 0: {
      // KSP_PIN's pin id, then the range list.
      // Sized once and copied into: GCC 12 at -O2 misreads an insert
      // after a small vector's end as an overflow (-Warray-bounds).
      std::vector<uint8_t> extra(8 + sizeof(KSMULTIPLE_ITEM) + payload.size());
      const ULONG pin[2] = {pinId, 0};
      const KSMULTIPLE_ITEM list{ULONG(sizeof(KSMULTIPLE_ITEM) + payload.size()), ULONG(data[0] >> 3)};
      std::memcpy(extra.data(), pin, sizeof pin);
      std::memcpy(extra.data() + 8, &list, sizeof list);
      if (!payload.empty()) std::memcpy(extra.data() + 8 + sizeof list, payload.data(), payload.size());
      filter.Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, extra,
                      length % 1024);
      break;
    }
    // Opens a pin with the payload as its format and runs it. Frames of data[1]'s low seven bits
    // times 256 bytes (or the pin's own frame size when zero) are submitted at offsets 0, 100 and
    // 200. The channel is then completed and the pin drained and stopped.
    case 1: {
      NTSTATUS status = STATUS_UNSUCCESSFUL;
      std::unique_ptr<KsPinHandle> pin = filter.CreatePin(pinId, payload, &status);
      if (pin == nullptr) break;
      pin->AssignClock();
      if (pin->SetState(KSSTATE_RUN) == STATUS_SUCCESS) {
        auto* context = static_cast<CCapturePinBase*>(static_cast<PKSPIN>(pin->KernelObject())->Context);
        const ULONG steps = data[1] & 0x7F;
        const ULONG extent = steps != 0 ? steps * 256 : context->frameSize;
        for (int i = 0; i < 3 && extent != 0; ++i)
          pin->Submit(pin->NewFrame(extent, (i * 100) % 4096, headerSize));
        if (rig_->bridge->Open(channel) != nullptr) rig_->Complete(channel, 2, data[1] >> 7);
        while (pin->TakeCompleted() != nullptr) {
        }
      }
      pin->SetState(KSSTATE_STOP);
      break;
    }
    case 2: {
      // Pin 3 is opened once and kept; if opening or running fails, both members are cleared so a
      // later input tries again.
      if (input_ == nullptr) {
        KSDATAFORMAT analog = kAnalogVideo;
        std::vector<uint8_t> format(sizeof analog);
        std::memcpy(format.data(), &analog, sizeof analog);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        input_ = filter.CreatePin(3, format, &status);
        if (input_ == nullptr || input_->SetState(KSSTATE_RUN) != STATUS_SUCCESS) {
          inputFrame_ = nullptr;
          input_.reset();
          break;
        }
      }
      // One frame of the largest extent, used again for every record: a
      // client's frames stay with its pin, and a new one per input would
      // use up the client's buffer space within minutes.
      if (inputFrame_ == nullptr) inputFrame_ = input_->NewFrame(kMaxRecord);
      // The shared frame cannot be reused while its previous submission is still pending.
      if (inputFrame_ == nullptr || inputFrame_->inFlight) break;
      // Keeps the extent between 0 and kMaxRecord, the size the frame was made with.
      const ULONG extent = length % (kMaxRecord + 1);
      inputFrame_->extent = extent;
      if (extent != 0 && !payload.empty())
        std::memcpy(inputFrame_->data, payload.data(), std::min<size_t>(extent, payload.size()));
      input_->Submit(inputFrame_, extent);
      while (input_->TakeCompleted() != nullptr) {
      }
      break;
    }
    default: {
      // Maps pin 1 to slot 0 and pin 2 to slot 1; an empty payload closes that pin.
      std::unique_ptr<KsPinHandle>& held = held_[pinId - 1];
      if (payload.empty()) {
        held.reset();
        break;
      }
      if (held == nullptr) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        held = filter.CreatePin(pinId, ValidFormat(*rig_, pinId), &status);
        if (held == nullptr) break;
      }
      held->SetDataFormat(payload);
      break;
    }
  }
  // The stand-ins' records would grow without end.
  rig_->video.outputs.clear();
  rig_->video.enables.clear();
  // Runs after every action, so each error is pinned to the input that caused it.
  Check(*world_);
}

int RunAnalogPinsFuzz(const uint8_t* data, size_t size) {
  // One instance is kept for the whole process and never deleted, so state carries over between
  // inputs and the destructor does not run.
  static AnalogPinsFuzz* target = new AnalogPinsFuzz();
  target->Run(data, size);
  return 0;
}
