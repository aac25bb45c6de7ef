// The digital path of the recorder: what a network provider and a
// transport-stream sink do with a card's BDA filters. It finds the card's BDA
// tuner filter of the delivery system and the transport-stream capture
// filter behind it (the one whose input medium is the tuner output's),
// tunes through the tuner's BDA property sets inside a change set, reads the
// lock back from the signal statistics, connects tuner and capture filter
// by their medium, runs the capture filter's transport pin and writes the
// packets to a .ts file for the recording's duration, by the frames' times,
// without the null packets that only fill the channel's rate.
//
// The header uses plain types only, so the graph side of the recorder can
// include it; the kernel-streaming client is forward declared. The calling
// thread should stay in the kernel for the recorder's whole life (a
// KernelAttachScope around it): on a machine running as fast as possible,
// virtual time then moves only while the recorder waits for the card, so
// the card never runs ahead of the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KsClient;

namespace record {

enum class Delivery { Dvbt, Dvbc, Atsc, Dvbs };

// "dvbt", "dvbc", "atsc", "dvbs".
std::optional<Delivery> ParseDelivery(std::string_view name);
const char* DeliveryName(Delivery delivery);  // "DVB-T" ...

struct DigitalTuning {
  Delivery delivery = Delivery::Dvbt;
  uint64_t frequencyHz = 0;        // the multiplex's centre (DVB-S: the downlink frequency)
  uint32_t bandwidthMhz = 8;       // DVB-T
  uint32_t symbolRate = 0;         // DVB-C and DVB-S, symbols a second
  uint32_t modulation = 0;         // a BDA modulation type; 0: the delivery's own
  bool horizontal = true;          // DVB-S polarisation
  uint32_t lnbLowKhz = 9'750'000;  // DVB-S universal LNB
  uint32_t lnbHighKhz = 10'600'000;
  uint32_t lnbSwitchKhz = 11'700'000;
};

// The digital channels of the card's air (the default RF scene): their
// names and tuning.
struct DigitalChannel {
  std::string name;
  DigitalTuning tuning;
};
const std::vector<DigitalChannel>& DigitalChannels();
// By name in any case, spaces, '-' and '_' left out ("atsc33" finds
// "ATSC 33").
std::optional<DigitalTuning> FindDigitalChannel(std::string_view name);
// A channel name as names are compared: upper case, without spaces, '-'
// and '_' ("ATSC 33" -> "ATSC33").
std::string FoldName(std::string_view name);

// "DVB-T 506.000 MHz", "DVB-S 11494.000 MHz H, 27500 ksym/s".
std::string Describe(const DigitalTuning& tuning);

struct TsRecordOptions {
  DigitalTuning tuning;
  std::string output = "recording.ts";
  double seconds = 10.0;
  uint32_t lockTimeoutMs = 3000;   // from the change set's commit
  uint32_t stallTimeoutMs = 2000;  // with no frame back from the capture pin
};

struct TsRecordProgress {
  double mediaSeconds = 0;  // by the frames' times
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

// Why a digital recording did not end as asked (the exit statuses of
// exit_status.h follow from it).
enum class TsFailure { None, General, NoSignal, Unwritable, Stopped };

struct TsRecordResult {
  uint64_t packets = 0;          // written
  uint64_t nullPackets = 0;      // received within the recording and left out (PID 0x1FFF)
  uint64_t frames = 0;           // taken back from the capture pin
  uint64_t discontinuities = 0;  // frames the driver flagged: packets lost before them
  uint64_t timeGaps = 0;         // timed frames not starting where the one before ended
  double seconds = 0;            // the packets' span by the frames' times
  int32_t signalStrength = 0;
  int32_t signalQuality = 0;
  std::string tuner;  // friendly names of the filters used
  std::string capture;
};

class TsRecorder {
 public:
  TsRecorder(KsClient& client, const TsRecordOptions& options);
  ~TsRecorder();
  TsRecorder(const TsRecorder&) = delete;
  TsRecorder& operator=(const TsRecorder&) = delete;

  // Finds and opens the two filters and makes the output file (a
  // temporary one beside the target: see OutputFile). False with Error()
  // set (no tuner of the delivery, no capture filter behind it, an
  // unwritable folder).
  bool Open();
  // Tunes and waits for lock. False with Error() set ("no lock ...",
  // Failure() NoSignal).
  bool Tune();
  // Connects, runs the transport pin and writes until the duration is in
  // the file, or `stop` answers true (Failure() Stopped; the packets so
  // far are the recording), then stops. False with Error() set (a stall, a
  // refused state change, a write error: the file ends with the last whole
  // packet written, and Error() says how long that is).
  bool Record(const std::function<void(const TsRecordProgress&)>& progress = {},
              const std::function<bool()>& stop = {});
  // Closes pins and filters; the file becomes the target when the
  // recording is worth keeping (whole, or stopped, with packets in it),
  // else it is removed and the target stays as it was. One cut short by a
  // full disk is kept too, beside an existing target
  // (OutputFile::KeepPartial), and Error() says where. False when keeping
  // failed, or after a full disk.
  bool Close();

  const std::string& Error() const { return error_; }
  TsFailure Failure() const { return failure_; }
  const TsRecordResult& Result() const { return result_; }

 private:
  struct Impl;
  bool Fail(TsFailure kind, const std::string& what);

  std::unique_ptr<Impl> impl_;
  std::string error_;
  TsFailure failure_ = TsFailure::None;
  bool recorded_ = false;  // Record ran: its packets are worth keeping
  TsRecordResult result_;
};

}  // namespace record
