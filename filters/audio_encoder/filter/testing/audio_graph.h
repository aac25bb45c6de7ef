// Test harness of the audio encoder filter: a PCM source shaped like the
// capture driver's audio pin, the timing interface backed by the real
// multiplexer engine (audio only) or scripted answer by answer, and the
// graph that joins them to the filter.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "filters/audio_encoder/filter/audio_encoder_filter.h"
#include "filters/ps_mux/mce_multiplexer.h"
#include "filters/ps_mux/testing/ps_test_support.h"
#include "platform/dshow/testing/test_filters.h"

namespace audio_filter_test {

// PCM 2 x 16 bit (or as asked) in a WAVEFORMATEX type.
CMediaType PcmType(DWORD rate, WORD channels = 2, WORD bits = 16);

// IAMStreamConfig of the source pin: GetFormat answers its type; SetFormat
// records the format; either fails when asked to.
class StreamConfig final : public IAMStreamConfig {
 public:
  explicit StreamConfig(const CMediaType& type) : type_(type) {}
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT GetNumberOfCapabilities(int*, int*) override { return E_NOTIMPL; }
  HRESULT GetStreamCaps(int, AM_MEDIA_TYPE**, BYTE*) override { return E_NOTIMPL; }
  std::vector<WAVEFORMATEX> formatsSet;
  bool failSetFormat = false;
  bool failGetFormat = false;

 private:
  CMediaType type_;
};

// The timing interface answered by a script (tests of the sample path).
class ScriptedSync final : public IQuorMceSyncControl {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT SetStreamInfo(LONG streamType, LONG rate, LONG bitRate) override;
  HRESULT AddTimeStamp(LONG streamType, LONG count, REFERENCE_TIME startTime, LONG frameType) override;
  HRESULT QuerySync(LONG streamType, LONG* result) override;

  struct Report {
    LONG count;
    REFERENCE_TIME start;
  };
  std::mutex lock;
  std::vector<Report> reports;
  std::vector<LONG> streamInfo;  // type, rate, bit rate of the last SetStreamInfo
  HRESULT addResult = S_OK;
  // The next QuerySync answers: result code and the two values (written only
  // on S_OK).
  struct Answer {
    HRESULT hr;
    LONG frames;
    LONG correction;
  };
  std::vector<Answer> answers;
  size_t nextAnswer = 0;
};

// The timing interface backed by the real multiplexer engine, audio only: it
// also packs the coded frames the sink receives into a program stream.
class MuxSync final : public IQuorMceSyncControl {
 public:
  MuxSync();
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT SetStreamInfo(LONG streamType, LONG rate, LONG bitRate) override;
  HRESULT AddTimeStamp(LONG streamType, LONG count, REFERENCE_TIME startTime, LONG frameType) override;
  HRESULT QuerySync(LONG streamType, LONG* result) override;
  // A coded frame arrived at the sink.
  void Packetize(const uint8_t* data, int32_t length);
  // A new engine, as the multiplexer makes at every start.
  void Restart();

  std::mutex lock;
  std::unique_ptr<CMceMultiplexer> engine;
  psmux_test::TestOutput output{2048};
  int64_t granted = 0;
  int64_t announced = 0;
};

// Source -> encoder -> sink in a graph. The encoder is given (made through
// CoCreateInstance from its library, or directly); the sink answers the
// timing interface the test gives it.
struct AudioGraph {
  struct Options {
    DWORD rate = 48000;
    WORD channels = 2;
    WORD bits = 16;
    LONG bufferBytes = 5120;  // the capture pin's buffer
    int buffers = 0;
    // The source delivers only what the test allows (Allow); off: all buffers, then end of stream.
    bool paced = false;
    REFERENCE_TIME firstStart = 1234567;
    IQuorMceSyncControl* sync = nullptr;
    bool keepBytes = true;
    std::function<void(IMediaSample*)> onSample;
    // Sample k of channel c (16-bit).
    std::function<int16_t(int64_t k, int c)> signal;
    // Or the interleaved 16-bit PCM itself (copied buffer by buffer, wrapping around).
    const std::vector<int16_t>* pcm = nullptr;
  };
  AudioGraph(IBaseFilter* encoder, const Options& options);
  ~AudioGraph();
  HRESULT Connect();

  Options options;
  dshow_test::TestGraph graph;
  StreamConfig streamConfig;
  dshow_test::CTestSource* source = nullptr;
  IBaseFilter* encoder = nullptr;
  dshow_test::CTestSink* sink = nullptr;
  IPin* encoderIn = nullptr;
  IPin* encoderOut = nullptr;
};

// Joined coded frames of a sink's samples.
std::vector<uint8_t> Stream(const std::vector<dshow_test::ReceivedSample>& samples);

}  // namespace audio_filter_test
