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
// the generated test picture and tone (CTestPatternSource). A tuner in the
// graph tells the video encoder the TV standard and the multiplexer whether
// it is a radio: the card's tuner proxy where it answers for it, else a
// stand-in.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/record/file_sink.h"
#include "tools/record/test_source.h"

namespace cardhost {
class CardHost;
}

namespace record {

class CardSource;
class CTapTimeline;
class CCaptureTap;

enum class Source { Card, Test };
enum class TvStandard { Ntsc, Pal, Secam };
enum class VideoInput { Tuner, Composite, SVideo };

struct RecordOptions {
  std::string output = "recording.mpg";
  double seconds = 10.0;
  Source source = Source::Card;
  TvStandard standard = TvStandard::Ntsc;
  bool radio = false;      // FM radio: the audio alone, an audio-only program stream
  bool videoOnly = false;  // no audio encoder in the graph
  bool realTime = false;   // paced by the wall clock, else as fast as the encoders go
  // The card: its board type (empty: the default), what to tune (a channel
  // of the standard's plan, or a frequency in Hz; radio: the FM frequency)
  // and which input to record.
  std::string board;
  int channel = 0;
  int64_t frequency = 0;
  VideoInput input = VideoInput::Tuner;
};

// The channel recorded when none is named: 3 (ntsc), 5 (pal), 23 (secam).
int DefaultChannel(TvStandard standard);
// The vision carrier of a channel in the standard's plan (ntsc: US
// broadcast 2-69; pal and secam: European E2-E12 and 21-69), or 0 when the
// plan has no such channel.
int64_t ChannelFrequency(TvStandard standard, int channel);

// Why a recording failed, for the exit status.
enum class Failure { None, General, NoSuchChannel, NoSignal, Unwritable, CardRemoved };

struct ServerPaths {
  std::string video, audio, mux;
};

struct RecordProgress {
  double mediaSeconds = 0;
  int64_t bytes = 0;
  double wallSeconds = 0;
};

class Recorder {
 public:
  Recorder(const RecordOptions& options, const ServerPaths& servers);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // False with Error() set when something cannot be made or connected
  // (the output file among them).
  bool Build();
  // Runs to the end of the stream, calling progress every interval; false
  // with Error() set when the graph fails or the file cannot be written.
  bool Run(const std::function<void(const RecordProgress&)>& progress, int intervalMs = 250);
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
  CFileSink* sink_ = nullptr;
  double startWall_ = 0;
  // The card path.
  std::unique_ptr<CardSource> card_;
  std::unique_ptr<CTapTimeline> timeline_;
  CCaptureTap* videoTap_ = nullptr;
  CCaptureTap* audioTap_ = nullptr;
};

}  // namespace record
