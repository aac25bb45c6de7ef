/*
 * Stands in for the factories of front-end modules, encoder chips and auxiliary video chips. Each
 * factory appends a record of its arguments to the process-wide State from Fake(), then builds a
 * fake that holds only that record's index. The fake logs calls into its record and reads its
 * scripted answers from State. Destructors clear `alive`, which the Live counters read. Reset
 * replaces the whole State, so it belongs before any fake is made.
 */
#include "driver/frontend/testing/fake_front_end.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/kernel.h"

namespace fake_frontend {

namespace {

// Fake() creates this on first use and Reset replaces it; nothing else frees it.
State* gState = nullptr;

class FakeModule : public IFrontEndModule {
 public:
  // The fake keeps an index rather than a pointer because the record vector may reallocate on a
  // later push_back. Rec() looks the record up afresh on every call.
  explicit FakeModule(size_t index) : index_(index) {}
  ~FakeModule() override { Rec()->alive = false; }

  uint8_t GetCaps() override {
    Log("GetCaps");
    // The `moduleCaps` entry for this type existed when the module was created.
    return Fake().moduleCaps[Rec()->descriptor.typeCode];
  }
  DrvStatus Initialize() override { return Log("Initialize"); }
  DrvStatus SetPowerState(uint32_t state, int32_t requester) override {
    return Log("SetPowerState " + std::to_string(state) + " " + std::to_string(requester));
  }
  DrvStatus Tune(const void* request, uint32_t size, uint32_t kind) override {
    TuneRecord tune;
    tune.size = size;
    tune.kind = kind;
    if (request != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(request);
      tune.bytes.assign(bytes, bytes + size);
    }
    Rec()->tunes.push_back(tune);
    Log("Tune " + std::to_string(size) + " " + std::to_string(kind));
    return Fake().tuneResult;
  }
  DrvStatus GetStatus(uint32_t which, uint32_t kind, int32_t* out) override {
    if (out) *out = 0;
    Log("GetStatus " + std::to_string(which) + " " + std::to_string(kind));
    auto result = Fake().statusResults.find(which);
    // A scripted failure returns early with `*out` left at 0.
    if (result != Fake().statusResults.end() && result->second != Status::Ok) return result->second;
    if (out == nullptr) return Status::Ok;
    // This is 1 only when the first word of the last tune is in `lockedFrequencies`; with no tune
    // yet it is 0. Other `which` values come from `statusValues`, or else stay 0.
    if (which == kSignalAnalogLockAfterTune) {
      const auto& tunes = Rec()->tunes;
      *out = !tunes.empty() && Fake().lockedFrequencies.count(tunes.back().FirstWord()) != 0 ? 1 : 0;
    } else if (auto value = Fake().statusValues.find(which); value != Fake().statusValues.end()) {
      *out = value->second;
    }
    return Status::Ok;
  }
  DrvStatus GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) override {
    Log("GetModeCaps " + std::to_string(kind));
    auto caps = Fake().modeCaps.find(kind);
    if (caps == Fake().modeCaps.end()) return Status::NotSupported;
    // A buffer that is too small still gets Ok, but is left untouched.
    if (out != nullptr && size >= sizeof(TunerModeCaps)) *out = caps->second;
    return Status::Ok;
  }
  DrvStatus GetDemodInfo(uint32_t id, void* out, uint32_t size) override {
    Log("GetDemodInfo " + std::to_string(id));
    auto result = Fake().demodInfoResults.find(id);
    if (result != Fake().demodInfoResults.end() && result->second != Status::Ok) return result->second;
    auto words = Fake().demodInfo.find(id);
    if (words != Fake().demodInfo.end() && out != nullptr) {
      // Only whole words are copied: a size of 10 with five scripted words copies two words, eight
      // bytes.
      const size_t n = std::min<size_t>(size / 4, words->second.size());
      std::memcpy(out, words->second.data(), n * 4);
    }
    return Status::Ok;
  }
  DrvStatus SetProperty(uint32_t id, const void* data, uint32_t size) override {
    PropertyRecord record;
    record.id = id;
    if (data != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      record.bytes.assign(bytes, bytes + size);
    }
    // The IRQL is stored so tests can check the level at which properties arrive.
    record.irql = KeGetCurrentIrql();
    Rec()->properties.push_back(record);
    Log("SetProperty " + std::to_string(id) + " " + std::to_string(size));
    if (auto sleep = Fake().propertySleepMs.find(id); sleep != Fake().propertySleepMs.end()) {
      LARGE_INTEGER wait;
      // A negative value is a relative wait in 100 ns units, so 5 ms becomes -50000. The sleep
      // comes before the result is returned.
      wait.QuadPart = -int64_t(sleep->second) * 10000;
      KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    auto result = Fake().propertyResults.find(id);
    // A result scripted for this id overrides the blanket `setPropertyResult`.
    return result != Fake().propertyResults.end() ? result->second : Fake().setPropertyResult;
  }
  size_t Index() const { return index_; }

 private:
  ModuleRecord* Rec() { return &Fake().modules[index_]; }
  DrvStatus Log(const std::string& call) {
    Rec()->calls.push_back(call);
    return Status::Ok;
  }
  size_t index_;
};

class FakeEncoder : public IEncoderChip {
 public:
  explicit FakeEncoder(size_t index) : index_(index) {}
  ~FakeEncoder() override { Rec()->alive = false; }

