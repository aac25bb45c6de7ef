/*
 * Records every call into the decoder layer's C factory functions, and into the function tables
 * they produce, in one shared State, and answers each call with a result the test scripted. Each
 * factory records its call and descriptor, then allocates the table, and fills it only when the
 * type code matches and no failure is scripted. A filled table gets a private record; on device
 * tables, that record holds the chip access given to the factory. Entries report through Record,
 * which stores the entry name, arguments and IRQL, and returns the scripted result or 0. Getters
 * write their scripted value before recording. The device table's bus switch reads and writes the
 * silent-I2C bit through the shared chip access.
 */
#include <cstring>

#include "driver/adapters/testing/fake_decoder.h"
#include "driver/os/pool.h"
#include "platform/kernel/kernel.h"

namespace fake_decoder {

namespace {

// Created on first use by Fake and replaced by Reset. References to an earlier State become
// invalid after a Reset.
State* gState = nullptr;

// What a table's private word points at.
struct Private {
  // Left null for every table except device tables. It is borrowed, and never freed here.
  tmRegAccessCInterface* chipAccess;  // device tables only
};

// onCall runs before the result is looked up, so a hook that scripts results changes the answer to
// the very call it observes.
uint32_t Record(const char* entry, std::vector<int64_t> args = {}) {
  State& s = Fake();
  s.calls.push_back(Call{entry, std::move(args), uint8_t(KeGetCurrentIrql())});
  if (s.onCall) s.onCall(s.calls.back());
  auto it = s.results.find(entry);
  return it != s.results.end() ? it->second : 0;
}

// An entry with no scripted value reads as 0.
int64_t Value(const char* entry) {
  auto it = Fake().values.find(entry);
  return it != Fake().values.end() ? it->second : 0;
}

template <typename Table>
Table* Allocate(tmRegAccessCInterface* chipAccess = nullptr) {
  void* block = nullptr;
  if (tmosalMemGet(&block, sizeof(Table)) != 0) return nullptr;
  auto* p = static_cast<Private*>(PoolAlloc(sizeof(Private)));
  if (p == nullptr) {
    PoolFree(block);
    return nullptr;
  }
  p->chipAccess = chipAccess;
  auto* table = static_cast<Table*>(block);
  table->privateData = p;
  ++Fake().liveTables;
  return table;
}

template <typename Table>
uint32_t DeInit(Table* t, const char* entry) {
  uint32_t result = Record(entry);
  if (result != 0) return result;
  PoolFree(t->privateData);
  t->privateData = nullptr;
  --Fake().liveTables;
  return 0;
}

// ---------------------------------------------------------------------------
// The decoder's bus switch: its silent-I2C bit through the chip access.
struct SwitchPrivate {
  tmRegAccessCInterface* chipAccess;
};

// Read-modify-write of one byte. The register is sent low byte first: 0x523 becomes {0x23, 0x05}.
// For example, a value of 0x06 becomes 0x07 when switched on, and 0x07 becomes 0x06 when switched
// off. A failed read returns before anything is recorded. The call is recorded before the write,
// so it appears even if the write fails.
uint32_t SwitchSetState(tmSilentBusSwitch_Castor* s, uint8_t on) {
  if (s == nullptr || s->privateData == nullptr) return 40;
  tmRegAccessCInterface* access = static_cast<SwitchPrivate*>(s->privateData)->chipAccess;
  uint8_t reg[2] = {uint8_t(kSilentI2cRegister & 0xFF), uint8_t(kSilentI2cRegister >> 8)};
  uint8_t value = 0;
  if (uint32_t r = access->GetReg(access, reg, 2, &value, 1); r != 0) return r;
  value = on ? value | kSilentI2cEnable : value & ~kSilentI2cEnable;
  Record("Switch.SetState", {on});
  return access->SetReg(access, reg, 2, &value, 1);
}

uint32_t SwitchGetState(tmSilentBusSwitch_Castor* s, uint8_t* on) {
  if (s == nullptr || on == nullptr) return 40;
  *on = 0;
  return 0;
}

// Frees the private record, then the switch itself, and takes the switch out of liveSwitches.
uint32_t SwitchDelete(tmSilentBusSwitch_Castor* s) {
  if (s == nullptr || s->privateData == nullptr) return 40;
  PoolFree(s->privateData);
  PoolFree(s);
  --Fake().liveSwitches;
  return 0;
}

// ---------------------------------------------------------------------------
void FillDevice(tmDeviceCInterface* t) {
  t->DeInit = [](tmDeviceCInterface* s) { return DeInit(s, "Device.DeInit"); };
  t->Open = [](tmDeviceCInterface*, tmDecoderInterfaces*) { return Record("Device.Open"); };
  t->Close = [](tmDeviceCInterface*) { return Record("Device.Close"); };
  t->GetPowerState = [](tmDeviceCInterface*, uint32_t* state) {
    if (state) *state = uint32_t(Value("Device.GetPowerState"));
    return Record("Device.GetPowerState");
  };
  t->SetPowerState = [](tmDeviceCInterface*, uint32_t state) {
    return Record("Device.SetPowerState", {state});
  };
  // Records the requested bus, then always answers 19 with *out null, so every bus layer requested
  // from a fake device fails.
  t->CreateBusLayer = [](tmDeviceCInterface*, uint32_t bus, const uint8_t*, uint32_t,
                         tmRegAccessCInterface** out, tmDeviceCInterface*) {
    if (out) *out = nullptr;
    Record("Device.CreateBusLayer", {bus});
    return uint32_t(19);
  };
  t->DestroyBusLayer = [](tmDeviceCInterface*, tmRegAccessCInterface*) {
    return Record("Device.DestroyBusLayer");
  };
  // Hands out the chip access given to the factory, then records the call; a scripted nonzero
  // result still leaves *out filled.
  t->GetRegAccess = [](tmDeviceCInterface* s, tmRegAccessCInterface** out) {
    if (s == nullptr || out == nullptr) return uint32_t(40);
    *out = static_cast<Private*>(s->privateData)->chipAccess;
    return Record("Device.GetRegAccess");
  };
  t->CreateGpioLayer = [](tmDeviceCInterface*, tmGpioCInterface** out) {
    if (out) *out = nullptr;
    return uint32_t(19);
  };
  t->DestroyGpioLayer = [](tmDeviceCInterface*, tmGpioCInterface*) { return uint32_t(19); };
  // A scripted nonzero result stops the call before allocation. The switch shares the device's
  // chip access pointer instead of owning a copy.
  t->CreateBusSwitch = [](tmDeviceCInterface* s, tmSilentBusSwitch_Castor** out) {
    if (s == nullptr || out == nullptr) return uint32_t(9);
    if (uint32_t r = Record("Device.CreateBusSwitch"); r != 0) return r;
    void* block = nullptr;
    if (uint32_t r = tmosalMemGet(&block, sizeof(tmSilentBusSwitch_Castor)); r != 0) return r;
    auto* p = static_cast<SwitchPrivate*>(PoolAlloc(sizeof(SwitchPrivate)));
    if (p == nullptr) {
      PoolFree(block);
      return uint32_t(12);
    }
    p->chipAccess = static_cast<Private*>(s->privateData)->chipAccess;
    auto* sw = static_cast<tmSilentBusSwitch_Castor*>(block);
    sw->Delete = SwitchDelete;
    sw->SetState = SwitchSetState;
    sw->GetState = SwitchGetState;
    sw->privateData = p;
    ++Fake().liveSwitches;
    *out = sw;
    return uint32_t(0);
  };
  t->DestroyBusSwitch = [](tmDeviceCInterface*, tmSilentBusSwitch_Castor* sw) {
    if (sw == nullptr) return uint32_t(9);
    return sw->Delete(sw);
  };
  t->CreateGate = [](tmDeviceCInterface*, uint32_t, const void*, uint32_t, tmIGate** out) {
    if (out) *out = nullptr;
    return uint32_t(19);
  };
  t->DestroyGate = [](tmDeviceCInterface*, tmIGate*) { return uint32_t(9); };
}

void FillEvent(tmDecoderEventCInterface* t) {
  t->DeInit = [](tmDecoderEventCInterface* s) { return DeInit(s, "Event.DeInit"); };
  t->Open = [](tmDecoderEventCInterface*, tmDecoderInterfaces*) { return Record("Event.Open"); };
  t->Close = [](tmDecoderEventCInterface*) { return Record("Event.Close"); };
  t->GetPowerState = [](tmDecoderEventCInterface*, int32_t* state) {
    if (state) *state = int32_t(Value("Event.GetPowerState"));
    return Record("Event.GetPowerState");
  };
  t->SetPowerState = [](tmDecoderEventCInterface*, int32_t state) {
    return Record("Event.SetPowerState", {state});
  };
  // A subscriber is stored only when the scripted result is 0, out is non-null and a callback is
  // given. Handles count up from nextHandle (0x10, 0x11, ...) and are never reused within one
  // State.
  t->Subscribe = [](tmDecoderEventCInterface*, tmDecoderEventSubscription** out, uint32_t id,
                    tmDecoderEventCallback callback, void* user) {
    if (out) *out = nullptr;
    const uint32_t result = Record("Event.Subscribe", {id});
    if (result != 0 || out == nullptr || callback == nullptr) return result;
    State& s = Fake();
    const uintptr_t handle = s.nextHandle++;
    s.subscribers.push_back({id, callback, user, handle});
    *out = reinterpret_cast<tmDecoderEventSubscription*>(handle);
    return result;
  };
  // Removes only the first subscriber with this handle. An unknown handle is ignored, and the call
  // still answers the scripted result.
  t->Unsubscribe = [](tmDecoderEventCInterface*, tmDecoderEventSubscription* subscription) {
    const uint32_t result = Record("Event.Unsubscribe");
    if (result != 0) return result;
    auto& list = Fake().subscribers;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->handle == reinterpret_cast<uintptr_t>(subscription)) {
        list.erase(it);
        break;
      }
    }
    return result;
  };
  // Id 0 runs the onHandleEvent hook, the path the IRQ worker's thread takes. Any other id calls
  // that id's subscribers through Raise. In both cases the call is recorded first.
  t->HandleEvent = [](tmDecoderEventCInterface*, int32_t id) {
    uint32_t result = Record("Event.HandleEvent", {id});
    if (id == 0 && Fake().onHandleEvent) Fake().onHandleEvent();
    if (id != 0) Raise(uint32_t(id));
    return result;
  };
}

