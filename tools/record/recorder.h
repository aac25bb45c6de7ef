// Recorder: what the media application does with the card and the encoder
// filters. It registers the three filters' servers, makes them through
// CoCreateInstance, builds the graph
//
//   source video -> video encoder -> multiplexer VideoIn
//   source audio -> audio encoder -> multiplexer AudioIn
//                                    multiplexer MuxOut -> file
//
// runs it until the file has received the end of the stream, and stops it.
// The source is the card (CardSource: the driver on the simulated card, its
// capture filter's pins through the kernel-streaming proxy, each followed by
// a CCaptureTap that cuts the recording's length out of the live stream) or
// the generated test picture and tone (CTestPatternSource). The video
// encoder reads the TV standard, and the multiplexer whether it is a radio,
// from the graph's tuner: with the card the driver's analog tuner filter
// through the proxy (which the card source tunes), with the test source a
// pinless stand-in carrying the options' standard and mode.
//
// The file is written under a temporary name (OutputFile) and takes the
// target's name only when the recording is kept: a whole one, one stopped
// on request, one cut short by the card's removal or a full disk. Nothing
// else changes the target.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tools/record/exit_status.h"
#include "tools/record/file_sink.h"
#include "tools/record/test_source.h"

namespace cardhost {
class CardHost;
}

namespace record {

class CardSource;
class CMuxGate;
class CTapTimeline;
class CCaptureTap;

enum class Source { Card, Test };
// Secam is SECAM L (France: the picture on a positive carrier); SecamDk is
// SECAM D/K (the east: a negative carrier, the sound 6.5 MHz above).
enum class TvStandard { Ntsc, Pal, Secam, SecamDk };
enum class VideoInput { Tuner, Composite, SVideo };
// The plan a channel number is of: the standard's (US for ntsc, European
// for pal and secam), or the one a channel name said.
enum class ChannelPlan { OfStandard, Us, Europe };

struct RecordOptions {
  std::string output = "recording.mpg";
  double seconds = 10.0;
  Source source = Source::Card;
  TvStandard standard = TvStandard::Ntsc;
  // -s named the standard: a source that sends another one is refused
  // (otherwise the recording follows the source). -s secam names both
  // SECAMs: the one the source sends is recorded.
  bool standardGiven = false;
  bool radio = false;      // FM radio: the audio alone, an audio-only program stream
  bool videoOnly = false;  // no audio encoder in the graph
  bool realTime = false;   // paced by the wall clock, else as fast as the encoders go
  // The card: its board type (empty: the default), what to tune (a channel
  // of the standard's plan, or a frequency in Hz; radio: the FM frequency)
  // and which input to record.
  std::string board;
  int channel = 0;
  ChannelPlan plan = ChannelPlan::OfStandard;
  std::string channelName;  // as typed (for messages)
  int64_t frequency = 0;
  VideoInput input = VideoInput::Tuner;
};

// Bounds the C library's heap to two arenas for the rest of the program.
// The recording's dozen threads (proxy readers, encoder and multiplexer
// workers, the card's) allocate and free picture-sized blocks at once; left
// alone, a thread that finds its arena busy moves to a new one, up to eight
// per core, and every arena keeps what it once held: an analog recording's
// memory then climbs by some 35 kB a minute, for hours. Two arenas hold it
// flat at the same speed. A program that records calls it first.
void BoundHeapArenas();

// The channel recorded when none is named: 3 (ntsc), 5 (pal), 23 (secam).
int DefaultChannel(TvStandard standard);
// The vision carrier of a channel in a plan (US broadcast 2-69; European
// E2-E12 and 21-69; OfStandard: the US plan for ntsc, else the European),
// or 0 when the plan has no such channel.
int64_t ChannelFrequency(TvStandard standard, int channel, ChannelPlan plan = ChannelPlan::OfStandard);
// "ntsc", "pal", "secam".
const char* StandardName(TvStandard standard);

// Why a recording did not end as asked, for the exit status.
enum class Failure {
  None,
  General,
  NoSuchChannel,
  NoSignal,
  Unwritable,
  CardRemoved,
  WrongStandard,  // the source sends another standard than the one given
  Stopped,        // a stop was asked for; the file is complete up to it
};
int ExitStatus(Failure failure);

struct ServerPaths {
  std::string video, audio, mux;
};

struct RecordProgress {
  double mediaSeconds = 0;  // of the recording, gone to the encoders
  double totalSeconds = 0;  // asked for
  int64_t bytes = 0;        // in the file
  double wallSeconds = 0;   // since the recording's first sample (start-up apart)
  bool starting = false;    // the card: no sample has come yet (it starts, tunes, settles)
};

class Recorder {
 public:
  Recorder(const RecordOptions& options, const ServerPaths& servers);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // False with Error() set when something cannot be made or connected
  // (the output file among them), the card cannot be tuned, or the source
  // sends another standard than the one given. From the card it follows
  // the standard the source sends when none was given (Standard()).
  bool Build();
  // Runs to the end of the stream, calling progress every interval; false
  // with Error() set when the graph fails, the file cannot be written, the
  // card leaves, there is no signal, or a stop was asked for (Stopped: the
  // file is complete up to where it stopped).
  bool Run(const std::function<void(const RecordProgress&)>& progress, int intervalMs = 250);
  // Ends the recording where it is, as its end would (any thread; Run sees
  // it within its interval).
  void RequestStop(const std::string& why);
  // The standard recorded (the card: the source's, when none was given).
  TvStandard Standard() const { return options_.standard; }
  const std::string& Error() const { return error_; }
  Failure FailureKind() const { return failure_; }
  RecordProgress Progress() const;
  int64_t PicturesDelivered() const;
  int64_t SamplesDelivered() const;
  // Pictures the card's times say were lost on the way (the card only).
  int64_t PicturesLost() const;
  // Copies of the last picture that took their place (the card only, on
  // its own time).
  int64_t PicturesRepeated() const;
  // Audio sample frames the card's times say were lost within the
  // recording (the card only).
  int64_t SamplesLost() const;

