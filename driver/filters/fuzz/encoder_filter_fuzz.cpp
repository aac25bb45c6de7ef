#include "driver/filters/fuzz/encoder_filter_fuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "driver/filters/encoder_filter.h"
#include "driver/filters/testing/encoder_rig.h"
#include "platform/kernel/world.h"
#include "platform/ks/client.h"
#include "platform/ks/ks_world.h"

using encoder_test::EncoderRig;

namespace {

// Byte 3 indexes this list modulo its seven entries; the final 0 sends a request with no type flag
// at all.
constexpr ULONG kPropertyFlags[] = {
    KSPROPERTY_TYPE_GET,
    KSPROPERTY_TYPE_SET,
    KSPROPERTY_TYPE_BASICSUPPORT,
    KSPROPERTY_TYPE_SETSUPPORT,
    KSPROPERTY_TYPE_DEFAULTVALUES,
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
    0,
};
// Frames queued before the pin is made anew, so a long run stays bounded.
constexpr uint32_t kFrameBudget = 256;

// Any kind other than Ps, Ts or Aes, including values no kind uses, gets the video elementary
// stream descriptor.
const KSFILTER_DESCRIPTOR& DescriptorOf(uint32_t kind) {
  switch (kind) {
    case EncoderStreamKind::Ps:
      return kEncoderPsFilterDescriptor;
    case EncoderStreamKind::Ts:
      return kEncoderTsFilterDescriptor;
    case EncoderStreamKind::Aes:
      return kEncoderAesFilterDescriptor;
    default:
      return kEncoderVesFilterDescriptor;
  }
}

// The sets kernel streaming answers and one nobody knows, then the
// filter's own property sets.
std::vector<GUID> SetsOf(uint32_t kind) {
  // The four fixed sets take indices 0 to 3 of byte 1. With five filter sets, for example, there
  // are 9 entries, and byte 1 = 15 gives 15 % 9 = 6, the filter's third own set.
  std::vector<GUID> sets = {KSPROPSETID_Pin, KSPROPSETID_Connection, KSPROPSETID_Topology, GUID_NULL};
  const KSAUTOMATION_TABLE* table = DescriptorOf(kind).AutomationTable;
  // A descriptor without an automation table leaves only the four fixed sets.
  if (table != nullptr) {
    for (ULONG i = 0; i < table->PropertySetsCount; ++i) sets.push_back(*table->PropertySets[i].Set);
  }
  return sets;
}

// Prints the first verifier error and aborts, so the fuzzer records the input as a crash; any
// later errors in the same batch are not printed.
void Check(KernelWorld& world) {
  for (const auto& error : world.TakeErrors()) {
    std::fprintf(stderr, "kernel verifier: %s\n", error.c_str());
    std::abort();
  }
}

}  // namespace

EncoderFilterFuzz::EncoderFilterFuzz(uint32_t streamKind) : kind_(streamKind) {
  world_ = std::make_unique<KernelWorld>();
  KsResetOptions();
  rig_ = std::make_unique<EncoderRig>(0xF);
  // A card that fails to start ends the process, since no input could reach the filter.
  if (!NT_SUCCESS(rig_->startStatus)) std::abort();
  Reopen();
  Check(*world_);
}

EncoderFilterFuzz::~EncoderFilterFuzz() {
  Shutdown();
  world_.reset();
}

// The pin is closed before the filter it was made on. OpenFilter may give null, and Run then
// retries on its next input.
void EncoderFilterFuzz::Reopen() {
  pin_.reset();
  filter_.reset();
  filter_ = rig_->OpenFilter(kind_);
  frames_ = 0;
}

std::string EncoderFilterFuzz::Shutdown() {
  pin_.reset();
  filter_.reset();
  rig_.reset();
  std::string left;
  if (world_ == nullptr) return left;
  for (const auto& error : world_->TakeErrors()) left += "verifier: " + error + "\n";
  KsLiveObjects live = KsLiveObjectCount();
  if (!live.Empty()) left += "kernel streaming: " + live.Describe() + "\n";
  KernelLeftovers kernel = world_->Leftovers();
  if (!kernel.Empty()) left += "kernel: " + kernel.detail;
  return left;
}

