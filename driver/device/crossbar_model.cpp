/*
 * Builds the kernel-streaming crossbar filter for a board from its crossbar route-table sub-block,
 * or from a three-input default when there is none. The build runs two passes over the entries.
 * The first counts the input pins of each entry and assigns composite and S-video entries to
 * shared-audio banks. The second appends one pin descriptor and one topology connection per input
 * pin, and Finish then adds the output pins and fills the filter descriptor. The queries rebuild
 * pin positions by summing per-entry pin counts, so they rely on the appended pins matching those
 * counts. status_ becomes Ok only in Finish; after any failed allocation or unusable table, the
 * queries report NotInitialised and Descriptor returns null.
 */
#include "driver/device/crossbar_model.h"

#include <cstring>

#include "driver/device/ks_ids.h"
#include "platform/ks/ksmedia_tv.h"

namespace {

// No entry holds the pin, or the entry type has none.
constexpr DrvStatus kNoSuchPin = 8;
// Route-table entries are copied raw, so the sub-block's layout must match CrossbarEntry byte for
// byte.
constexpr uint32_t kEntryBytes = sizeof(CrossbarEntry);
constexpr uint32_t kDefaultModelEntries = 3;
constexpr uint32_t kDefaultModelDefaultEntry = 1;

// Crossbar input and output pins: no data, one medium, no standard transport.
constexpr ULONG kXbarPinFlags = KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT;

// Indexes kPinTemplates, so its order must match that table's rows.
enum PinTemplate : uint8_t {
  kTunerVideo,
  kTunerAudio,
  kComposite,
  kCompositeAudio,
  kSVideo,
  kSVideoAudio,
  kComponent,
  kLineAudioA,
  kAudioB,
  kRgb,
  kVideoOut,
  kAudioOut,
  kNoPinTemplate = 0xFF,
};

// `necessary` becomes InstancesNecessary; `connector` is the physical connector type GetPinInfo
// reports.
struct PinTemplateRow {
  const GUID* category;
  const GUID* name;
  KSPIN_MEDIUM medium;  // null set where the pin ties to nothing of ours
  ULONG necessary;
  ULONG connector;
};

constexpr KSPIN_MEDIUM Medium(const GUID& set) {
  return KSPIN_MEDIUM{set, 0, 0};
}

// Rows are in PinTemplate order. Only the tuner and output pins carry a medium and are necessary.
const PinTemplateRow kPinTemplates[] = {
    {&kXbarCategoryTuner, &kXbarPinTunerVideo, Medium(kMediumTunerVideo), 1, PhysConn_Video_Tuner},
    {&kXbarCategoryTuner, &kXbarPinTunerAudio, Medium(kMediumTvAudioOut), 1, PhysConn_Audio_Tuner},
    {&kXbarCategoryComposite, &kXbarPinComposite, Medium(GUID_NULL), 0, PhysConn_Video_Composite},
    {&kXbarCategoryComposite, &kXbarPinCompositeAudio, Medium(GUID_NULL), 0, PhysConn_Audio_Line},
    {&kXbarCategorySVideo, &kXbarPinSVideo, Medium(GUID_NULL), 0, PhysConn_Video_SVideo},
    {&kXbarCategorySVideo, &kXbarPinSVideoAudio, Medium(GUID_NULL), 0, PhysConn_Audio_Line},
    {&kXbarCategoryComponent, &kXbarPinComponent, Medium(GUID_NULL), 0, PhysConn_Video_YRYBY},
    {&kXbarCategoryLineAudioA, &kXbarPinLineAudioA, Medium(GUID_NULL), 0, PhysConn_Audio_Line},
    {&kXbarCategoryAudioB, &kXbarPinAudioB, Medium(GUID_NULL), 0, PhysConn_Audio_SPDIFDigital},
    {&kXbarCategoryRgb, &kXbarPinRgb, Medium(GUID_NULL), 0, PhysConn_Video_RGB},
    {&kXbarCategoryOutput, &kXbarPinVideoOut, Medium(kMediumCrossbarVideo), 1, PhysConn_Video_VideoDecoder},
    {&kXbarCategoryOutput, &kXbarPinAudioOut, Medium(kMediumCrossbarAudio), 1, PhysConn_Audio_AudioDecoder},
};

// The pins of each entry type, video first.
struct TypeRow {
  uint8_t video;
  uint8_t audio;
};
// Indexed by entry type. kNoPinTemplate means the entry has no pin of that kind; for example,
// entry type 3 has tuner video only.
const TypeRow kTypes[kXbarEntryTypes] = {
    {kTunerVideo, kTunerAudio},
    {kTunerVideo, kLineAudioA},
    {kTunerVideo, kAudioB},
    {kTunerVideo, kNoPinTemplate},
    {kComposite, kCompositeAudio},
    {kComposite, kAudioB},
    {kComposite, kNoPinTemplate},
    {kSVideo, kSVideoAudio},
    {kSVideo, kAudioB},
    {kSVideo, kNoPinTemplate},
    {kComponent, kLineAudioA},
    {kComponent, kAudioB},
    {kComponent, kNoPinTemplate},
    {kNoPinTemplate, kLineAudioA},
    {kNoPinTemplate, kAudioB},
    {kRgb, kLineAudioA},
    {kRgb, kAudioB},
    {kRgb, kNoPinTemplate},
};

constexpr TypeRow kNoPins = {kNoPinTemplate, kNoPinTemplate};

// Any type past the table gets no pins, so an unknown entry contributes nothing to the pin count.
const TypeRow& TypeOf(uint8_t type) {
  return type < kXbarEntryTypes ? kTypes[type] : kNoPins;
}

// Only these two types can share one audio pin through a bank.
bool SharesAudio(uint8_t type) {
  return type == kXbarEntryComposite || type == kXbarEntrySVideo;
}

const CrossbarEntry kDefaultEntries[kDefaultModelEntries] = {
    {kXbarEntryTuner, 0, 0}, {kXbarEntryComposite, 1, 1}, {kXbarEntrySVideo, 3, 3}};

}  // namespace

