// Recorder: what the media application does with the encoder filters. It
// registers the three filters' servers, makes them through CoCreateInstance,
// builds the graph
//
//   source "Video" -> video encoder -> multiplexer VideoIn
//   source "Audio" -> audio encoder -> multiplexer AudioIn
//                                      multiplexer MuxOut -> file
//
// with a tuner stand-in in the graph (it tells the video encoder the TV
// standard and the multiplexer whether it is a radio), runs it until the
// file has received the end of the stream, and stops it.
#pragma once

#include <functional>
#include <string>

#include "tools/record/file_sink.h"
#include "tools/record/test_source.h"

namespace record {

struct RecordOptions {
  std::string output = "recording.mpg";
  double seconds = 10.0;
  bool pal = false;
  bool radio = false;      // FM radio: the audio alone, an audio-only program stream
  bool videoOnly = false;  // no audio encoder in the graph
  bool realTime = false;   // paced by the wall clock, else as fast as the encoders go
};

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
  RecordProgress Progress() const;
  int64_t PicturesDelivered() const;
  int64_t SamplesDelivered() const;

 private:
  bool Fail(const std::string& what, HRESULT hr = S_OK);
  IBaseFilter* MakeFilter(REFCLSID clsid, const char* name);
  bool Connect(IPin* out, IPin* in, const char* what);

  RecordOptions options_;
  ServerPaths servers_;
  std::string error_;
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
};

}  // namespace record