// The entry name comes from joining literals: with kPrefix "Video.", GetBrightness becomes
// "Video.GetBrightness". kPrefix is defined inside each fill function and undefined at its end.
#define FAKE_GET(Table, Name, Type)                          \
  t->Name = [](Table*, Type* out) {                          \
    if (out) *out = static_cast<Type>(Value(kPrefix #Name)); \
    return Record(kPrefix #Name);                            \
  }
#define FAKE_SET(Table, Name, Type) \
  t->Name = [](Table*, Type value) { return Record(kPrefix #Name, {int64_t(value)}); }

void FillVideo(tmDecoderVideoCInterface* t) {
#define kPrefix "Video."
  using V = tmDecoderVideoCInterface;
  t->DeInit = [](V* s) { return DeInit(s, "Video.DeInit"); };
  t->Open = [](V*, tmDecoderInterfaces*) { return Record("Video.Open"); };
  t->Close = [](V*) { return Record("Video.Close"); };
  FAKE_GET(V, GetPowerState, int32_t);
  FAKE_SET(V, SetPowerState, int32_t);
  FAKE_SET(V, SetAutoStandard, uint32_t);
  FAKE_GET(V, GetStandard, int32_t);
  FAKE_SET(V, SetStandard, uint32_t);
  FAKE_GET(V, GetBrightness, int32_t);
  FAKE_SET(V, SetBrightness, uint32_t);
  FAKE_GET(V, GetSaturation, int32_t);
  FAKE_SET(V, SetSaturation, uint32_t);
  FAKE_GET(V, GetContrast, int32_t);
  FAKE_SET(V, SetContrast, uint32_t);
  FAKE_GET(V, GetHue, int32_t);
  FAKE_SET(V, SetHue, uint32_t);
  FAKE_GET(V, GetSharpness, int32_t);
  FAKE_SET(V, SetSharpness, uint32_t);
  t->GetSettingRange = [](V*, uint32_t setting, tmDecoderHalCstRange* range) {
    uint32_t r = Record("Video.GetSettingRange", {setting});
    if (r == 0 && range) *range = Fake().range;
    return r;
  };
  FAKE_GET(V, GetInput, int32_t);
  FAKE_SET(V, SetInput, uint32_t);
  t->EnableOutput = [](V*, uint8_t port, int32_t enable) {
    return Record("Video.EnableOutput", {port, enable});
  };
  // A null format records -1 in place of each of its three fields.
  t->SetOutputFormat = [](V*, uint8_t port, uint32_t kind, tmDecoderHalCstVideoOutputFormat* f) {
    return Record("Video.SetOutputFormat",
                  {port, kind, f ? f->x0 : -1, f ? f->outputLines : -1, f ? f->secondOutputPixels : -1});
  };
  FAKE_GET(V, GetStatus, int32_t);
  t->Blank = [](V*, int32_t blank, uint32_t kind) { return Record("Video.Blank", {blank, kind}); };
  FAKE_GET(V, GetLineInfo, uint32_t);
  // Records the value passed in before overwriting it with the scripted value.
  t->GetFieldInfo = [](V*, int32_t* io) {
    uint32_t r = Record("Video.GetFieldInfo", {io ? *io : -1});
    if (io) *io = int32_t(Value("Video.GetFieldInfo"));
    return r;
  };
  // Only reads write the scripted value back. A null value pointer is recorded as -1.
  t->AccessVbiField = [](V*, uint8_t write, uint32_t index, uint32_t* value) {
    uint32_t r = Record("Video.AccessVbiField", {write, index, value ? int64_t(*value) : -1});
    if (!write && value) *value = uint32_t(Value("Video.AccessVbiField"));
    return r;
  };
  t->SetScalerOffsets = [](V*, uint32_t a, uint32_t b) { return Record("Video.SetScalerOffsets", {a, b}); };
  // Unlike AccessVbiField, a read records -1 as its value, since only writes carry one in.
  t->AccessSetting = [](V*, uint8_t write, uint32_t id, uint32_t* value) {
    uint32_t r = Record("Video.AccessSetting", {write, id, value != nullptr && write ? int64_t(*value) : -1});
    if (!write && value) *value = uint32_t(Value("Video.AccessSetting"));
    return r;
  };
  FAKE_SET(V, SetAutoBlank, uint32_t);
#undef kPrefix
}

void FillAudio(tmDecoderAudioCInterface* t) {
#define kPrefix "Audio."
  using A = tmDecoderAudioCInterface;
  t->DeInit = [](A* s) { return DeInit(s, "Audio.DeInit"); };
  t->Open = [](A*, tmDecoderInterfaces*) { return Record("Audio.Open"); };
  t->Close = [](A*) { return Record("Audio.Close"); };
  FAKE_GET(A, GetPowerState, int32_t);
  FAKE_SET(A, SetPowerState, int32_t);
  FAKE_SET(A, SetMode, uint32_t);
  FAKE_GET(A, GetStandard, uint32_t);
  FAKE_SET(A, SetStandard, uint32_t);
  t->GetVolume = [](A*, uint32_t mask, int32_t* out) {
    if (out) *out = int32_t(Value("Audio.GetVolume"));
    return Record("Audio.GetVolume", {mask});
  };
  t->SetVolume = [](A*, int32_t mask, int32_t v) { return Record("Audio.SetVolume", {mask, v}); };
  FAKE_GET(A, GetMute, int32_t);
  // What a later GetMute reads, as on the chip.
  t->SetMute = [](A*, int32_t on, uint32_t kind) {
    const uint32_t result = Record("Audio.SetMute", {on, kind});
    if (result == 0) Fake().values["Audio.GetMute"] = on;
    return result;
  };
  FAKE_GET(A, GetBass, int32_t);
  FAKE_SET(A, SetBass, int32_t);
  FAKE_GET(A, GetTreble, int32_t);
  FAKE_SET(A, SetTreble, int32_t);
  FAKE_GET(A, GetFormat, uint32_t);
  FAKE_SET(A, SetFormat, uint32_t);
  t->GetVirtualMode = [](A*, uint32_t* type, uint32_t* kind) {
    if (type) *type = uint32_t(Value("Audio.GetVirtualMode"));
    if (kind) *kind = 0;
    return Record("Audio.GetVirtualMode");
  };
  t->SetVirtualMode = [](A*, uint32_t type, uint32_t kind) {
    return Record("Audio.SetVirtualMode", {type, kind});
  };
  FAKE_GET(A, GetBalance, uint32_t);
  FAKE_SET(A, SetBalance, uint32_t);
  t->GetCapabilities = [](A*, uint32_t setting, tmDecoderHalCstRange* range) {
    uint32_t r = Record("Audio.GetCapabilities", {setting, range ? range->kind : -1});
    if (r == 0 && range) *range = Fake().range;
    return r;
  };
  FAKE_GET(A, GetSource, uint32_t);
  FAKE_SET(A, SetSource, uint32_t);
  t->SetOutput = [](A*, uint32_t output, uint32_t on) { return Record("Audio.SetOutput", {output, on}); };
  // Values are keyed by kind, e.g. kind 3 reads "Audio.GetStatus3". All calls are still recorded
  // under the one name "Audio.GetStatus".
  t->GetStatus = [](A*, uint32_t kind, int32_t* out) {
    if (out) *out = int32_t(Value(("Audio.GetStatus" + std::to_string(kind)).c_str()));
    return Record("Audio.GetStatus", {kind});
  };
  FAKE_SET(A, SetClock, uint32_t);
  FAKE_SET(A, SetSampleRate, uint32_t);
  FAKE_SET(A, SelectSampleRate, uint32_t);
  t->Retrigger = [](A*) { return Record("Audio.Retrigger"); };
  FAKE_SET(A, SetPath, uint32_t);
  FAKE_GET(A, GetPath, uint32_t);
  FAKE_SET(A, SetAgc, uint32_t);
  // Always reports a count of 5 whatever is scripted.
  t->GetAgc = [](A*, uint32_t* v, uint32_t* reserved, uint32_t* count) {
    if (v) *v = uint32_t(Value("Audio.GetAgc"));
    if (reserved) *reserved = 0;
    if (count) *count = 5;
    return Record("Audio.GetAgc");
  };
#undef kPrefix
}

void FillRc(tmDecoderRcCInterface* t) {
  using R = tmDecoderRcCInterface;
  t->DeInit = [](R* s) { return DeInit(s, "RC.DeInit"); };
  t->GetCapabilities = [](R*, const tmDecoderHalCstRC_Capabilities** rx,
                          const tmDecoderHalCstRC_Capabilities** tx) {
    if (rx) *rx = nullptr;
    if (tx) *tx = nullptr;
    return Record("RC.GetCapabilities");
  };
  t->Open = [](R*, tmDecoderInterfaces*) { return Record("RC.Open"); };
  t->Close = [](R*) { return Record("RC.Close"); };
  t->Setup = [](R*, const tmDecoderHalCstRC_SetupData* setup) {
    return Record("RC.Setup", {setup ? setup->protocol : -1});
  };
  t->Stop = [](R*) { return Record("RC.Stop"); };
  t->Transmit = [](R*, const tmDecoderHalCstRC_KeyData*) { return Record("RC.Transmit"); };
  t->GetPowerState = [](R*, int32_t* state) {
    if (state) *state = 0;
    return Record("RC.GetPowerState");
  };
  t->SetPowerState = [](R*, int32_t state) { return Record("RC.SetPowerState", {state}); };
}

#undef FAKE_GET
#undef FAKE_SET

// A factory: checks as the real ones do, allocates, fills, answers its
// scripted result (leaving the table in *out when that is a failure).
template <typename Table, typename Fill>
uint32_t Factory(const char* name, const ComponentDescriptor* component, Table** out, Fill fill,
                 tmRegAccessCInterface* chipAccess = nullptr) {
  // Null arguments return 40 before anything is recorded, so such calls appear neither in calls
  // nor in factoryDescriptors.
  if (component == nullptr || out == nullptr) return 40;
  State& s = Fake();
  s.calls.push_back(Call{std::string("Factory.") + name, {component->typeCode}, uint8_t(KeGetCurrentIrql())});
  s.factoryDescriptors.push_back(*component);
  // The table first, as the real factories do; a failure after that leaves
  // the bare table (no private record) in *out for the caller to free.
  void* block = nullptr;
  // A failed table allocation returns 12 with *out untouched.
  if (tmosalMemGet(&block, sizeof(Table)) != 0) return 12;
  auto* table = static_cast<Table*>(block);
  *out = table;
  // A type code that does not match, or a scripted failure, returns with the table left in *out,
  // without a private record, without being counted and without its entries filled.
  if (component->typeCode != kDecoderImplementationId) return 19;
  auto it = s.factoryResults.find(name);
  if (it != s.factoryResults.end() && it->second != 0) return it->second;
  auto* p = static_cast<Private*>(PoolAlloc(sizeof(Private)));
  // If the private record cannot be allocated, the call answers 12 and leaves the table in *out,
  // as in the failure cases above.
  if (p == nullptr) return 12;
  p->chipAccess = chipAccess;
  table->privateData = p;
  ++s.liveTables;
  fill(table);
  return 0;
}

}  // namespace

size_t State::Count(const std::string& entry) const {
  size_t n = 0;
  for (const Call& c : calls) n += c.entry == entry;
  return n;
}

std::vector<Call> State::CallsOf(const std::string& entry) const {
  std::vector<Call> out;
  for (const Call& c : calls)
    if (c.entry == entry) out.push_back(c);
  return out;
}

State& Fake() {
  // Created lazily so that tests which never call Reset still record into a State.
  if (gState == nullptr) gState = new State();
  return *gState;
}

void Reset() {
  delete gState;
  gState = new State();
}

void Raise(uint32_t id) {
  // A callback may unsubscribe: call a copy.
  const std::vector<Subscriber> list = Fake().subscribers;
  for (const Subscriber& s : list) {
    // Each callback receives the id, its user pointer, the value 1 and its own subscription
    // handle.
    if (s.id == id) s.callback(id, s.user, 1, reinterpret_cast<tmDecoderEventSubscription*>(s.handle));
  }
}

tmDecoderVideoCInterface* MakeVideoTable() {
  auto* t = Allocate<tmDecoderVideoCInterface>();
  if (t) FillVideo(t);
  return t;
}

tmDecoderAudioCInterface* MakeAudioTable() {
  auto* t = Allocate<tmDecoderAudioCInterface>();
  if (t) FillAudio(t);
  return t;
}

tmDecoderEventCInterface* MakeEventTable() {
  auto* t = Allocate<tmDecoderEventCInterface>();
  if (t) FillEvent(t);
  return t;
}

namespace {

// DeInit is called through its own type: a call through a pointer to another
// function type is undefined behaviour.
template <typename Table>
void DeInitAndFree(Table* table) {
  // The table is freed whatever DeInit answers.
  if (table == nullptr) return;
  if (table->DeInit) table->DeInit(table);
  PoolFree(table);
}

}  // namespace

void FreeTable(tmDecoderVideoCInterface* table) {
  DeInitAndFree(table);
}
void FreeTable(tmDecoderAudioCInterface* table) {
  DeInitAndFree(table);
}
void FreeTable(tmDecoderEventCInterface* table) {
  DeInitAndFree(table);
}

}  // namespace fake_decoder

using fake_decoder::Factory;

extern "C" {

uint32_t tmDecoderFct_Device(const ComponentDescriptor* component, tmRegAccessCInterface* chipAccess,
                             tmDeviceCInterface** out) {
  // A null chip access returns 40 before the factory runs, so nothing is recorded.
  if (chipAccess == nullptr) return 40;
  return Factory("Device", component, out, fake_decoder::FillDevice, chipAccess);
}

uint32_t tmDecoderFct_Event(const ComponentDescriptor* component, tmDecoderEventCInterface** out) {
  return Factory("Event", component, out, fake_decoder::FillEvent);
}

uint32_t tmDecoderFct_Video(const ComponentDescriptor* component, tmDecoderVideoCInterface** out) {
  return Factory("Video", component, out, fake_decoder::FillVideo);
}

uint32_t tmDecoderFct_Audio(const ComponentDescriptor* component, tmDecoderAudioCInterface** out,
                            uint32_t fmPath) {
  // Uses the same condition under which Factory records a call, so the entries in audioFmPaths
  // pair one to one with the recorded Factory.Audio calls.
  if (component != nullptr && out != nullptr) fake_decoder::Fake().audioFmPaths.push_back(fmPath);
  return Factory("Audio", component, out, fake_decoder::FillAudio);
}

uint32_t tmDecoderFct_RC(const ComponentDescriptor* component, tmDecoderRcCInterface** out) {
  return Factory("RC", component, out, fake_decoder::FillRc);
}

}  // extern "C"