// With no table, the three default entries are used.
CCrossbarModel::CCrossbarModel(const BoardSubBlock* table) {
  if (table != nullptr) {
    BuildFromTable(*table);
  } else {
    BuildDefault(kDefaultModelEntries);
  }
}

CCrossbarModel::~CCrossbarModel() {
  status_ = Status::NotInitialised;
  PoolFree(routing);
  PoolFree(entries_);
  PoolFree(pins_);
  PoolFree(connections_);
  PoolFree(entryPins_);
  PoolFree(entryBank_);
  routing = nullptr;
  entries_ = nullptr;
  pins_ = nullptr;
  connections_ = nullptr;
  entryPins_ = nullptr;
  entryBank_ = nullptr;
}

void CCrossbarModel::BuildFromTable(const BoardSubBlock& table) {
  builtFromTable_ = 1;
  // The entry count comes from byte 1 of the sub-block and the default entry from byte 2.
  entryCount_ = table.bytes[1];
  defaultEntry_ = table.bytes[2];
  // A default outside the entries (for example, any default with a count of 0) or a missing route
  // table leaves status_ not Ok.
  if (defaultEntry_ >= entryCount_ || table.routeTable == nullptr) return;  // unusable

  // First pass: pins per entry, the banks of shared audio.
  entryPins_ = static_cast<uint8_t*>(PoolAlloc(entryCount_));
  entryBank_ = static_cast<uint8_t*>(PoolAlloc(entryCount_));
  entries_ = static_cast<CrossbarEntry*>(PoolAlloc(size_t(entryCount_) * kEntryBytes));
  if (entryPins_ == nullptr || entryBank_ == nullptr || entries_ == nullptr) return;
  std::memcpy(entries_, table.routeTable, size_t(entryCount_) * kEntryBytes);
  uint32_t seen[2] = {};  // composite, S-video entries so far
  uint32_t sharing = 0;   // entries that opened no bank so far
  uint32_t pins = 0;
  for (uint32_t i = 0; i < entryCount_; ++i) {
    const uint8_t type = entries_[i].type;
    uint32_t count = 0;
    if (SharesAudio(type)) {
      // `k` is how many entries of the same kind came before this one: index 0 counts composite,
      // index 1 S-video.
      const uint32_t k = seen[type == kXbarEntrySVideo]++;
      if (k >= kBanks) return;  // a third of one kind: unusable
      if (bankPin_[k] == 0) {
        // Holds the index of the bank's audio pin, which follows the entry's video pin at `pins`.
        // Since that pin is never 0, 0 can mean no bank. Example: after a tuner with 2 pins, a
        // composite entry has video at 2 and audio at 3, so bankPin_[0] becomes 3.
        bankPin_[k] = pins + 1;
        entryBank_[i] = uint8_t(k);
        count = 2;
      } else {
        // The n-th entry that opened no bank shares bank n.
        const uint32_t bank = sharing < kBanks && bankPin_[sharing] != 0 ? sharing : k;
        ++sharing;
        entryBank_[i] = uint8_t(bank);
        count = 1;
      }
    } else {
      const TypeRow& row = TypeOf(type);
      // Other types get one pin per template they name.
      count = (row.video != kNoPinTemplate) + (row.audio != kNoPinTemplate);
    }
    entryPins_[i] = uint8_t(count);
    pins += count;
  }
  if (pins == 0) {
    // Nothing to offer from the table: the default inputs, as many as it
    // has entries.
    const uint32_t entries = entryCount_ < kDefaultModelEntries ? entryCount_ : kDefaultModelEntries;
    PoolFree(entryPins_);
    PoolFree(entryBank_);
    PoolFree(entries_);
    entryPins_ = entryBank_ = nullptr;
    entries_ = nullptr;
    bankPin_[0] = bankPin_[1] = 0;
    builtFromTable_ = 0;
    BuildDefault(entries);
    return;
  }
  inputPins_ = pins;
  // Allocate needs inputPins_, so it runs after the first pass.
  if (!Allocate()) return;
  // Second pass: the pins in entry order, video first.
  for (uint32_t i = 0; i < entryCount_; ++i) {
    // A count mismatch stops the build with status_ not Ok.
    if (!AppendEntryPins(i)) return;
  }
  Finish();
}