  DrvStatus GetVersion(uint32_t* major, uint32_t* version) override {
    if (major) *major = Rec()->descriptor.typeCode;
    if (version) *version = 0;
    return Log("GetVersion");
  }
  DrvStatus GetState(uint32_t* state) override {
    if (state) *state = kEncoderStopped1;
    return Log("GetState");
  }
  DrvStatus SetState(uint32_t state) override { return Log("SetState " + std::to_string(state)); }
  DrvStatus GetPowerState(uint32_t* state) override {
    if (state) *state = 0;
    return Log("GetPowerState");
  }
  DrvStatus SetPowerState(uint32_t state) override { return Log("SetPowerState " + std::to_string(state)); }
  DrvStatus Query(void*) override { return Status::NotSupported; }
  // Offers program and transport streams.
  DrvStatus GetParameterInfo(uint32_t, uint32_t id, uint32_t size, EncoderParameterInfo* out) override {
    DrvStatus s = Log("GetParameterInfo " + std::to_string(id));
    // A scripted id is answered by ScriptedInfo and noted in `parameterCalls`. Otherwise only the
    // stream-format id, with an exact size, is filled in.
    if (Fake().encoderParameters.count(id) != 0) return Parameter("info", id, 0, ScriptedInfo(id, size, out));
    if (s == Status::Ok && id == kEncoderParamStreamFormats && out != nullptr && size == sizeof *out) {
      out->kind = kParameterFlags;
      out->first.flags = 3;
    }
    return s;
  }
  DrvStatus GetParameter(uint32_t id, uint32_t size, uint32_t* out) override {
    if (out) *out = 0;
    DrvStatus s = Log("GetParameter " + std::to_string(id));
    // A forced result wins before the id is checked. An unscripted id answers Ok with `*out` 0 and
    // leaves no parameter record.
    if (auto r = Fake().encoderGetResults.find(id); r != Fake().encoderGetResults.end()) {
      return Parameter("get", id, 0, r->second);
    }
    if (Fake().encoderParameters.count(id) == 0) return s;
    if (out == nullptr || size != 4) return Parameter("get", id, 0, Status::BadArgument);
    *out = Current(id);
    return Parameter("get", id, 0, Status::Ok);
  }
  DrvStatus SetParameter(uint32_t id, uint32_t size, const uint32_t* in) override {
    DrvStatus s = Log("SetParameter " + std::to_string(id));
    const uint32_t value = in != nullptr ? *in : 0;
    if (auto r = Fake().encoderSetResults.find(id); r != Fake().encoderSetResults.end()) {
      return Parameter("set", id, value, r->second);
    }
    auto row = Fake().encoderParameters.find(id);
    if (row == Fake().encoderParameters.end()) return s;
    if (in == nullptr || size != 4) return Parameter("set", id, value, Status::BadArgument);
    const EncoderParameterInfo& info = row->second;
    // Bounds are checked only when `encoderChecksBounds` is set and the row is a range, and they
    // are inclusive. With minimum 1 and maximum 10, 10 is stored, while 11 answers BadArgument and
    // leaves the stored value unchanged.
    if (Fake().encoderChecksBounds && info.kind == kParameterRange &&
        (value < info.first.range.minimum || value > info.first.range.maximum)) {
      return Parameter("set", id, value, Status::BadArgument);
    }
    // Current() returns this value from now on instead of the row's `current`.
    Fake().encoderValues[id] = value;
    return Parameter("set", id, value, Status::Ok);
  }
  DrvStatus SetInputParameters(uint32_t, uint32_t) override { return Log("SetInputParameters"); }
  DrvStatus NotifyTunerLocked(uint32_t kind) override {
    return Log("NotifyTunerLocked " + std::to_string(kind));
  }
  DrvStatus SetVideoSystem(uint32_t standard) override {
    return Log("SetVideoSystem " + std::to_string(standard));
  }
  DrvStatus GetStatusWord(uint16_t* out) override {
    if (out) *out = 0;
    return Log("GetStatusWord");
  }
  DrvStatus ProcessBuffer(EncoderBufferRecord*) override { return Log("ProcessBuffer"); }