  // The card only: tunes elsewhere while recording (the recording goes on);
  // false with Error() set as Build's tuning.
  bool Retune(int channel, int64_t frequency = 0);
  // The name of the graph's filter the encoders read the standard and the
  // radio mode from (the first that answers IAMTVTuner, as they look), and
  // the standard it answers (an AnalogVideoStandard bit; 0 for none). With
  // the card it is the driver's analog tuner filter: "Analog TV Tuner".
  std::string GraphTuner(long* standard = nullptr) const;
  // The card's host (null for the test source), for tests and tools that
  // work on the card while it records.
  cardhost::CardHost* Host();
  // The card only: stops the graph, takes the card's filters out of it and
  // stops the card (the destructor does it otherwise); false with the
  // card's problems in Error() when the driver left something behind.
  bool StopCard();

 private:
  bool Fail(const std::string& what, HRESULT hr = S_OK, Failure kind = Failure::General);
  // Whether the graph told of a lost device (the card left the bus).
  bool DeviceLost();
  // The card's time hold reads the graph's pins: cleared before they stop.
  void ReleaseTimeHold();
  bool BuildCard(IPin* videoIn, IPin* audioIn);
  // Tunes (or selects the baseband input) and checks the standard the
  // decoder locks to; follows the source's when none was given.
  bool TuneCard();
  // Ends every stream where the recording is now (a stop).
  void Cut();
  bool BuildTestSource(IPin* videoIn, IPin* audioIn);
  IBaseFilter* MakeFilter(REFCLSID clsid, const char* name);
  bool Connect(IPin* out, IPin* in, const char* what);

  RecordOptions options_;
  ServerPaths servers_;
  std::string error_;
  Failure failure_ = Failure::None;
  bool comInitialized_ = false;
  IFilterGraph2* graph_ = nullptr;
  IMediaControl* control_ = nullptr;
  IMediaEvent* events_ = nullptr;
  CBaseFilter* tuner_ = nullptr;
  CTestPatternSource* source_ = nullptr;
  IBaseFilter* videoEncoder_ = nullptr;
  IBaseFilter* audioEncoder_ = nullptr;
  IBaseFilter* mux_ = nullptr;
  CMuxGate* gate_ = nullptr;  // holds the multiplexer on the card's own time
  CFileSink* sink_ = nullptr;
  std::atomic<bool> stopRequested_{false};
  std::mutex stopLock_;
  std::string stopReason_;  // under stopLock_
  bool cut_ = false;
  // The card path.
  std::unique_ptr<CardSource> card_;
  std::unique_ptr<CTapTimeline> timeline_;
  CCaptureTap* videoTap_ = nullptr;
  CCaptureTap* audioTap_ = nullptr;
};

}  // namespace record