void CCrossbarModel::BuildDefault(uint32_t entries) {
  entryCount_ = entries;
  defaultEntry_ = kDefaultModelDefaultEntry;
  // The default never shares audio: each entry has two pins and no banks.
  entryPins_ = static_cast<uint8_t*>(PoolAlloc(entries));
  entryBank_ = static_cast<uint8_t*>(PoolAlloc(entries));
  entries_ = static_cast<CrossbarEntry*>(PoolAlloc(size_t(entries) * kEntryBytes));
  if (entryPins_ == nullptr || entryBank_ == nullptr || entries_ == nullptr) return;
  for (uint32_t i = 0; i < entries; ++i) {
    entries_[i] = kDefaultEntries[i];
    entryPins_[i] = 2;  // each with its own audio pin
  }
  inputPins_ = entries * 2;
  if (!Allocate()) return;
  for (uint32_t i = 0; i < entries; ++i) {
    if (!AppendEntryPins(i)) return;
  }
  Finish();
}

bool CCrossbarModel::Allocate() {
  // The pins array holds the input pins and then the output pins; connections exist only for
  // inputs.
  routing = static_cast<uint32_t*>(PoolAlloc(sizeof(uint32_t) * kOutputPins));
  connections_ = static_cast<KSTOPOLOGY_CONNECTION*>(PoolAlloc(sizeof(KSTOPOLOGY_CONNECTION) * inputPins_));
  pins_ = static_cast<KSPIN_DESCRIPTOR_EX*>(
      PoolAlloc(sizeof(KSPIN_DESCRIPTOR_EX) * (size_t(inputPins_) + kOutputPins)));
  if (routing == nullptr || connections_ == nullptr || pins_ == nullptr) return false;
  // No output is routed until something sets `routing`.
  for (uint32_t o = 0; o < kOutputPins; ++o) routing[o] = kNone;
  return true;
}

