/*
 * Records one digital multiplex from a BDA card into a transport-stream file, and holds the table
 * of digital channels that names resolve against. TsRecorder is used in order: Open finds the
 * tuner whose friendly name ends in the delivery's suffix, pairs it with the capture filter whose
 * input medium matches the tuner's transport pin, and opens the output file. Tune sends the tuning
 * as one change set and polls for lock, then for strength and quality. Record connects the pins,
 * keeps a ring of frames queued, and writes each frame's packets without null packets until the
 * measured stream rate says the duration is reached. Close, also run by the destructor, releases
 * pins before filters and then keeps, keeps partially or discards the file by the failure kind
 * left in failure_.
 */
#include "tools/record/ts_recorder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/kernel/world_ext.h"
#include "platform/ks/bdamedia.h"
#include "platform/ks/bdasup.h"
#include "platform/ks/client.h"
#include "platform/ks/ks.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ksmedia.h"
#include "sim/rf/default_scene.h"
#include "tools/record/output_file.h"
#include "tools/record/status_text.h"

namespace record {

namespace {

// A transport-stream packet is 188 bytes and starts with the sync byte 0x47; PID 0x1FFF marks the
// null packets that Record leaves out of the file.
constexpr uint32_t kPacket = 188;
constexpr uint8_t kSync = 0x47;
constexpr uint32_t kNullPid = 0x1FFF;
// The tuner filter's pins and nodes as every BDA tuner template lays them.
constexpr ULONG kAntennaPin = 0, kTunerTransportPin = 1;
// Impl::Node addresses these: frequency, LNB and signal statistics go to the tuner node, and
// modulation, symbol rate and code rate go to the demodulator node.
constexpr ULONG kTunerNode = 0, kDemodulatorNode = 1;
// The capture filter's pins.
constexpr ULONG kCaptureInputPin = 0, kCaptureOutputPin = 1;
// Frequencies are sent in kHz with this multiplier, so 506 MHz goes to the tuner as 506000 with
// multiplier 1000.
constexpr uint32_t kKhzMultiplier = 1000;
// For ATSC, Tune subtracts this from the centre: a 587 MHz channel is sent as 587000 - 1750 =
// 585250 kHz.
constexpr uint32_t kAtscCarrierBelowCentreKhz = 1750;
// Both the lock wait and the figure reads sleep this long between samples.
constexpr uint32_t kLockPollMs = 100;    // the tuner's signal sample time
// With the loop's own bound this gives at most 11 reads of the figures and 10 sleeps, about 1 s,
// once the tuner has locked.
constexpr uint32_t kFigureSamples = 10;  // after the lock, until strength and quality are both in
// Inner code rates (BinaryConvolutionCodeRate).
constexpr uint32_t kBccRate34 = 3;
// Frames and size when the pin does not say.
constexpr uint32_t kDefaultFrames = 8;
// 698 packets of 188 bytes, 131,224 bytes per frame.
constexpr uint32_t kDefaultFrameBytes = 698 * kPacket;
// Kernel streaming times, durations and interrupt time all count in these units.
constexpr int64_t kUnitsPerSecond = 10'000'000;  // 100 ns

// Open picks the first tuner whose friendly name ends with this suffix; the empty fallback would
// match any name, since EndsWith accepts an empty ending.
const char* TunerSuffix(Delivery d) {
  switch (d) {
    case Delivery::Dvbt:
      return " DVBT Tuner";
    case Delivery::Dvbc:
      return " DVBC Tuner";
    case Delivery::Atsc:
      return " ATSC Tuner";
    case Delivery::Dvbs:
      return " DVBS Tuner";
  }
  return "";
}

// True when end is empty; false when s is shorter than end.
bool EndsWith(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A view of the object's own bytes, valid only while value lives; used to pass property arguments
// and values.
template <class T>
std::span<const uint8_t> Bytes(const T& value) {
  return {reinterpret_cast<const uint8_t*>(&value), sizeof value};
}

// The bytes of a bare KSDATAFORMAT header, used as the format a pin is created with; SampleSize
// stays 0 unless given.
std::vector<uint8_t> FormatOf(const GUID& major, const GUID& sub, const GUID& specifier,
                              ULONG sampleSize = 0) {
  KSDATAFORMAT f{.FormatSize = sizeof(KSDATAFORMAT),
                 .SampleSize = sampleSize,
                 .MajorFormat = major,
                 .SubFormat = sub,
                 .Specifier = specifier};
  const auto* b = reinterpret_cast<const uint8_t*>(&f);
  return {b, b + sizeof f};
}

// A pin property of a filter (KSP_PIN: the pin id and a reserved word).
KsRequestResult PinProperty(KsFilterHandle& filter, ULONG id, ULONG pin, ULONG length) {
  // The argument after the property header: the pin id, then a reserved zero; length is the reply
  // buffer asked for.
  const ULONG extra[2] = {pin, 0};
  return filter.Property(KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET, Bytes(extra), length);
}

// Returns the mediums after the KSMULTIPLE_ITEM header, as many as both its Count and the returned
// bytes allow; a refused or too short reply gives none.
std::vector<KSPIN_MEDIUM> Mediums(KsFilterHandle& filter, ULONG pin) {
  std::vector<KSPIN_MEDIUM> out;
  KsRequestResult r = PinProperty(filter, KSPROPERTY_PIN_MEDIUMS, pin, 512);
  if (!NT_SUCCESS(r.status) || r.information < sizeof(KSMULTIPLE_ITEM)) return out;
  KSMULTIPLE_ITEM head;
  std::memcpy(&head, r.bytes.data(), sizeof head);
  // The returned byte count is capped by the buffer actually held; e.g. a header plus three
  // mediums' bytes gives fit = 3 even if Count says more.
  const size_t fit = (std::min<size_t>(r.information, r.bytes.size()) - sizeof head) / sizeof(KSPIN_MEDIUM);
  for (size_t i = 0; i < head.Count && i < fit; ++i) {
    KSPIN_MEDIUM m;
    std::memcpy(&m, r.bytes.data() + sizeof head + i * sizeof m, sizeof m);
    out.push_back(m);
  }
  return out;
}

// The pin's first data range, as the format a connection asks for.
std::vector<uint8_t> FirstRange(KsFilterHandle& filter, ULONG pin) {
  // Only the first KSDATARANGE header after the list header is used, reshaped into a KSDATAFORMAT
  // by setting FormatSize and clearing Flags and Reserved; a short reply gives an empty result and
  // Record falls back to its own format.
  KsRequestResult r = PinProperty(filter, KSPROPERTY_PIN_DATARANGES, pin, 1024);
  if (!NT_SUCCESS(r.status) || r.information < sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE)) return {};
  KSDATARANGE range;
  std::memcpy(&range, r.bytes.data() + sizeof(KSMULTIPLE_ITEM), sizeof range);
  range.FormatSize = sizeof(KSDATAFORMAT);
  range.Flags = 0;
  range.Reserved = 0;
  const auto* b = reinterpret_cast<const uint8_t*>(&range);
  return {b, b + sizeof range};
}

// A negative wait is relative, in 100 ns units: 100 ms becomes -1,000,000.
void Sleep(uint32_t ms) {
  KernelAttachScope attach("recorder");
  LARGE_INTEGER wait;
  wait.QuadPart = -int64_t(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

// Interrupt time in 100 ns units; Record uses it to time frames that carry no valid timestamp.
int64_t Now() {
  KernelAttachScope attach("recorder");
  return int64_t(KeQueryInterruptTime());
}

// Builds the digital channels from the default scene in its order; stations of any other kind are
// skipped by the default case, and DVB-T sets no modulation here.
std::vector<DigitalChannel> MakeChannels() {
  std::vector<DigitalChannel> out;
  for (const sim::SceneChannel& c : sim::DefaultChannels()) {
    const sim::Station& s = c.station;
    DigitalTuning t;
    t.frequencyHz = uint64_t(s.frequencyHz);
    // Whole MHz by integer division: 8,000,000 Hz gives 8.
    t.bandwidthMhz = s.bandwidthHz / 1'000'000;
    t.symbolRate = s.symbolRate;
    switch (s.kind) {
      case sim::RfKind::Dvbt:
        t.delivery = Delivery::Dvbt;
        break;
      case sim::RfKind::Dvbc:
        t.delivery = Delivery::Dvbc;
        t.modulation = BDA_MOD_64QAM;
        break;
      case sim::RfKind::Atsc8vsb:
        t.delivery = Delivery::Atsc;
        t.modulation = BDA_MOD_8VSB;
        break;
      case sim::RfKind::Qam:  // annex B cable through the ATSC tuner
        t.delivery = Delivery::Atsc;
        // Above 5,200,000 symbols/s the cable multiplex is tuned as 256-QAM, otherwise as 64-QAM.
        t.modulation = s.symbolRate > 5'200'000 ? BDA_MOD_256QAM : BDA_MOD_64QAM;
        break;
      case sim::RfKind::Dvbs:
        t.delivery = Delivery::Dvbs;
        t.modulation = BDA_MOD_QPSK;
        t.horizontal = s.polarisation == sim::Polarisation::Horizontal;
        break;
      default:
        continue;
    }
    out.push_back({std::string(c.channel), t});
  }
  return out;
}

}  // namespace

// Case-sensitive: only the lowercase short name or the exact display name matches, so "Dvbt" gives
// nullopt.
std::optional<Delivery> ParseDelivery(std::string_view name) {
  if (name == "dvbt" || name == "DVB-T") return Delivery::Dvbt;
  if (name == "dvbc" || name == "DVB-C") return Delivery::Dvbc;
  if (name == "atsc" || name == "ATSC") return Delivery::Atsc;
  if (name == "dvbs" || name == "DVB-S") return Delivery::Dvbs;
  return std::nullopt;
}

const char* DeliveryName(Delivery d) {
  switch (d) {
    case Delivery::Dvbt:
      return "DVB-T";
    case Delivery::Dvbc:
      return "DVB-C";
    case Delivery::Atsc:
      return "ATSC";
    case Delivery::Dvbs:
      return "DVB-S";
  }
  return "?";
}

// Built once, on the first call, and shared by every later lookup.
const std::vector<DigitalChannel>& DigitalChannels() {
  static const std::vector<DigitalChannel> channels = MakeChannels();
  return channels;
}

// Drops spaces, hyphens and underscores and uppercases the rest: "atsc 33", "ATSC-33" and "atsc33"
// all fold to "ATSC33".
std::string FoldName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// A linear search over the folded names; when two names fold alike, the first in the table wins.
std::optional<DigitalTuning> FindDigitalChannel(std::string_view name) {
  const std::string folded = FoldName(name);
  for (const DigitalChannel& c : DigitalChannels())
    if (FoldName(c.name) == folded) return c.tuning;
  return std::nullopt;
}

// For example "DVB-S 11494.000 MHz H, 27500 ksym/s", "ATSC 603.000 MHz, 256-QAM", or "DVB-T
// 506.000 MHz" for the other cases.
std::string Describe(const DigitalTuning& t) {
  char text[128];
  if (t.delivery == Delivery::Dvbs) {
    std::snprintf(text, sizeof text, "%s %.3f MHz %c, %u ksym/s", DeliveryName(t.delivery),
                  double(t.frequencyHz) / 1e6, t.horizontal ? 'H' : 'V', t.symbolRate / 1000);
  } else if (t.delivery == Delivery::Atsc &&
             (t.modulation == BDA_MOD_64QAM || t.modulation == BDA_MOD_256QAM)) {
    // Cable: annex B QAM through the ATSC tuner.
    std::snprintf(text, sizeof text, "%s %.3f MHz, %s", DeliveryName(t.delivery), double(t.frequencyHz) / 1e6,
                  t.modulation == BDA_MOD_64QAM ? "64-QAM" : "256-QAM");
  } else {
    std::snprintf(text, sizeof text, "%s %.3f MHz", DeliveryName(t.delivery), double(t.frequencyHz) / 1e6);
  }
  return text;
}

// Owns the filter and pin handles and the output file; Close releases the pins before the filters
// that made them.
struct TsRecorder::Impl {
  Impl(KsClient& c, const TsRecordOptions& o) : client(c), options(o) {}

  KsClient& client;
  TsRecordOptions options;
  std::unique_ptr<KsFilterHandle> tuner, capture;
  KSPIN_MEDIUM medium{};
  std::unique_ptr<KsPinHandle> antenna, tunerOut, captureIn, transport;
  OutputFile file;
  // The last status a refused statistic read returned; Tune reports it in place of the no-signal
  // message when the tuner answers no statistics.
  NTSTATUS signalRefusal = STATUS_SUCCESS;

  // A property of one of the tuner's nodes.
  KsRequestResult Node(ULONG flags, const GUID& set, ULONG id, ULONG node, uint32_t value = 0) {
    // A topology request: the node id and a reserved zero follow the header, and value goes along
    // as the property data, which a GET ignores.
    const ULONG extra[2] = {node, 0};
    return tuner->Property(set, id, flags | KSPROPERTY_TYPE_TOPOLOGY, Bytes(extra), sizeof value,
                           Bytes(value));
  }
  NTSTATUS Set(const GUID& set, ULONG id, ULONG node, uint32_t value) {
    return Node(KSPROPERTY_TYPE_SET, set, id, node, value).status;
  }
  // A signal statistic; none when the tuner refuses it (the refusal kept).
  std::optional<int32_t> Signal(ULONG id) {
    // Each statistic is read from the tuner node as a 32-bit value; a reply shorter than 4 bytes
    // also gives none.
    KsRequestResult r = Node(KSPROPERTY_TYPE_GET, KSPROPSETID_BdaSignalStats, id, kTunerNode);
    if (!NT_SUCCESS(r.status)) signalRefusal = r.status;
    if (!NT_SUCCESS(r.status) || r.bytes.size() < 4) return std::nullopt;
    int32_t v;
    std::memcpy(&v, r.bytes.data(), 4);
    return v;
  }
  // Runs one of the change-set methods Tune uses, in order start, check and commit.
  NTSTATUS Change(ULONG id) {
    return tuner->Method(KSMETHODSETID_BdaChangeSync, id, KSMETHOD_TYPE_NONE).status;
  }
};

TsRecorder::TsRecorder(KsClient& client, const TsRecordOptions& options)
    : impl_(std::make_unique<Impl>(client, options)) {}

// Close here releases any pins and filters still held and settles the file, whether or not the
// caller closed.
TsRecorder::~TsRecorder() {
  Close();
}

// Returns false so callers can end with return Fail(...).
bool TsRecorder::Fail(TsFailure kind, const std::string& what) {
  failure_ = kind;
  error_ = what;
  return false;
}

// Failures other than an unwritable file leave failure_ as it was and only set error_.
bool TsRecorder::Open() {
  Impl& m = *impl_;
  const Delivery delivery = m.options.tuning.delivery;
  std::vector<std::string> tuners;
  for (const std::string& link : m.client.Interfaces(KSCATEGORY_BDA_NETWORK_TUNER)) {
    const std::string name = m.client.InterfaceString(link, "FriendlyName").value_or("");
    tuners.push_back(name);
    // After a tuner is open, the loop goes on only to collect the remaining names for the error
    // message.
    if (m.tuner != nullptr || !EndsWith(name, TunerSuffix(delivery))) continue;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    m.tuner = m.client.OpenFilter(link, &status);
    if (m.tuner == nullptr) {
      error_ = "cannot open the tuner \"" + name + "\": " + DescribeStatus(uint32_t(status));
      return false;
    }
    result_.tuner = name;
  }
  if (m.tuner == nullptr) {
    std::string have;
    // Two tuners "A" and "B" give "(it has "A", "B")"; no interface at all gives "(no digital
    // tuner at all)".
    for (const std::string& t : tuners) have += (have.empty() ? "" : ", ") + ("\"" + t + "\"");
    error_ = std::string("the card has no ") + DeliveryName(delivery) + " tuner" +
             (have.empty() ? " (no digital tuner at all)" : " (it has " + have + ")");
    return false;
  }
  // The capture filter the graph builder pairs with the tuner: its input
  // pin takes the tuner output's medium (unique per card and front end).
  const std::vector<KSPIN_MEDIUM> out = Mediums(*m.tuner, kTunerTransportPin);
  if (out.empty()) {
    error_ = "the tuner \"" + result_.tuner + "\" names no medium on its transport pin";
    return false;
  }
  // Only the first medium of the tuner's transport pin is used, and a capture filter matches on
  // Set and Id alone.
  m.medium = out.front();
  for (const std::string& link : m.client.Interfaces(KSCATEGORY_BDA_RECEIVER_COMPONENT)) {
    // A filter that fails to open is skipped; one that does not match is released when filter goes
    // out of scope.
    std::unique_ptr<KsFilterHandle> filter = m.client.OpenFilter(link);
    if (filter == nullptr) continue;
    for (const KSPIN_MEDIUM& in : Mediums(*filter, kCaptureInputPin)) {
      if (in.Set == m.medium.Set && in.Id == m.medium.Id) {
        m.capture = std::move(filter);
        result_.capture = m.client.InterfaceString(link, "FriendlyName").value_or("");
        break;
      }
    }
    if (m.capture != nullptr) break;
  }
  if (m.capture == nullptr) {
    error_ = "no transport-stream capture filter behind the tuner \"" + result_.tuner + "\"";
    return false;
  }
  // The file opens only once both filters are found, so a missing tuner or capture filter leaves
  // no file for Close to settle.
  if (!m.file.Open(m.options.output))
    return Fail(TsFailure::Unwritable,
                "cannot write " + OutputName(m.options.output) + ": " + m.file.Reason());
  return true;
}

// Needs Open first; the frequency is truncated to whole kHz, e.g. 11,494,000,000 Hz gives
// 11,494,000, which fits 32 bits.
bool TsRecorder::Tune() {
  Impl& m = *impl_;
  if (m.tuner == nullptr) {
    error_ = "no tuner open";
    return false;
  }
  const DigitalTuning& t = m.options.tuning;
  const uint32_t khz = uint32_t(t.frequencyHz / 1000);
  // If starting the change set fails, every set below is skipped and Tune returns false at the
  // check after the switch.
  NTSTATUS s = m.Change(KSMETHOD_BDA_START_CHANGES);
  // Each set in the order a network provider sends them; the first refusal
  // is the one reported.
  const auto set = [&](const GUID& set, ULONG id, ULONG node, uint32_t value, const char* what) {
    // Once s has failed, later sets do nothing, so error_ keeps the first refusal.
    if (!NT_SUCCESS(s)) return;
    s = m.Set(set, id, node, value);
    if (!NT_SUCCESS(s))
      error_ = std::string("the tuner refused the ") + what + ": " + DescribeStatus(uint32_t(s));
  };
  if (!NT_SUCCESS(s)) error_ = "the tuner refused to start a change set: " + DescribeStatus(uint32_t(s));
  switch (t.delivery) {
    case Delivery::Dvbt:
      set(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER, kTunerNode,
          kKhzMultiplier, "frequency multiplier");
      set(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY, kTunerNode, khz, "frequency");
      set(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_BANDWIDTH, kTunerNode, t.bandwidthMhz,
          "bandwidth");
      // A zero modulation leaves the demodulator's own choice for DVB-T.
      if (t.modulation != 0)
        set(KSPROPSETID_BdaDigitalDemodulator, KSPROPERTY_BDA_MODULATION_TYPE, kDemodulatorNode, t.modulation,
            "modulation");
      break;
    case Delivery::Atsc:
      // The modulation first: the ATSC tuner tunes as soon as the frequency
      // is set. A 6 MHz channel is tuned as the network provider names it,
      // by its picture carrier in the analog plan, 1.75 MHz below the
      // channel's centre.
      set(KSPROPSETID_BdaDigitalDemodulator, KSPROPERTY_BDA_MODULATION_TYPE, kDemodulatorNode,
          t.modulation != 0 ? t.modulation : uint32_t(BDA_MOD_8VSB), "modulation");
      set(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER, kTunerNode,
          kKhzMultiplier, "frequency multiplier");
      set(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY, kTunerNode,
          khz - kAtscCarrierBelowCentreKhz, "frequency");
      break;
    case Delivery::Dvbc:
      set(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER, kTunerNode,
          kKhzMultiplier, "frequency multiplier");
      set(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY, kTunerNode, khz, "frequency");
      set(KSPROPSETID_BdaDigitalDemodulator, KSPROPERTY_BDA_MODULATION_TYPE, kDemodulatorNode,
          t.modulation != 0 ? t.modulation : uint32_t(BDA_MOD_64QAM), "modulation");
      set(KSPROPSETID_BdaDigitalDemodulator, KSPROPERTY_BDA_SYMBOL_RATE, kDemodulatorNode, t.symbolRate,
          "symbol rate");
      break;
    case Delivery::Dvbs:
      set(KSPROPSETID_BdaLNBInfo, KSPROPERTY_BDA_LNB_LOF_LOW_BAND, kTunerNode, t.lnbLowKhz,
          "LNB low oscillator");
      set(KSPROPSETID_BdaLNBInfo, KSPROPERTY_BDA_LNB_LOF_HIGH_BAND, kTunerNode, t.lnbHighKhz,
          "LNB high oscillator");
      set(KSPROPSETID_BdaLNBInfo, KSPROPERTY_BDA_LNB_SWITCH_FREQUENCY, kTunerNode, t.lnbSwitchKhz,
          "LNB switch frequency");
      set(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER, kTunerNode,
          kKhzMultiplier, "frequency multiplier");
      set(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY, kTunerNode, khz, "frequency");
      set(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_POLARITY, kTunerNode,
          t.horizontal ? BDA_POLARISATION_LINEAR_H : BDA_POLARISATION_LINEAR_V, "polarisation");
      set(KSPROPSETID_BdaDigitalDemodulator, KSPROPERTY_BDA_MODULATION_TYPE, kDemodulatorNode,
          t.modulation != 0 ? t.modulation : uint32_t(BDA_MOD_QPSK), "modulation");
      set(KSPROPSETID_BdaDigitalDemodulator, KSPROPERTY_BDA_INNER_FEC_RATE, kDemodulatorNode, kBccRate34,
          "code rate");
      set(KSPROPSETID_BdaDigitalDemodulator, KSPROPERTY_BDA_SYMBOL_RATE, kDemodulatorNode,
          t.symbolRate / 1000, "symbol rate");
      break;
  }
  // A failed start or set ends here, with no check or commit sent.
  if (!NT_SUCCESS(s)) return false;
  // The tuner validates the whole set before the commit applies it.
  s = m.Change(KSMETHOD_BDA_CHECK_CHANGES);
  if (!NT_SUCCESS(s)) {
    error_ = "the tuner could not tune " + Describe(t) + ": " + DescribeStatus(uint32_t(s));
    return false;
  }
  s = m.Change(KSMETHOD_BDA_COMMIT_CHANGES);
  if (!NT_SUCCESS(s)) {
    error_ = "the tuner refused to commit the tuning: " + DescribeStatus(uint32_t(s));
    return false;
  }
  // The lock, read back as a network provider reads it, once a sample time.
  bool locked = false;
  // A refused lock read counts as unlocked; with a 3000 ms timeout this makes up to 31 reads and
  // 30 sleeps.
  for (uint32_t waited = 0;; waited += kLockPollMs) {
    locked = m.Signal(KSPROPERTY_BDA_SIGNAL_LOCKED).value_or(0) != 0;
    if (locked || waited >= m.options.lockTimeoutMs) break;
    Sleep(kLockPollMs);
  }
  // The figures, as a network provider reads them once a sample time: a
  // demodulator that measures over a window of packets has them only once
  // a window has passed since the lock, so a few samples are read.
  for (uint32_t sample = 0;; ++sample) {
    result_.signalStrength = m.Signal(KSPROPERTY_BDA_SIGNAL_STRENGTH).value_or(0);
    result_.signalQuality = m.Signal(KSPROPERTY_BDA_SIGNAL_QUALITY).value_or(0);
    // Stops after one read when unlocked (the figures are then cleared), once both figures are
    // non-zero, or after sample 10; a tuner that always reports a zero figure takes all 11 reads.
    if (!locked || (result_.signalStrength != 0 && result_.signalQuality != 0) || sample >= kFigureSamples)
      break;
    Sleep(kLockPollMs);
  }
  if (!locked) {
    char text[256];
    // Any refused statistic during the lock or figure reads leaves its status here, so this
    // message wins over the no-signal one.
    if (!NT_SUCCESS(m.signalRefusal)) {
      std::snprintf(text, sizeof text, "no lock on %s: the tuner answers no signal statistics: %s",
                    Describe(t).c_str(), DescribeStatus(uint32_t(m.signalRefusal)).c_str());
    } else {
      // Where nothing is received a strength says nothing (some tuners
      // answer a fixed figure then); settings that do not match the
      // multiplex look the same as no multiplex at all.
      const bool present = m.Signal(KSPROPERTY_BDA_SIGNAL_PRESENT).value_or(0) != 0;
      char settings[96];
      switch (t.delivery) {
        case Delivery::Dvbt:
          std::snprintf(settings, sizeof settings, "with %u MHz of bandwidth (--bandwidth 6, 7 or 8)",
                        t.bandwidthMhz);
          break;
        case Delivery::Dvbs:
          std::snprintf(settings, sizeof settings, "with %u ksymbols/s, polarisation %c and that LNB",
                        t.symbolRate / 1000, t.horizontal ? 'h' : 'v');
          break;
        case Delivery::Dvbc:
          std::snprintf(settings, sizeof settings, "with %u ksymbols/s", t.symbolRate / 1000);
          break;
        case Delivery::Atsc:
          std::snprintf(settings, sizeof settings, "there");
          break;
      }
      if (present)
        std::snprintf(text, sizeof text,
                      "no lock on %s after %.1f s: a signal is present (strength %d) but does not lock %s",
                      Describe(t).c_str(), m.options.lockTimeoutMs / 1000.0, result_.signalStrength,
                      settings);
      else
        std::snprintf(text, sizeof text, "no lock on %s after %.1f s: the tuner receives nothing %s",
                      Describe(t).c_str(), m.options.lockTimeoutMs / 1000.0, settings);
    }
    // An unlocked tuner reports no figures.
    result_.signalStrength = result_.signalQuality = 0;
    return Fail(TsFailure::NoSignal, text);
  }
  return true;
}

// Needs a successful Open; recorded_ is set first because Close keeps a file only after a
// recording was attempted.
bool TsRecorder::Record(const std::function<void(const TsRecordProgress&)>& progress,
                        const std::function<bool()>& stop) {
  Impl& m = *impl_;
  recorded_ = true;
  if (m.tuner == nullptr || m.capture == nullptr || !m.file.IsOpen()) {
    error_ = "nothing open to record from";
    return false;
  }
  // The connection between the two filters: both ends on the tuner
  // output's medium with the BDA transport format; the network provider's
  // side takes the antenna pin.
  const std::vector<uint8_t> bdaTransport = FormatOf(
      KSDATAFORMAT_TYPE_STREAM, KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT, KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT);
  NTSTATUS s = STATUS_UNSUCCESSFUL;
  // The antenna pin takes the antenna format and no medium.
  m.antenna = m.tuner->CreatePin(
      kAntennaPin,
      FormatOf(KSDATAFORMAT_TYPE_BDA_ANTENNA, KSDATAFORMAT_SUBTYPE_NONE, KSDATAFORMAT_SPECIFIER_NONE), &s);
  if (m.antenna == nullptr) {
    error_ = "cannot connect the tuner's antenna pin: " + DescribeStatus(uint32_t(s));
    return false;
  }
  // Both ends of the transport connection use the tuner's medium; the capture input is tried only
  // when the tuner output exists, and s holds the status of whichever creation failed.
  m.tunerOut = m.tuner->CreatePin(kTunerTransportPin, bdaTransport, &s, &m.medium);
  if (m.tunerOut != nullptr)
    m.captureIn = m.capture->CreatePin(kCaptureInputPin, bdaTransport, &s, &m.medium);
  if (m.captureIn == nullptr) {
    error_ = "cannot connect the tuner to \"" + result_.capture + "\": " + DescribeStatus(uint32_t(s));
    return false;
  }
  std::vector<uint8_t> format = FirstRange(*m.capture, kCaptureOutputPin);
  if (format.empty()) {
    format = FormatOf(KSDATAFORMAT_TYPE_STREAM, KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT,
                      KSDATAFORMAT_SPECIFIER_NONE, kDefaultFrameBytes);
  }
  m.transport = m.capture->CreatePin(kCaptureOutputPin, format, &s);
  if (m.transport == nullptr) {
    error_ = "cannot create the transport pin of \"" + result_.capture + "\": " + DescribeStatus(uint32_t(s));
    return false;
  }
  // The frames the pin asks for.
  uint32_t frames = kDefaultFrames, frameBytes = kDefaultFrameBytes;
  {
    // The pin's framing replaces the defaults only when it names a non-zero frame count, or a
    // frame size of at least one packet.
    KsRequestResult r = m.transport->Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
                                              KSPROPERTY_TYPE_GET, {}, sizeof(KSALLOCATOR_FRAMING));
    if (NT_SUCCESS(r.status) && r.bytes.size() >= sizeof(KSALLOCATOR_FRAMING)) {
      KSALLOCATOR_FRAMING f;
      std::memcpy(&f, r.bytes.data(), sizeof f);
      if (f.Frames != 0) frames = f.Frames;
      if (f.FrameSize >= kPacket) frameBytes = f.FrameSize;
    }
  }
  // The clock lets completed frames carry valid presentation times and durations.
  if (!NT_SUCCESS(s = m.transport->AssignClock())) {
    error_ = "the transport pin refused a clock: " + DescribeStatus(uint32_t(s));
    return false;
  }
  // The tuner side runs, antenna first, before the transport pin starts.
  for (KsPinHandle* pin : {m.antenna.get(), m.tunerOut.get(), m.captureIn.get()}) {
    if (!NT_SUCCESS(s = pin->SetState(KSSTATE_RUN))) {
      error_ = "the tuner's connection would not run: " + DescribeStatus(uint32_t(s));
      return false;
    }
  }
  // Frames go down once the pin is paused (a stopped pin takes none), then
  // it runs.
  if (!NT_SUCCESS(s = m.transport->SetState(KSSTATE_PAUSE))) {
    error_ = "the transport pin would not pause: " + DescribeStatus(uint32_t(s));
    return false;
  }
  // Each frame must be left pending by the pin; one that completes or fails at once ends the
  // recording.
  for (uint32_t i = 0; i < frames; ++i) {
    KsFrame* f = m.transport->NewFrame(frameBytes);
    if (f == nullptr || m.transport->Submit(f) != STATUS_PENDING) {
      error_ = "cannot queue a frame on the transport pin";
      return false;
    }
  }
  if (!NT_SUCCESS(s = m.transport->SetState(KSSTATE_RUN))) {
    error_ = "the transport pin would not run: " + DescribeStatus(uint32_t(s));
    return false;
  }

  // The duration is cut by the stream's own rate: packets a 100 ns unit,
  // measured over the frames' times from the second frame on (the first
  // frame's time runs from the pin's Run, so it also holds the moment the
  // hardware took to start).
  const double length = m.options.seconds * double(kUnitsPerSecond);
  bool done = false, ok = true;
  // untimedStart is -1 until an untimed frame is seen, lastProgress counts quarter seconds, and
  // lastEnd is where the last timed frame ended.
  int64_t untimedStart = -1, lastProgress = -1, lastEnd = -1;
  // Packets the multiplex sent within the recording (the duration is cut
  // by them), null packets included; the file has them without.
  uint64_t received = 0;
  std::vector<uint8_t> kept;
  std::vector<uint32_t> origin;  // each kept packet's place among those received of its frame
  uint64_t ratePackets = 0;
  int64_t rateUnits = 0;
  // Converts packets to seconds at the measured rate: with 1000 packets over 500,000 units, 2000
  // packets give 0.1 s; 0 until a rate is known.
  const auto secondsOf = [&](uint64_t packets) {
    return ratePackets != 0 ? double(packets) * double(rateUnits) / double(ratePackets) / kUnitsPerSecond : 0;
  };
  TsRecordProgress p;
  // A kind already set, such as Unwritable, is kept; any failure ends the outer loop.
  const auto fail = [&](const std::string& what) {
    error_ = what;
    if (failure_ == TsFailure::None) failure_ = TsFailure::General;
    ok = false;
    done = true;
  };
  while (!done) {
    // Waits for at least one completed frame, for up to the stall timeout.
    if (!m.transport->WaitCompleted(1, m.options.stallTimeoutMs)) {
      char text[128];
      std::snprintf(text, sizeof text,
                    "the transport stream stalled: no frame from the capture pin for %.1f s",
                    m.options.stallTimeoutMs / 1000.0);
      fail(text);
      break;
    }
    // Frames completed after done are taken but neither written nor queued again.
    while (KsFrame* f = m.transport->TakeCompleted()) {
      if (done) continue;
      if (!NT_SUCCESS(f->status)) {
        fail("the transport pin failed a frame: " + DescribeStatus(uint32_t(f->status)));
        continue;
      }
      const KSSTREAM_HEADER& h = *f->header;
      // A trailing partial packet is dropped: 1000 bytes used give 5 packets.
      const uint32_t packets = std::min(h.DataUsed, f->extent) / kPacket;
      const bool dropped = (h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0;
      if (dropped) ++result_.discontinuities;
      int64_t span;
      const ULONG timed = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
      if ((h.OptionsFlags & timed) == timed) {
        // A timed frame that does not start where the previous one ended counts as a time gap.
        if (lastEnd >= 0 && h.PresentationTime.Time != lastEnd) ++result_.timeGaps;
        lastEnd = h.PresentationTime.Time + h.Duration;
        span = h.Duration;
      } else {
        // No clock: the frame is taken to have filled since the last one.
        const int64_t now = Now();
        // The first untimed frame gets a span of 0 and so adds nothing to the rate.
        span = untimedStart < 0 ? 0 : now - untimedStart;
        untimedStart = now;
      }
      // The rate leaves out the first frame, frames marked discontinuous, and frames with no span.
      if (result_.frames > 0 && !dropped && span > 0) {
        ratePackets += packets;
        rateUnits += span;
      }
      ++result_.frames;
      // Packets the duration holds at the rate seen so far (the first frame
      // is kept whole: nothing is known of the rate yet).
      uint32_t keep = packets;
      // E.g. a 2 s length at 1000 packets per 500,000 units is due 40,000 packets; with 39,900
      // received, a 698-packet frame keeps 100 and ends the recording.
      if (ratePackets != 0) {
        const double due = length * double(ratePackets) / double(rateUnits);
        // keep is 0 once received has passed the total, as the first frame, kept whole, can do.
        const uint64_t total = uint64_t(std::llround(due));
        keep = total > received ? uint32_t(std::min<uint64_t>(packets, total - received)) : 0;
        if (received + keep >= total) done = true;
      }
      bool aligned = true;
      // Only the packets being kept are checked for a sync byte at their start.
      for (uint32_t i = 0; i < keep; ++i) aligned &= f->data[i * kPacket] == kSync;
      if (!aligned) {
        fail("the capture pin delivered a frame out of packet alignment");
        continue;
      }
      // Null packets (PID 0x1FFF) only fill the channel's rate: nothing
      // that decodes a program reads them, so the file goes without.
      kept.clear();
      origin.clear();
      for (uint32_t i = 0; i < keep; ++i) {
        const uint8_t* packet = f->data + size_t{i} * kPacket;
        // The PID is the low 5 bits of byte 1 and all of byte 2: 0x1F and 0xFF give 0x1FFF.
        if ((uint32_t(packet[1] & 0x1F) << 8 | packet[2]) == kNullPid) continue;
        kept.insert(kept.end(), packet, packet + kPacket);
        origin.push_back(i);
      }
      // result_.packets before this frame, so the frame's share of a short write can be found.
      const uint64_t writtenBefore = result_.packets;
      if (!kept.empty() && !m.file.Write(kept.data(), kept.size())) {
        // A full disk: the file ends with the last whole packet.
        const uint64_t whole = uint64_t(m.file.Bytes()) / kPacket;
        m.file.Truncate(int64_t(whole * kPacket));
        result_.packets = whole;
        // The frame's packets that reached the file; through origin the seconds count every
        // received packet, null ones included, up to the last one written.
        const uint64_t here = whole - writtenBefore;
        result_.seconds = secondsOf(received + (here > 0 ? origin[here - 1] + 1 : 0));
        // Set before fail so the failure stays Unwritable and Close keeps the part written.
        failure_ = TsFailure::Unwritable;
        // Close says where what is written went.
        fail("cannot write " + OutputName(m.options.output) + ": " + m.file.Reason());
        continue;
      }
      // Only a frame written in full moves the counts forward.
      received += keep;
      result_.packets += origin.size();
      result_.nullPackets += keep - origin.size();
      result_.seconds = secondsOf(received);
      // A recording that ran its length reports exactly the duration asked for.
      if (done) result_.seconds = m.options.seconds;
      p = {result_.seconds, result_.packets, result_.packets * kPacket};
      // Progress is reported at most once per quarter second of recording, and always for the last
      // frame.
      if (progress && (done || int64_t(result_.seconds * 4) != lastProgress)) {
        lastProgress = int64_t(result_.seconds * 4);
        progress(p);
      }
      // The stop request is asked after each frame written; the file so far is kept by Close.
      if (!done && stop && stop()) {
        // Asked to stop: the packets so far are the recording.
        failure_ = TsFailure::Stopped;
        done = true;
      }
      // Frames go back to the pin only while recording, so none is queued once done.
      if (!done && m.transport->Submit(f) != STATUS_PENDING)
        fail("cannot queue a frame on the transport pin");
    }
  }
  // Stop hands every frame still queued back; the tuner side follows.
  s = m.transport->SetState(KSSTATE_STOP);
  while (m.transport->TakeCompleted() != nullptr) {
  }
  // A refused stop is reported only when nothing failed before, so the first message stands.
  if (!NT_SUCCESS(s) && ok) fail("the transport pin would not stop: " + DescribeStatus(uint32_t(s)));
  for (KsPinHandle* pin : {m.captureIn.get(), m.tunerOut.get(), m.antenna.get()}) pin->SetState(KSSTATE_STOP);
  // A stopped recording returns false although its file is kept; failure_ tells it apart from a
  // failure.
  return ok && failure_ != TsFailure::Stopped;
}

// Pins go before the filters that made them, the transport pin first; an unopened file leaves
// nothing to settle.
bool TsRecorder::Close() {
  Impl& m = *impl_;
  m.transport.reset();
  m.captureIn.reset();
  m.tunerOut.reset();
  m.antenna.reset();
  m.capture.reset();
  m.tuner.reset();
  if (!m.file.IsOpen()) return true;
  // Worth keeping: a recording that wrote at least one packet and ended normally, by a stop
  // request, or on a full disk.
  const bool worth =
      recorded_ && result_.packets > 0 &&
      (failure_ == TsFailure::None || failure_ == TsFailure::Stopped || failure_ == TsFailure::Unwritable);
  const std::string name = OutputName(m.options.output);
  // Unwritable with recorded_ set is a write that failed during Record; an output that failed to
  // open never gets here.
  if (failure_ == TsFailure::Unwritable && recorded_) {
    // A full disk: what was written whole is kept, and an earlier
    // recording of the name stays.
    std::string keptAs;
    // KeepPartial reports where the written part went; when it is the output name itself, the
    // message says only that the name holds it.
    if (!worth || !m.file.KeepPartial(&keptAs)) {
      m.file.Discard();
      error_ += "; nothing was kept (" + name + " is as it was)";
      return false;
    }
    char holds[96];
    // E.g. 531 packets are 99,828 bytes, shown as 0.10 MB.
    std::snprintf(holds, sizeof holds, " holds the first %.1f s (%.2f MB)", result_.seconds,
                  double(result_.packets * kPacket) / 1e6);
    error_ += keptAs == m.options.output ? "; " + name + holds
                                         : "; " + name + " is as it was, and " + keptAs + holds;
    return false;
  }
  // A run with nothing worth keeping discards its file and is not an error here.
  if (!worth) {
    m.file.Discard();
    return true;
  }
  // A failure to keep the finished file becomes an unwritable-file failure.
  if (m.file.Keep()) return true;
  return Fail(TsFailure::Unwritable, "cannot write " + name + ": " + m.file.Reason());
}

}  // namespace record
