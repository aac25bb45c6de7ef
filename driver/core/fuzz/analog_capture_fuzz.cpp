// libFuzzer target: outside input into the analog capture filter of a
// started simulated card. One input is a series of operations, each by an
// administrator or by a plain user: property requests on the filter's seven
// property sets with the input's request and data bytes (any 32-bit field may
// be replaced by the address of a real user buffer big enough for every
// accepted length), enables and disables of the CaptureExtension event, and
// decoder events. A verifier error, a sanitizer report, or a device-access
// request of a plain user that reaches the card ends the run; every enabled
// event is disabled after each input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/core/analog_capture_handlers.h"
#include "driver/core/ks_ids.h"
#include "driver/core/testing/analog_capture_rig.h"

namespace {

constexpr size_t kRealBufferLength = 80 * 1024;  // above every accepted length

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = Byte();
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

const GUID* const kSets[] = {&PROPSETID_VIDCAP_VIDEOPROCAMP, &PROPSETID_VIDCAP_VIDEODECODER,
                             &KSPROPSETID_CaptureExtension,  &KSPROPSETID_CaptureRegisters,
                             &KSPROPSETID_CaptureGpioPin,    &KSPROPSETID_CaptureGpioMasked,
                             &KSPROPSETID_CaptureGpioControl};
constexpr size_t kExtensionSet = 2;
constexpr ULONG kExtensionIds[] = {9,  10, 11, 12, 13, 15, 16, 21, 22, 23,
                                   24, 32, 33, 34, 35, 51, 52, 53, 90, 91};
constexpr ULONG kFlags[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT,
                            KSPROPERTY_TYPE_DEFAULTVALUES};

// Requests only an administrator may make.
bool DeviceAccess(size_t set, ULONG id) {
  return set >= 3 || (set == kExtensionSet && (id == 16 || id == 52));
}

struct Target {
  Target() {
    device_rig::ResetStandIns();
    rig = std::make_unique<device_rig::Rig>(world);
    card = rig->Add({sim::boards::EncoderBoard(0)});
    rig->SetDword(card, "MCE", 1);
    if (rig->Start(card) != STATUS_SUCCESS) std::abort();
    admin = std::make_unique<KsClient>("tool", true);
    plain = std::make_unique<KsClient>("user", false);
    const std::string link =
        analog_capture_rig::FindLink(*admin, rig->cards[card].pciDevice, " Analog Capture");
    adminFilter = admin->OpenFilter(link);
    plainFilter = plain->OpenFilter(link);
    if (adminFilter == nullptr || plainFilter == nullptr) std::abort();
    real = std::make_unique<KsUserBuffer>(kRealBufferLength);
  }

  void Patch(std::vector<uint8_t>& bytes, uint8_t mask) {
    for (size_t i = 0; i < 8 && 4 * i + 4 <= bytes.size(); ++i) {
      if (mask & (1u << i)) {
        const uint32_t address = real->Address32();
        std::memcpy(bytes.data() + 4 * i, &address, 4);
      }
    }
  }

  void Property(Input& in, KsFilterHandle& filter, bool asPlain) {
    const size_t set = in.Byte() % std::size(kSets);
    const uint8_t which = in.Byte();
    const ULONG id = set == kExtensionSet ? kExtensionIds[which % std::size(kExtensionIds)] : which % 7;
    const ULONG flags = kFlags[in.Byte() % std::size(kFlags)];
    std::vector<uint8_t> extra = in.Bytes(in.Byte() % 48);
    Patch(extra, in.Byte());
    std::vector<uint8_t> data = in.Bytes(in.Byte() % 80);
    Patch(data, in.Byte());
    sim::SimulatedBoard& board = rig->Board(card);
    const uint64_t phases = board.AddressPhases();
    const uint64_t accesses = board.Card().Card().Log().Total();
    const size_t configWrites = board.Card().ConfigWrites().size();
    filter.Property(*kSets[set], id, flags, extra, ULONG(data.size()), data);
    if (asPlain && DeviceAccess(set, id) &&
        (board.AddressPhases() != phases || board.Card().Card().Log().Total() != accesses ||
         board.Card().ConfigWrites().size() != configWrites)) {
      std::fprintf(stderr, "device access made for a plain user (set %zu id %u)\n", set, id);
      std::abort();
    }
  }

  void Run(Input& in) {
    while (!in.Empty()) {
      const uint8_t op = in.Byte();
      const bool asPlain = (op & 0x80) != 0;
      KsFilterHandle& filter = asPlain ? *plainFilter : *adminFilter;
      switch (op & 7) {
        case 5: {
          NTSTATUS status = STATUS_SUCCESS;
          auto handle =
              filter.EnableEvent(KSEVENTSETID_CaptureExtension, in.Byte() % 2, &status, in.Bytes(16));
          if (handle != nullptr) events.push_back(std::move(handle));
          break;
        }
        case 6:
          if (!events.empty()) events.erase(events.begin() + in.Byte() % events.size());
          break;
        case 7:
          fake_decoder::Raise(in.Byte() % 2 ? 6 : 1);
          break;
        default:
          Property(in, filter, asPlain);
          break;
      }
    }
    events.clear();
  }

  KernelWorld world;
  std::unique_ptr<device_rig::Rig> rig;
  size_t card = 0;
  std::unique_ptr<KsClient> admin, plain;
  std::unique_ptr<KsFilterHandle> adminFilter, plainFilter;
  std::unique_ptr<KsUserBuffer> real;
  std::vector<std::unique_ptr<KsEventHandle>> events;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target* target = new Target();
  Input in(data, size);
  target->Run(in);
  for (const auto& error : target->world.TakeErrors()) {
    std::fprintf(stderr, "kernel verifier: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}