 private:
  EncoderRecord* Rec() { return &Fake().encoders[index_]; }
  DrvStatus Parameter(const char* op, uint32_t id, uint32_t value, DrvStatus result) {
    Rec()->parameterCalls.push_back({op, id, value, result});
    return result;
  }
  uint32_t Current(uint32_t id) {
    auto value = Fake().encoderValues.find(id);
    // Only ids already known to `encoderParameters` reach here, so the operator[] lookup adds no
    // row.
    return value != Fake().encoderValues.end() ? value->second : Fake().encoderParameters[id].current;
  }
  // A scripted row; a list in two calls (null array and count 0 for the
  // count, then the caller's array of that count).
  DrvStatus ScriptedInfo(uint32_t id, uint32_t size, EncoderParameterInfo* out) {
    if (auto r = Fake().encoderInfoResults.find(id); r != Fake().encoderInfoResults.end()) return r->second;
    // A null `out` or a size of 0 answers NullPointer; any size other than one record answers
    // BadArgument.
    if (out == nullptr || size == 0) return Status::NullPointer;
    if (size != sizeof *out) return Status::BadArgument;
    const EncoderParameterInfo& row = Fake().encoderParameters[id];
    if (row.kind != kParameterList) {
      *out = row;
      out->current = Current(id);
      return Status::Ok;
    }
    const std::vector<uint32_t>& values = Fake().encoderListValues[id];
    const auto count = uint32_t(values.size());
    uint32_t* array = out->first.list;
    if (array == nullptr) {
      // This is the counting call: a null array must come with a count of 0. The second call must
      // pass exactly the count. With three values, the first call returns a count of 3, and the
      // second call passes an array of 3 with a count of 3.
      if (out->stepOrCount != 0) return Status::BadArgument;
    } else {
      if (out->stepOrCount != count) return Status::BadArgument;
      // The values are copied before the row overwrites `*out`; the two lines after the overwrite
      // put back the caller's array pointer and the count.
      std::copy(values.begin(), values.end(), array);
    }
    *out = row;
    out->first.list = array;
    out->stepOrCount = count;
    if (auto second = Fake().encoderListSecondCount.find(id);
        array != nullptr && second != Fake().encoderListSecondCount.end()) {
      // A scripted second count replaces the real one, but only on the call that passed an array.
      out->stepOrCount = second->second;
    }
    out->current = Current(id);
    return Status::Ok;
  }
  DrvStatus Log(const std::string& call) {
    Rec()->calls.push_back(call);
    return Status::Ok;
  }
  size_t index_;
};

class FakeAuxChip : public IDecoderEventClient {
 public:
  // The status is taken from `auxStatus` at construction; later changes to `auxStatus` do not
  // reach this chip.
  explicit FakeAuxChip(size_t index) : index_(index) { status_ = Fake().auxStatus; }
  ~FakeAuxChip() override { Rec()->alive = false; }
  DrvStatus SetState(uint32_t value) override {
    state_ = value;
    return Log("SetState " + std::to_string(value));
  }
  DrvStatus Attach(const tmDecoderInterfaces* configuration) override {
    Log("Attach");
    // The call is logged first, then the base class handles it.
    return IDecoderEventClient::Attach(configuration);
  }
  DrvStatus Detach() override {
    Log("Detach");
    return IDecoderEventClient::Detach();
  }

