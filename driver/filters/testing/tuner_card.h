// A card for the crossbar, tuner, TV-audio and BDA tuner filter tests and
// fuzz targets: the kernel-streaming card harness with front ends that carry
// what board bring-up would give them (decoder adapters and TV-audio monitor
// over the recording decoder tables, a crossbar model, a recording front-end
// module, the decoder's register access, a power record), a client, and
// request helpers that build the KS structures.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/adapters/decoder_adapters.h"
#include "driver/adapters/testing/fake_decoder.h"
#include "driver/device/crossbar_model.h"
#include "driver/device/driver_state.h"
#include "driver/device/front_end_power.h"
#include "driver/device/tv_audio_monitor.h"
#include "driver/filters/testing/ks_card_harness.h"
#include "driver/frontend/testing/fake_front_end.h"
#include "platform/ks/client.h"

namespace tuner_bed {

inline constexpr uint32_t kModuleType = 41;
inline constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);

// The A/V decoder's register access: one byte per 16-bit address (given in
// memory order), every transfer recorded.
struct FakeRegisters {
  tmRegAccessCInterface table{};
  std::map<uint16_t, uint8_t> bytes;
  std::vector<std::string> log;  // "R 0040" / "W 0040=34"
  uint32_t readResult = 0;

  FakeRegisters(const FakeRegisters&) = delete;
  FakeRegisters& operator=(const FakeRegisters&) = delete;
  FakeRegisters() {
    table.privateData = this;
    table.SetReg = [](tmRegAccessCInterface* self, const uint8_t* sub, uint32_t subLength,
                      const uint8_t* data, uint32_t dataLength) -> uint32_t {
      auto* r = Of(self);
      if (subLength != 2 || dataLength != 1) return 9;
      uint16_t address = uint16_t(sub[0] | sub[1] << 8);
      r->bytes[address] = data[0];
      char text[16];
      std::snprintf(text, sizeof text, "W %04X=%02X", address, data[0]);
      r->log.push_back(text);
      return 0;
    };
    table.GetReg = [](tmRegAccessCInterface* self, const uint8_t* sub, uint32_t subLength, uint8_t* data,
                      uint32_t dataLength) -> uint32_t {
      auto* r = Of(self);
      if (subLength != 2 || dataLength != 1) return 9;
      uint16_t address = uint16_t(sub[0] | sub[1] << 8);
      char text[16];
      std::snprintf(text, sizeof text, "R %04X", address);
      r->log.push_back(text);
      if (r->readResult != 0) return r->readResult;
      data[0] = r->bytes[address];
      return 0;
    };
  }
  static FakeRegisters* Of(tmRegAccessCInterface* table) {
    return static_cast<FakeRegisters*>(table->privateData);
  }
};

// A request structure's bytes after its KSIDENTIFIER.
template <class T>
std::span<const uint8_t> Extra(const T& s) {
  return {reinterpret_cast<const uint8_t*>(&s) + sizeof(KSIDENTIFIER), sizeof(T) - sizeof(KSIDENTIFIER)};
}
template <class T>
std::span<const uint8_t> Bytes(const T& s) {
  return {reinterpret_cast<const uint8_t*>(&s), sizeof(T)};
}
template <class T>
T As(const KsRequestResult& r) {
  T value{};
  std::memcpy(&value, r.bytes.data(), std::min(r.bytes.size(), sizeof value));
  return value;
}

struct FrontEndSetup {
  uint8_t caps = 0x20;
  bool crossbar = true;
  std::vector<CrossbarEntry> crossbarTable;  // empty: the default model
  uint8_t crossbarDefault = 0;
  bool module = true;
  bool tvAudioMonitor = true;
  bool registers = true;
};

class TunerCard {
 public:
  TunerCard() = default;
  ~TunerCard() { Stop(); }
  TunerCard(const TunerCard&) = delete;
  TunerCard& operator=(const TunerCard&) = delete;

  // Fresh stand-ins, with module type 41 answering caps 0x3F.
  static void ResetStandIns() {
    fake_decoder::Reset();
    fake_frontend::Reset();
    fake_frontend::Fake().moduleCaps[kModuleType] = 0x3F;
  }

