#include "driver/filters/fuzz/transport_capture_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "driver/filters/testing/transport_card.h"
#include "platform/kernel/world.h"
#include "platform/ks/ks_world.h"
#include "platform/ks/ksmedia.h"

using namespace transport_bed;

namespace {

const GUID* const kPinSets[] = {&KSPROPSETID_Connection, &KSPROPSETID_Stream, &KSPROPSETID_Pin, &GUID_NULL};
const GUID* const kFilterSets[] = {&KSPROPSETID_Pin, &KSPROPSETID_Topology, &KSPROPSETID_Connection,
                                   &GUID_NULL};

constexpr ULONG kFlags[] = {
    KSPROPERTY_TYPE_GET,
    KSPROPERTY_TYPE_SET,
    KSPROPERTY_TYPE_BASICSUPPORT,
    KSPROPERTY_TYPE_SETSUPPORT,
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
    0,
};

// Whole buffers, one byte short, larger, small, empty, and more pieces than
// one page table holds.
constexpr ULONG kExtents[] = {kFrameBytes, kFrameBytes - 1, kFrameBytes + 4096, 4096, 0, 513 * 4096};
// These caps bound the work per input: at most 64 pending frames, 2 oversized frame requests and
// 64 operations.
constexpr size_t kMostFrames = 64;
constexpr size_t kMostHugeFrames = 2;
constexpr size_t kMostOperations = 64;

// Reads past the end give 0 instead of failing, so a truncated script still finishes its last
// operation with zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Returns fewer than n bytes once the input runs out.
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> out;
    while (n-- > 0 && !Empty()) out.push_back(Byte());
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void Check(KernelWorld& world) {
  for (const auto& error : world.TakeErrors()) {
    std::fprintf(stderr, "kernel verifier: %s\n", error.c_str());
    std::abort();
  }
}

// The set index, id, flags index, two length bytes and both count-prefixed byte runs are read even
// when target is null, so the following operations stay at the same place in the script.
void Property(KsObjectHandle* target, std::span<const GUID* const> sets, Input& in) {
  KSIDENTIFIER id{};
  id.Set = *sets[in.Byte() % sets.size()];
  id.Id = in.Byte();
  id.Flags = kFlags[in.Byte() % std::size(kFlags)];
  // The output length is kept below 1024.
  const ULONG outputLength = (in.Byte() | in.Byte() << 8) % 1024;
  std::vector<uint8_t> request(sizeof id);
  std::memcpy(request.data(), &id, sizeof id);
  std::vector<uint8_t> extra = in.Bytes(in.Byte());
  request.insert(request.end(), extra.begin(), extra.end());
  std::vector<uint8_t> dataIn = in.Bytes(in.Byte());
  if (target != nullptr) target->PropertyRaw(request, outputLength, dataIn);
}

}  // namespace

// The process ends if the card fails to start or the filter fails to open, since no operation
// could then reach it.
TransportCaptureFuzz::TransportCaptureFuzz() {
  world_ = std::make_unique<KernelWorld>();
  TransportCard::ResetStandIns();
  card_ = std::make_unique<TransportCard>();
  if (!card_->Start()) std::abort();
  filter_ = card_->OpenFilter();
  if (filter_ == nullptr) std::abort();
  Check(*world_);
}

TransportCaptureFuzz::~TransportCaptureFuzz() {
  Shutdown();
  world_.reset();
}

// The card is stopped before it is released; filter_ is then only set to null.
std::string TransportCaptureFuzz::Shutdown() {
  if (card_ != nullptr) card_->Stop();
  card_.reset();
  filter_ = nullptr;
  std::string left;
  if (world_ == nullptr) return left;
  for (const auto& error : world_->TakeErrors()) left += "verifier: " + error + "\n";
  KsLiveObjects live = KsLiveObjectCount();
  if (!live.Empty()) left += "kernel streaming: " + live.Describe() + "\n";
  KernelLeftovers kernel = world_->Leftovers();
  if (!kernel.Empty()) left += "kernel: " + kernel.detail;
  return left;
}

void TransportCaptureFuzz::Run(const uint8_t* data, size_t size) {
  if (card_ == nullptr) return;
  Input in(data, size);
  // The pin is local to one input and starts null. Pin operations before a create do nothing, but
  // they still read their bytes.
  KsPinHandle* pin = nullptr;
  size_t frames = 0;
  size_t hugeFrames = 0;
  for (size_t op = 0; op < kMostOperations && !in.Empty(); ++op) {
    switch (in.Byte() % 8) {
      case 0:
        Property(pin, kPinSets, in);
        break;
      case 1:
        Property(filter_, kFilterSets, in);
        break;
      case 2: {
        const ULONG pinId = in.Byte() % 3;
        std::vector<uint8_t> format = in.Bytes(in.Byte());
        if (format.empty()) format = OutputFormat();
        // The previous pin is dropped before the new one is created, so card_->pins holds at most
        // one.
        card_->pins.clear();
        pin = nullptr;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto handle = filter_->CreatePin(pinId, format, &status);
        if (handle != nullptr) {
          card_->pins.push_back(std::move(handle));
          pin = card_->pins.back().get();
        }
        break;
      }
      case 3: {
        const uint8_t state = in.Byte() % 4;
        if (pin != nullptr) pin->SetState(static_cast<KSSTATE>(state));
        break;
      }
      case 4: {
        // Both bytes are read before the checks below, so a skipped submit still keeps the script
        // aligned. The offset is (byte x 16) % 4096: 255 gives 4080.
        const ULONG extent = kExtents[in.Byte() % std::size(kExtents)];
        const ULONG offset = (in.Byte() * 16u) % 4096u;
        if (pin == nullptr || frames >= kMostFrames) break;
        // The counter rises on every oversized request that gets this far, even if NewFrame or
        // Submit then fails, so the third and later ones in an input are skipped.
        if (extent > 2 * kFrameBytes && hugeFrames++ >= kMostHugeFrames) break;
        KsFrame* frame = pin->NewFrame(extent, offset);
        // Only frames left pending count toward kMostFrames.
        if (frame != nullptr && pin->Submit(frame) == STATUS_PENDING) ++frames;
        break;
      }
      case 5: {
        // This completes 1 to 4 slots, then waits 0 to 31 ms.
        const uint32_t slots = 1 + in.Byte() % 4;
        const int64_t ms = in.Byte() % 32;
        card_->bridge->Complete(slots);
        RunFor(ms);
        break;
      }
      case 6:
        // Only the low bit of the byte is used.
        if (pin != nullptr) pin->AssignClock(in.Byte() & 1);
        break;
      default:
        // The default branch, operation 7, waits as long as the whole next byte says.
        RunFor(in.Byte());
        break;
    }
    // Completed frames are taken (and dropped) as they come.
    if (pin != nullptr) {
      while (pin->TakeCompleted() != nullptr) {
      }
    }
  }
  // Releasing the pin here means every input starts with no pin.
  card_->pins.clear();
  // The stand-in's records would grow without end.
  for (auto& module : fake_frontend::Fake().modules) {
    module.calls.clear();
    module.properties.clear();
  }
  card_->bridge->channel.calls.clear();
  Check(*world_);
}

int RunTransportCaptureFuzz(const uint8_t* data, size_t size) {
  // The target is built on the first call and never deleted, so its destructor does not run at
  // exit.
  static TransportCaptureFuzz* target = new TransportCaptureFuzz();
  target->Run(data, size);
  return 0;
}