 private:
  AuxChipRecord* Rec() { return &Fake().auxChips[index_]; }
  DrvStatus Log(const std::string& call) {
    Rec()->calls.push_back(call);
    return Status::Ok;
  }
  size_t index_;
};

}  // namespace

int State::LiveAuxChips() const {
  return int(std::count_if(auxChips.begin(), auxChips.end(), [](const AuxChipRecord& a) { return a.alive; }));
}

uint32_t TuneRecord::FirstWord() const {
  uint32_t word = 0;
  // Fewer than four bytes give 0; the word is read in native byte order.
  if (bytes.size() >= 4) std::memcpy(&word, bytes.data(), 4);
  return word;
}

int State::LiveModules() const {
  return int(std::count_if(modules.begin(), modules.end(), [](const ModuleRecord& m) { return m.alive; }));
}

int State::LiveEncoders() const {
  return int(std::count_if(encoders.begin(), encoders.end(), [](const EncoderRecord& e) { return e.alive; }));
}

State& Fake() {
  if (gState == nullptr) gState = new State();
  return *gState;
}

void Reset() {
  delete gState;
  gState = new State();
}

ModuleRecord* RecordOf(IFrontEndModule* module) {
  // This assumes the module came from CreateFrontEndModule; a null module gives null.
  auto* fake = static_cast<FakeModule*>(module);
  return fake != nullptr ? &Fake().modules[fake->Index()] : nullptr;
}

}  // namespace fake_frontend

using namespace fake_frontend;

IFrontEndModule* CreateFrontEndModule(const TunerDescriptor* descriptor, CI2cPort* i2c, IGpio* gpio,
                                      COsServices* os, CAudioDecoderAdapter* audio,
                                      CVideoDecoderAdapter* video, COsRegistry* registry,
                                      const tmRegAccessCInterface* decoderRegisters) {
  // Only type codes with a `moduleCaps` entry get a module. The descriptor is copied, and its
  // config bytes are copied by `configLength`.
  if (descriptor == nullptr || Fake().moduleCaps.count(descriptor->typeCode) == 0) return nullptr;
  ModuleRecord record;
  record.descriptor = *descriptor;
  if (descriptor->config != nullptr) {
    record.config.assign(descriptor->config, descriptor->config + descriptor->configLength);
  }
  record.port = i2c;
  record.gpio = gpio;
  record.os = os;
  record.audio = audio;
  record.video = video;
  record.registry = registry;
  record.decoderRegisters = decoderRegisters;
  Fake().modules.push_back(record);
  auto* module = new FakeModule(Fake().modules.size() - 1);
  // A null from new marks the record dead so the Live counts stay right.
  if (module == nullptr) Fake().modules.back().alive = false;
  return module;
}

IEncoderChip* CreateEncoderChip(void*, const EncoderDescriptor* descriptor, II2cBus* bus, IGpio* gpio, void*,
                                COsServices* os) {
  if (descriptor == nullptr) return nullptr;
  auto& types = Fake().encoderTypes;
  // Only type codes listed in `encoderTypes` get a chip.
  if (std::find(types.begin(), types.end(), descriptor->typeCode) == types.end()) return nullptr;
  EncoderRecord record;
  record.descriptor = *descriptor;
  record.bus = bus;
  record.gpio = gpio;
  record.os = os;
  Fake().encoders.push_back(record);
  auto* chip = new FakeEncoder(Fake().encoders.size() - 1);
  if (chip == nullptr) Fake().encoders.back().alive = false;
  return chip;
}

IDecoderEventClient* CreateAuxVideoChip(COsServices* os, IRegisterDevice* registers, IGpio* gpio,
                                        uint32_t configLength, const uint8_t* config) {
  // There is no type check here, so every call makes a chip; a null config records no bytes.
  AuxChipRecord record;
  record.device = registers;
  record.gpio = gpio;
  record.os = os;
  if (config != nullptr) record.config.assign(config, config + configLength);
  Fake().auxChips.push_back(record);
  auto* chip = new FakeAuxChip(Fake().auxChips.size() - 1);
  if (chip == nullptr) Fake().auxChips.back().alive = false;
  return chip;
}
