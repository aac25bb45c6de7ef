// Test harness of the audio encoder filter.
#include "filters/audio_encoder/filter/testing/audio_graph.h"

#include "filters/common/mce_sync.h"

#include <algorithm>

namespace audio_filter_test {

CMediaType PcmType(DWORD rate, WORD channels, WORD bits) {
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = WAVE_FORMAT_PCM;
  wfx.nChannels = channels;
  wfx.nSamplesPerSec = rate;
  wfx.wBitsPerSample = bits;
  // The frame size rounds bits up to whole bytes. For 2 channels of 16 bits that is 4, and at
  // 48000 Hz the byte rate is 192000.
  wfx.nBlockAlign = static_cast<WORD>(channels * ((bits + 7) / 8));
  wfx.nAvgBytesPerSec = rate * wfx.nBlockAlign;
  mt.SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx));
  mt.SetSampleSize(wfx.nBlockAlign);
  return mt;
}

// ---------------------------------------------------------------------------
HRESULT StreamConfig::QueryInterface(REFIID riid, void** object) {
  // Only IAMStreamConfig is answered. Reference counts are fixed, because the harness owns the
  // object.
  if (riid == IID_IAMStreamConfig) {
    *object = static_cast<IAMStreamConfig*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT StreamConfig::SetFormat(AM_MEDIA_TYPE* mt) {
  // A null type, or a format shorter than WAVEFORMATEX, is refused. Otherwise the format is
  // recorded before failSetFormat is checked, so failed calls are recorded too.
  if (mt == nullptr || mt->cbFormat < sizeof(WAVEFORMATEX)) return E_POINTER;
  WAVEFORMATEX wfx;
  std::memcpy(&wfx, mt->pbFormat, sizeof(wfx));
  formatsSet.push_back(wfx);
  return failSetFormat ? E_FAIL : S_OK;
}

HRESULT StreamConfig::GetFormat(AM_MEDIA_TYPE** mt) {
  if (mt == nullptr) return E_POINTER;
  if (failGetFormat) {
    *mt = nullptr;
    return E_FAIL;
  }
  *mt = CreateMediaType(&type_);
  return *mt != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---------------------------------------------------------------------------
HRESULT ScriptedSync::QueryInterface(REFIID riid, void** object) {
  if (riid == IID_IQuorMceSyncControl) {
    *object = static_cast<IQuorMceSyncControl*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT ScriptedSync::SetStreamInfo(LONG streamType, LONG rate, LONG bitRate) {
  std::lock_guard<std::mutex> guard(lock);
  // Only the most recent call's type, rate and bit rate are kept.
  streamInfo = {streamType, rate, bitRate};
  return S_OK;
}

HRESULT ScriptedSync::AddTimeStamp(LONG, LONG count, REFERENCE_TIME startTime, LONG) {
  std::lock_guard<std::mutex> guard(lock);
  reports.push_back({count, startTime});
  // Every report is recorded, even when addResult makes the call fail.
  return addResult;
}

HRESULT ScriptedSync::QuerySync(LONG, LONG* result) {
  std::lock_guard<std::mutex> guard(lock);
  // Once the script runs out, each query answers S_OK with zero frames and zero correction.
  if (nextAnswer >= answers.size()) {
    result[0] = 0;
    result[1] = 0;
    return S_OK;
  }
  const Answer& a = answers[nextAnswer++];
  // On any other code, result is left as the caller had it, but the script still advances.
  if (a.hr == S_OK) {
    result[0] = a.frames;
    result[1] = a.correction;
  }
  return a.hr;
}

// ---------------------------------------------------------------------------
MuxSync::MuxSync() {
  Restart();
}

// The previous engine is replaced by a new audio-only one with the output attached. The granted
// and announced totals carry over.
void MuxSync::Restart() {
  std::lock_guard<std::mutex> guard(lock);
  engine = std::make_unique<CMceMultiplexer>();
  engine->SetStreamMode(kMceStreamModeAudioOnly);
  output.SetKeepBytes(false);
  output.Attach(engine.get());
}

HRESULT MuxSync::QueryInterface(REFIID riid, void** object) {
  if (riid == IID_IQuorMceSyncControl) {
    *object = static_cast<IQuorMceSyncControl*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT MuxSync::SetStreamInfo(LONG streamType, LONG rate, LONG bitRate) {
  std::lock_guard<std::mutex> guard(lock);
  return engine->SetStreamInfo(streamType, rate, bitRate);
}

HRESULT MuxSync::AddTimeStamp(LONG streamType, LONG count, REFERENCE_TIME startTime, LONG frameType) {
  std::lock_guard<std::mutex> guard(lock);
  const HRESULT hr = engine->AddTimeStamp(streamType, count, startTime, frameType);
  // Only successful audio reports count toward announced.
  if (hr == S_OK && streamType == MCESYNC_AUDIO) announced += count;
  return hr;
}

HRESULT MuxSync::QuerySync(LONG streamType, LONG* result) {
  std::lock_guard<std::mutex> guard(lock);
  const HRESULT hr = engine->QuerySync(streamType, result);
  // Only the frames of successful audio answers count toward granted.
  if (hr == S_OK && streamType == MCESYNC_AUDIO) granted += result[0];
  return hr;
}

void MuxSync::Packetize(const uint8_t* data, int32_t length) {
  std::lock_guard<std::mutex> guard(lock);
  // Each coded frame is packetised and interleaved at once, under the same lock as the timing
  // calls.
  engine->PacketizeAudio(data, length);
  engine->Interleave();
}

// ---------------------------------------------------------------------------
AudioGraph::AudioGraph(IBaseFilter* encoderFilter, const Options& o)
    : options(o), streamConfig(PcmType(o.rate, o.channels, o.bits)), encoder(encoderFilter) {
  // The filter is referenced here because the destructor releases it.
  encoder->AddRef();
  dshow_test::CTestSource::Options so;
  so.types = {PcmType(o.rate, o.channels, o.bits)};
  so.bufferSize = o.bufferBytes;
  so.buffers = 8;
  so.paced = o.paced;
  // The source pin exposes streamConfig as its IAMStreamConfig.
  so.pinExtension = &streamConfig;
  const int frameBytes = o.channels * ((o.bits + 7) / 8);
  // For example, 5120 bytes of 2 by 16-bit frames give 1280 frames per buffer.
  const int64_t framesPerBuffer = o.bufferBytes / frameBytes;
  so.fill = [this, frameBytes, framesPerBuffer](IMediaSample* sample, int index) {
    // Buffer indices at or past options.buffers end the stream, so the default of 0 delivers no
    // data.
    if (index >= options.buffers) return false;
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    const int64_t first = index * framesPerBuffer;
    const std::vector<int16_t>* pcm = options.pcm;
    // The given PCM is used only for 4-byte frames and is copied in runs that wrap around. With
    // 1000 frames and buffer 1, first is 1280: 720 frames are copied from frame 280, then 560 from
    // frame 0.
    if (pcm != nullptr && frameBytes == 4 && !pcm->empty()) {
      const size_t frames = pcm->size() / 2;
      for (int64_t k = 0; k < framesPerBuffer;) {
        const size_t at = static_cast<size_t>(first + k) % frames;
        const int64_t n = std::min<int64_t>(framesPerBuffer - k, static_cast<int64_t>(frames - at));
        std::memcpy(p + k * 4, pcm->data() + at * 2, static_cast<size_t>(n) * 4);
        k += n;
      }
    }
    // The generated signal is used only when no PCM vector is given; without a signal function it
    // gives zeros.
    for (int64_t k = 0; pcm == nullptr && k < framesPerBuffer; ++k) {
      for (int c = 0; c < options.channels; ++c) {
        const int16_t v = options.signal ? options.signal(first + k, c) : 0;
        uint8_t* at = p + k * frameBytes + c * (frameBytes / options.channels);
        if (options.bits == 8) {
          // For 8-bit output the top byte is kept and offset by 128 to make it unsigned.
          at[0] = static_cast<uint8_t>((v >> 8) + 128);
        } else {
          std::memcpy(at, &v, 2);
        }
      }
    }
    sample->SetActualDataLength(static_cast<LONG>(framesPerBuffer * frameBytes));
    // Times as the capture pin gives them: from its clock's first stamp on,
    // one buffer's duration apart.
    REFERENCE_TIME start = options.firstStart + first * 10000000 / options.rate;
    // Start and stop come from cumulative frame counts, so the integer division does not
    // accumulate drift. At 48000 Hz, buffer 1 starts 266666 units after firstStart.
    REFERENCE_TIME stop = options.firstStart + (first + framesPerBuffer) * 10000000 / options.rate;
    sample->SetTime(&start, &stop);
    return true;
  };
  source = dshow_test::CTestSource::Create(so);
  dshow_test::CTestSink::Options ko;
  // The sink accepts any audio type and passes the test's timing interface as a filter extension.
  ko.accept = [](const CMediaType& mt) { return mt.majortype == MEDIATYPE_Audio; };
  ko.filterExtension = o.sync;
  ko.keepBytes = o.keepBytes;
  ko.onSample = o.onSample;
  sink = dshow_test::CTestSink::Create(ko);
  graph.graph->AddFilter(source, u"PCM source");
  graph.graph->AddFilter(encoder, kQuorAudioEncoderName);
  graph.graph->AddFilter(sink, u"Timing sink");
  IEnumPins* pins = nullptr;
  encoder->EnumPins(&pins);
  // The first enumerated pin is taken as the input and the second as the output.
  pins->Next(1, &encoderIn, nullptr);
  pins->Next(1, &encoderOut, nullptr);
  pins->Release();
}

HRESULT AudioGraph::Connect() {
  // The encoder-to-sink connection is not attempted if the source-to-encoder one fails.
  HRESULT hr = graph.graph->ConnectDirect(source->OutputPin(), encoderIn, nullptr);
  if (FAILED(hr)) return hr;
  return graph.graph->ConnectDirect(encoderOut, sink->InputPin(), nullptr);
}

AudioGraph::~AudioGraph() {
  // The graph is stopped and the pin references dropped before the filters are removed and
  // released.
  graph.control->Stop();
  SafeRelease(&encoderIn);
  SafeRelease(&encoderOut);
  graph.graph->RemoveFilter(source);
  graph.graph->RemoveFilter(encoder);
  graph.graph->RemoveFilter(sink);
  source->Release();
  sink->Release();
  encoder->Release();
}

std::vector<uint8_t> Stream(const std::vector<dshow_test::ReceivedSample>& samples) {
  std::vector<uint8_t> out;
  // Sample payloads are joined in order of arrival.
  for (const auto& s : samples) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  return out;
}

}  // namespace audio_filter_test