  // Builds the card with one setup per front end; `makers` makes the
  // factories at device start. `mce` is the card's Media Center mode,
  // `mceVariant` the driver-wide variant flag (cleared again by Stop). False
  // when the start failed.
  bool Start(std::vector<FrontEndSetup> setups, std::function<NTSTATUS(CCaptureDevice*, PKSDEVICE)> makers,
             uint32_t mce = 0, uint32_t mceVariant = 0) {
    harness = std::make_unique<KsCardHarness>(uint32_t(setups.size()));
    CCaptureDevice* card = harness->Card();
    card->mce = mce;
    g_mceVariant = mceVariant;
    card->registry = card->services->CreateRegistry(harness->Bed().Pdo());
    harness->AddPowerRecords();
    for (size_t i = 0; i < setups.size(); ++i) {
      FrontEndSetup& s = setups[i];
      FrontEndRecord& fe = card->frontEnds[uint32_t(i)];
      fe.caps = s.caps;
      fe.cableMode = 1;
      fe.decoder.Video = fake_decoder::MakeVideoTable();
      fe.decoder.Audio = fake_decoder::MakeAudioTable();
      fe.videoAdapter = new CVideoDecoderAdapter(fe.decoder.Video);
      fe.audioAdapter = new CAudioDecoderAdapter(fe.decoder.Audio);
      if (s.tvAudioMonitor) fe.tvAudioMonitor = new CTvAudioMonitor(fe.decoder.Audio, card->services);
      if (s.crossbar) {
        if (s.crossbarTable.empty()) {
          fe.crossbar = new CCrossbarModel(nullptr);
        } else {
          tables_.push_back(std::make_unique<Table>(s.crossbarTable, s.crossbarDefault));
          fe.crossbar = new CCrossbarModel(&tables_.back()->block);
        }
      }
      if (s.module) {
        TunerDescriptor d{kModuleType, 0xC0, 0, 0, 0, nullptr};
        fe.module = CreateFrontEndModule(&d, nullptr, nullptr, card->services, fe.audioAdapter,
                                         fe.videoAdapter, card->registry, nullptr);
      }
      if (s.registers) {
        registers.push_back(std::make_unique<FakeRegisters>());
        fe.decoderRegisters = &registers.back()->table;
      }
    }
    if (!NT_SUCCESS(harness->Start(std::move(makers)))) return false;
    client = std::make_unique<KsClient>("graph");
    return true;
  }

  // Closes the client's filters, then releases what Start gave the front
  // ends, then the card.
  void Stop() {
    handles.clear();
    client.reset();
    g_mceVariant = 0;
    if (harness == nullptr) return;
    for (FrontEndRecord& fe : harness->Card()->frontEnds) {
      delete fe.module;
      delete fe.crossbar;
      delete fe.tvAudioMonitor;
      delete fe.audioAdapter;
      delete fe.videoAdapter;
      fake_decoder::FreeTable(fe.decoder.Audio);
      fake_decoder::FreeTable(fe.decoder.Video);
      fe.module = nullptr;
      fe.crossbar = nullptr;
      fe.tvAudioMonitor = nullptr;
      fe.audioAdapter = nullptr;
      fe.videoAdapter = nullptr;
      fe.decoder.Audio = nullptr;
      fe.decoder.Video = nullptr;
    }
    delete harness->Card()->registry;
    harness->Card()->registry = nullptr;
    harness.reset();
    registers.clear();
    tables_.clear();
  }

  CCaptureDevice* Card() { return harness->Card(); }
  FrontEndRecord& FrontEnd(uint32_t i) { return harness->Card()->frontEnds[i]; }
  fake_frontend::ModuleRecord& Module(uint32_t i) { return *fake_frontend::RecordOf(FrontEnd(i).module); }

  // Opens the n-th filter of `category` (in link order), kept until Stop.
  KsFilterHandle* Open(const GUID& category, size_t n = 0, NTSTATUS* status = nullptr) {
    std::vector<std::string> links = client->Interfaces(category);
    if (n >= links.size()) return nullptr;
    std::unique_ptr<KsFilterHandle> handle = client->OpenFilter(links[n], status);
    if (handle == nullptr) return nullptr;
    handles.push_back(std::move(handle));
    return handles.back().get();
  }
  void Close(KsFilterHandle* filter) {
    for (auto it = handles.begin(); it != handles.end(); ++it) {
      if (it->get() == filter) {
        handles.erase(it);
        return;
      }
    }
  }

  // Sends `s` (a KS property structure) as a get or set, `s` also being the
  // data.
  template <class T>
  KsRequestResult Get(KsFilterHandle* f, const GUID& set, ULONG id, const T& s) {
    return f->Property(set, id, KSPROPERTY_TYPE_GET, Extra(s), sizeof(T), Bytes(s));
  }
  template <class T>
  KsRequestResult Set(KsFilterHandle* f, const GUID& set, ULONG id, const T& s) {
    return f->Property(set, id, KSPROPERTY_TYPE_SET, Extra(s), sizeof(T), Bytes(s));
  }

  std::unique_ptr<KsCardHarness> harness;
  std::unique_ptr<KsClient> client;
  std::vector<std::unique_ptr<KsFilterHandle>> handles;
  std::vector<std::unique_ptr<FakeRegisters>> registers;

 private:
  struct Table {
    Table(std::vector<CrossbarEntry> e, uint8_t defaultEntry) : entries(std::move(e)) {
      block.bytes[0] = 4;
      block.bytes[1] = uint8_t(entries.size());
      block.bytes[2] = defaultEntry;
      block.routeTable = reinterpret_cast<const uint8_t*>(entries.data());
    }
    std::vector<CrossbarEntry> entries;
    BoardSubBlock block{};
  };
  std::vector<std::unique_ptr<Table>> tables_;
};

}  // namespace tuner_bed
