// libFuzzer target: outside input into the " Main Device" filter of a
// started simulated card. One input is a series of operations, each by an
// administrator or by a plain user: property requests on the five sets with
// the input's request and data bytes (any 32-bit field may be replaced by the
// address of a real user buffer big enough for every accepted length),
// event enables and disables of both event sets, GPIO edges and time. A
// verifier error, a sanitizer report, or a bus transfer made for a plain
// user ends the run; every enabled event is disabled after each input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/device/ks_ids.h"
#include "driver/entry/testing/device_rig.h"
#include "driver/filters/remote_control.h"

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

const GUID* const kSets[] = {&KSPROPSETID_DeviceRegisters, &KSPROPSETID_RemoteKeys, &KSPROPSETID_DeviceSerial,
                             &KSPROPSETID_DeviceControl, &KSPROPSETID_DeviceBusI2c};

struct Target {
  Target() {
    device_rig::ResetStandIns();
    rig = std::make_unique<device_rig::Rig>(world);
    card = rig->Add({sim::boards::ModuleBoard(41)});
    rig->SetDword(card, "IREnable", 1);
    if (rig->Start(card) != STATUS_SUCCESS) std::abort();
    // The card lives through every input: its register log would grow
    // without end (a plain user's requests are watched through the bus).
    rig->Board(card).Card().Card().Log().SetEnabled(false);
    admin = std::make_unique<KsClient>("tool", true);
    plain = std::make_unique<KsClient>("user", false);
    const std::string link = admin->Interfaces(KSCATEGORY_MainDevice).at(0);
    adminFilter = admin->OpenFilter(link);
    plainFilter = plain->OpenFilter(link);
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

  void Run(Input& in) {
    while (!in.Empty()) {
      const uint8_t op = in.Byte();
      const bool asPlain = (op & 0x80) != 0;
      KsFilterHandle& filter = asPlain ? *plainFilter : *adminFilter;
      const uint64_t phases = rig->Board(card).AddressPhases();
      switch (op & 7) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: {
          const ULONG id = in.Byte() % 4;
          const ULONG flags = (in.Byte() & 1) ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
          std::vector<uint8_t> extra = in.Bytes(in.Byte() % 40);
          Patch(extra, in.Byte());
          std::vector<uint8_t> data = in.Bytes(in.Byte() % 40);
          Patch(data, in.Byte() & 1);
          filter.Property(*kSets[op & 7], id, flags, extra, ULONG(data.size()), data);
          break;
        }
        case 5: {
          const uint8_t which = in.Byte();
          const GUID& set = (which & 1) ? KSEVENTSETID_DeviceNotify : KSEVENTSETID_RemoteKeys;
          std::vector<uint8_t> extra = in.Bytes(16);
          NTSTATUS status = STATUS_SUCCESS;
          auto handle = filter.EnableEvent(set, (which >> 1) % 16, &status, extra);
          if (handle != nullptr) events.push_back(std::move(handle));
          break;
        }
        case 6:
          if (!events.empty()) events.erase(events.begin() + in.Byte() % events.size());
          break;
        case 7: {
          const uint8_t b = in.Byte();
          rig->Board(card).Card().Card().Gpio().SetExternalLevel(b % 16, (b & 0x10) != 0);
          device_rig::RunFor(b >> 6);
          break;
        }
      }
      // A plain user's request never reaches a chip.
      if (asPlain && (op & 7) != 7 && rig->Board(card).AddressPhases() != phases) {
        std::fprintf(stderr, "bus transfer made for a plain user (op %u)\n", op);
        std::abort();
      }
    }
    events.clear();
    rig->Board(card).ClearPinLog();
    // The stand-ins' call records likewise.
    fake_decoder::Fake().calls.clear();
    for (auto& m : fake_frontend::Fake().modules) {
      m.calls.clear();
      m.tunes.clear();
      m.properties.clear();
    }
    for (auto& e : fake_frontend::Fake().encoders) e.calls.clear();
    for (auto& a : fake_frontend::Fake().auxChips) a.calls.clear();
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