void EncoderFilterFuzz::Run(const uint8_t* data, size_t size) {
  // Inputs shorter than the 8-byte header are ignored, and so is every input once Shutdown has
  // dropped the rig.
  if (size < 8 || rig_ == nullptr) return;
  if (filter_ == nullptr) Reopen();
  if (filter_ == nullptr) return;
  // For example, byte 0 = 23 gives 23 % 10 = 3, a format change; 9 and 19 reach the default
  // reopen.
  const uint8_t what = data[0] % 10;
  const uint8_t* rest = data + 8;
  const size_t restSize = size - 8;

  switch (what) {
    case 0:
    case 1: {
      // Step 1 with no open pin does nothing.
      KsObjectHandle* target = what == 0 ? static_cast<KsObjectHandle*>(filter_.get()) : pin_.get();
      if (target == nullptr) break;
      const std::vector<GUID> sets = SetsOf(kind_);
      KSIDENTIFIER id{};
      id.Set = sets[data[1] % sets.size()];
      id.Id = data[2];
      id.Flags = kPropertyFlags[data[3] % std::size(kPropertyFlags)];
      // Bytes 4-5 are little-endian: 0x34, 0x12 give 0x1234 = 4660, and 4660 % 4096 = 564.
      const ULONG outputLength = (data[4] | data[5] << 8) % 4096;
      // The extra count is capped at the bytes present: with 10 bytes left and a count of 300, all
      // 10 go to the request and dataIn is empty.
      const size_t extraSize = std::min<size_t>(data[6] | data[7] << 8, restSize);
      std::vector<uint8_t> request(sizeof id);
      std::memcpy(request.data(), &id, sizeof id);
      request.insert(request.end(), rest, rest + extraSize);
      std::vector<uint8_t> dataIn(rest + extraSize, rest + restSize);
      target->PropertyRaw(request, outputLength, dataIn);
      break;
    }
    case 2: {
      // The old pin is closed first, so at most one pin exists, and the frame budget restarts with
      // it.
      pin_.reset();
      frames_ = 0;
      std::vector<uint8_t> format =
          restSize != 0 ? std::vector<uint8_t>(rest, rest + restSize) : encoder_test::OutputFormat(kind_);
      // CreatePin may give null; every later step checks pin_ first.
      pin_ = filter_->CreatePin(0, format, nullptr);
      break;
    }
    case 3:
      if (pin_ != nullptr) pin_->SetDataFormat(std::vector<uint8_t>(rest, rest + restSize));
      break;
    case 4:
      if (pin_ != nullptr) pin_->SetState(static_cast<KSSTATE>(data[1] % 4));
      break;
    case 5: {
      // Frames are queued only on a pin that exists and is not stopped.
      if (pin_ == nullptr || pin_->State() == KSSTATE_STOP) break;
      // Past the budget the pin is closed instead, and a later step 2 makes a new one.
      if (frames_ >= kFrameBudget) {
        pin_.reset();
        frames_ = 0;
        break;
      }
      uint32_t bytes = 0;
      CEncoderPin::LayoutFor(kind_, nullptr, &bytes);
      // Each step of byte 2 removes 188 bytes, capped at bytes - 188: byte 2 = 3 gives 564 bytes
      // short. The offset is (byte 3 x 64) % 4096, so byte 3 = 70 gives 384.
      const uint32_t shorter = std::min<uint32_t>(data[2] * 188u, bytes - 188);
      for (uint32_t i = 0; i < data[1] % 8u; ++i) {
        pin_->Submit(pin_->NewFrame(bytes - shorter, (data[3] * 64u) % 4096));
        ++frames_;
      }
      encoder_test::RunFor(2);
      break;
    }
    case 6: {
      uint32_t bytes = 0;
      CEncoderPin::LayoutFor(kind_, nullptr, &bytes);
      rig_->Complete(data[1] % 8u, bytes, 2);
      break;
    }
    case 7:
      rig_->events.Raise(1);
      encoder_test::RunFor(100);
      break;
    case 8:
      pin_.reset();
      frames_ = 0;
      break;
    default:
      Reopen();
      break;
  }
  // Completed frames are taken and dropped so none pile up on the pin.
  if (pin_ != nullptr) {
    while (pin_->TakeCompleted() != nullptr) {
    }
  }
  // The stand-ins' records would grow without end.
  rig_->chip->calls.clear();
  rig_->chip->discontinuities.clear();
  rig_->video->calls.clear();
  rig_->bridge->channel.calls.clear();
  rig_->events.calls.clear();
  Check(*world_);
}

int RunEncoderFilterFuzz(uint32_t streamKind, const uint8_t* data, size_t size) {
  // The target is built once, with the first call's stream kind; later kinds are ignored. It is
  // never deleted, so its destructor does not run at exit.
  static EncoderFilterFuzz* target = new EncoderFilterFuzz(streamKind);
  target->Run(data, size);
  return 0;
}
