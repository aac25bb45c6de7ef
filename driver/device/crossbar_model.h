// The analog crossbar of one front end as the board wires it: the board's
// input table (one entry per physical input: type, decoder video input,
// audio source) turned into crossbar input pins, their connections to the
// two outputs, the routing table and the KS filter descriptor the crossbar
// factory registers. Composite and S-video entries share audio: two banks,
// each opened by the first entry that finds it free; the other entry gets a
// video pin only, related to the bank's audio pin.
#pragma once

#include <cstdint>

#include "driver/os/board_description.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"
#include "platform/ks/ks.h"

// One physical input of the board's table.
struct CrossbarEntry {
  uint8_t type;
  uint8_t videoInput;   // handed to CVideoDecoderAdapter::SetInput
  uint8_t audioSource;  // handed to CAudioDecoderAdapter::SetSource
};
static_assert(sizeof(CrossbarEntry) == 3);

// Entry types with a meaning of their own in the model.
enum CrossbarEntryType : uint8_t {
  kXbarEntryTuner = 0,
  kXbarEntryComposite = 4,  // shares its audio through a bank
  kXbarEntrySVideo = 7,     // shares its audio through a bank
  kXbarEntryLineAudio = 13,
  kXbarEntryAudioB = 14,
  kXbarEntryTypes = 18,  // this and above: no pins
};

struct CrossbarRoute {
  uint32_t videoPin;
  uint32_t videoInput;
  uint32_t audioPin;
  uint32_t audioSource;
};

struct CrossbarPinInfo {
  uint32_t connectorType;  // KS PhysicalConnectorType
  uint32_t decoderValue;   // video input or audio source; none for outputs
  uint32_t relatedPin;
  uint32_t outputPin;  // model index of the output the input connects to
};

class CCrossbarModel : public CPoolObject {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  static constexpr uint32_t kOutputPins = 2;
  static constexpr uint32_t kVideoOutput = 0;  // output indexes
  static constexpr uint32_t kAudioOutput = 1;
  static constexpr uint32_t kBanks = 2;

  // From the crossbar component's sub-block (byte 1 entry count, byte 2
  // default entry, the route table behind it), or the default model when
  // none is given or the table yields no pins. Status 17 when the table is
  // unusable (default index not below the count, a third composite or
  // S-video entry) or memory is short.
  explicit CCrossbarModel(const BoardSubBlock* table);
  virtual ~CCrossbarModel();
  CCrossbarModel(const CCrossbarModel&) = delete;
  CCrossbarModel& operator=(const CCrossbarModel&) = delete;

  // 17 when unusable, 8 for an entry type of 18 or above, else 0.
  DrvStatus GetDefaultRoute(CrossbarRoute* out) const;
  // Pin `index` in model order (inputs, then the video and the audio
  // output): 17 when unusable or beyond the outputs, 8 when no entry holds
  // the pin, else 0.
  DrvStatus GetPinInfo(uint32_t index, CrossbarPinInfo* out) const;
  // Connector type of the input routed to the video output; kNone when
  // nothing is routed there or the model is unusable.
  uint32_t VideoRouteConnector() const;

  DrvStatus Status() const { return status_; }
  bool BuiltFromTable() const { return builtFromTable_ != 0; }
  uint32_t InputPins() const { return inputPins_; }
  uint32_t OutputPins() const { return outputPins_; }
  uint32_t EntryCount() const { return entryCount_; }
  uint32_t DefaultEntry() const { return defaultEntry_; }
  const CrossbarEntry& Entry(uint32_t i) const { return entries_[i]; }
  uint32_t EntryPinCount(uint32_t i) const { return entryPins_[i]; }
  uint32_t BankPin(uint32_t bank) const { return bankPin_[bank]; }
  // The crossbar filter's descriptor: the filter's template (dispatch,
  // automation table, reference GUID and category, handed down by the
  // filter's factory maker) with the model's pins and connections. The
  // descriptor, pins and connections stay the model's; none while the model
  // is unusable.
  const KSFILTER_DESCRIPTOR* Descriptor(const KSFILTER_DESCRIPTOR& filterTemplate);

  // Routed input per output pin (kNone when none); persists across filters.
  uint32_t* routing = nullptr;

 private:
  void BuildFromTable(const BoardSubBlock& table);
  void BuildDefault(uint32_t entries);
  bool Allocate();
  bool AppendEntryPins(uint32_t entry);
  void AppendPin(uint32_t templateIndex, uint32_t output);
  void Finish();
  uint32_t FirstPinOf(uint32_t entry) const;

  uint8_t builtFromTable_ = 0;
  DrvStatus status_ = Status::NotInitialised;
  uint32_t inputPins_ = 0;
  uint32_t outputPins_ = kOutputPins;
  uint32_t entryCount_ = 0;
  uint32_t defaultEntry_ = 0;
  CrossbarEntry* entries_ = nullptr;
  KSPIN_DESCRIPTOR_EX* pins_ = nullptr;
  KSTOPOLOGY_CONNECTION* connections_ = nullptr;
  KSFILTER_DESCRIPTOR descriptor_ = {};
  uint8_t* entryPins_ = nullptr;   // 0, 1 or 2 per entry
  uint8_t* entryBank_ = nullptr;   // bank a shared composite / S-video entry uses
  uint32_t bankPin_[kBanks] = {};  // audio pin index, 0 while free
  uint32_t appended_ = 0;
};