bool CCrossbarModel::AppendEntryPins(uint32_t entry) {
  const uint32_t before = appended_;
  const CrossbarEntry& e = entries_[entry];
  const TypeRow& row = TypeOf(e.type);
  if (row.video != kNoPinTemplate) AppendPin(row.video, kVideoOutput);
  // A shared-audio entry has its own audio pin only when it opened a bank.
  const bool ownAudio = row.audio != kNoPinTemplate && (!SharesAudio(e.type) || entryPins_[entry] == 2);
  if (ownAudio && appended_ < inputPins_) AppendPin(row.audio, kAudioOutput);
  // This is where a disagreement between the second pass and the first-pass count is detected.
  return appended_ - before == entryPins_[entry];
}

void CCrossbarModel::AppendPin(uint32_t templateIndex, uint32_t output) {
  if (appended_ >= inputPins_) {
    ++appended_;  // counted, not stored: the pass then fails its check
    return;
  }
  const PinTemplateRow& t = kPinTemplates[templateIndex];
  KSPIN_DESCRIPTOR_EX& pin = pins_[appended_];
  pin.PinDescriptor.MediumsCount = 1;
  pin.PinDescriptor.Mediums = &t.medium;
  pin.PinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
  pin.PinDescriptor.Communication = KSPIN_COMMUNICATION_BOTH;
  pin.PinDescriptor.Category = t.category;
  pin.PinDescriptor.Name = t.name;
  pin.Flags = kXbarPinFlags;
  pin.InstancesPossible = 1;
  pin.InstancesNecessary = t.necessary;
  // Each input pin connects, within the filter, to the video or audio output pin after the inputs.
  connections_[appended_] = {KSFILTER_NODE, appended_, KSFILTER_NODE, inputPins_ + output};
  ++appended_;
}

void CCrossbarModel::Finish() {
  for (uint32_t o = 0; o < kOutputPins; ++o) {
    // The output pins use the last two template rows and sit after all the input pins.
    const PinTemplateRow& t = kPinTemplates[o == kVideoOutput ? kVideoOut : kAudioOut];
    KSPIN_DESCRIPTOR_EX& pin = pins_[inputPins_ + o];
    pin.PinDescriptor.MediumsCount = 1;
    pin.PinDescriptor.Mediums = &t.medium;
    pin.PinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
    pin.PinDescriptor.Communication = KSPIN_COMMUNICATION_BOTH;
    pin.PinDescriptor.Category = t.category;
    pin.PinDescriptor.Name = t.name;
    pin.Flags = kXbarPinFlags;
    pin.InstancesPossible = 1;
    pin.InstancesNecessary = t.necessary;
  }
  descriptor_.PinDescriptorsCount = inputPins_ + kOutputPins;
  descriptor_.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
  descriptor_.PinDescriptors = pins_;
  descriptor_.ConnectionsCount = inputPins_;
  descriptor_.Connections = connections_;
  status_ = Status::Ok;
}

// The caller's template is copied with its pin and connection fields replaced. The result is kept
// in descriptor_, so the returned pointer lives as long as the model, and each call rewrites it.
const KSFILTER_DESCRIPTOR* CCrossbarModel::Descriptor(const KSFILTER_DESCRIPTOR& filterTemplate) {
  if (status_ != Status::Ok) return nullptr;
  KSFILTER_DESCRIPTOR d = filterTemplate;
  d.PinDescriptorsCount = descriptor_.PinDescriptorsCount;
  d.PinDescriptorSize = descriptor_.PinDescriptorSize;
  d.PinDescriptors = descriptor_.PinDescriptors;
  d.ConnectionsCount = descriptor_.ConnectionsCount;
  d.Connections = descriptor_.Connections;
  descriptor_ = d;
  return &descriptor_;
}

uint32_t CCrossbarModel::FirstPinOf(uint32_t entry) const {
  uint32_t pin = 0;
  // The pin counts agree with the appended pins because AppendEntryPins checked each entry.
  for (uint32_t i = 0; i < entry; ++i) pin += entryPins_[i];
  return pin;
}

DrvStatus CCrossbarModel::GetDefaultRoute(CrossbarRoute* out) const {
  if (status_ != Status::Ok || defaultEntry_ >= entryCount_) return Status::NotInitialised;
  if (out == nullptr) return Status::NullPointer;
  const CrossbarEntry& e = entries_[defaultEntry_];
  // Types past the table are refused here, before any pin is looked up.
  if (e.type >= kXbarEntryTypes) return kNoSuchPin;
  const uint32_t p = FirstPinOf(defaultEntry_);
  const TypeRow& row = TypeOf(e.type);
  const uint32_t count = entryPins_[defaultEntry_];
  // An audio-only entry's audio is its first pin. A two-pin entry's audio follows its video, and a
  // sharing entry uses its bank's pin. A video-only entry has no audio route.
  if (row.video == kNoPinTemplate) {
    *out = {kNone, kNone, p, e.audioSource};
  } else if (count == 2) {
    *out = {p, e.videoInput, p + 1, e.audioSource};
  } else if (SharesAudio(e.type)) {
    *out = {p, e.videoInput, bankPin_[entryBank_[defaultEntry_]], e.audioSource};
  } else {
    *out = {p, e.videoInput, kNone, kNone};
  }
  return Status::Ok;
}

DrvStatus CCrossbarModel::GetPinInfo(uint32_t index, CrossbarPinInfo* out) const {
  if (status_ != Status::Ok || index >= inputPins_ + outputPins_) return Status::NotInitialised;
  if (out == nullptr) return Status::NullPointer;
  // The video output names the pin after it as related, and the audio output the pin before it.
  if (index == inputPins_ + kVideoOutput) {
    *out = {PhysConn_Video_VideoDecoder, kNone, index + 1, index + 1};
    return Status::Ok;
  }
  if (index == inputPins_ + kAudioOutput) {
    *out = {PhysConn_Audio_AudioDecoder, kNone, index - 1, index - 1};
    return Status::Ok;
  }
  uint32_t first = 0;
  for (uint32_t i = 0; i < entryCount_; ++i) {
    const uint32_t count = entryPins_[i];
    if (index >= first + count) {
      first += count;
      continue;
    }
    const CrossbarEntry& e = entries_[i];
    const TypeRow& row = TypeOf(e.type);
    // Within an entry, the first pin is video when the entry has video; any other pin is its
    // audio.
    const bool video = row.video != kNoPinTemplate && index == first;
    if (video) {
      uint32_t related = kNone;
      if (count == 2) {
        related = first + 1;
      } else if (SharesAudio(e.type)) {
        related = bankPin_[entryBank_[i]];
      }
      *out = {kPinTemplates[row.video].connector, e.videoInput, related, inputPins_ + kVideoOutput};
    } else {
      if (row.audio == kNoPinTemplate) return kNoSuchPin;
      // An audio pin relates back to its entry's video pin at `first`, if there is one.
      const uint32_t related = row.video != kNoPinTemplate ? first : kNone;
      *out = {kPinTemplates[row.audio].connector, e.audioSource, related, inputPins_ + kAudioOutput};
    }
    return Status::Ok;
  }
  // An index in the input range that no entry covers.
  return kNoSuchPin;
}

uint32_t CCrossbarModel::VideoRouteConnector() const {
  if (status_ != Status::Ok || routing == nullptr || routing[kVideoOutput] == kNone) return kNone;
  CrossbarPinInfo info{};
  // Reports the connector of the input routed to the video output, or kNone.
  return GetPinInfo(routing[kVideoOutput], &info) == Status::Ok ? info.connectorType : kNone;
}
