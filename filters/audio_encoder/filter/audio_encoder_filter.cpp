// The audio encoder filter: settings, media types and the sample path.
#include "filters/audio_encoder/filter/audio_encoder_filter.h"

#include <algorithm>

#include "filters/common/mce_sync.h"

namespace audio_encoder {
namespace {

// kbit/s by bitrate_index for Layer I. Entry 0 is never read, because every reader first limits
// the index to 1..14. For example, index 14 gives 448.
constexpr int kLayerIKbps[15] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
// The same for Layer II. Index 14 gives 384, which LayerIIBitRate turns into 384000 bit/s.
constexpr int kLayerIIKbps[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
// bitrate_index for BitRateCode 1..18.
constexpr uint32_t kCodeToLayerI[18] = {1, 11, 11, 2, 11, 3, 11, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
// Several codes share an index, so a code written and read back can differ. In Layer II, code 17
// maps to index 14, and index 14 maps back to code 16. In Layer I, code 2 maps to index 11 and
// back to code 15.
constexpr uint32_t kCodeToLayerII[18] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 13, 14, 14, 14, 14};
// BitRateCode for bitrate_index 1..14.
constexpr int kLayerIToCode[14] = {1, 4, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
constexpr int kLayerIIToCode[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};

// Time units per second, so one sample at 48000 Hz is 208 units after truncation.
constexpr REFERENCE_TIME kUnits = 10000000;  // 100 ns per second

// Multiplies before dividing so that no precision is lost to whole-second steps. The result
// truncates: 1152 samples at 48000 Hz give 240000 (24 ms). A rate of 0 gives 0 rather than a
// division by zero.
REFERENCE_TIME SamplesToTime(uint64_t samples, uint32_t rate) {
  return rate == 0 ? 0 : static_cast<REFERENCE_TIME>(samples * static_cast<uint64_t>(kUnits) / rate);
}

}  // namespace

// Any layer other than 1 reads the Layer II column, so layer 3 behaves like layer 2.
uint32_t BitRateIndexForCode(uint32_t layer, int code) {
  if (code < 1 || code > 18) return layer == 1 ? 11 : 14;
  return layer == 1 ? kCodeToLayerI[code - 1] : kCodeToLayerII[code - 1];
}

// Gives 0 for an index outside 1..14. GetEncoderSettings treats 0 as an invalid stored index.
int BitRateCodeForIndex(uint32_t layer, uint32_t index) {
  if (index < 1 || index > 14) return 0;
  return layer == 1 ? kLayerIToCode[index - 1] : kLayerIIToCode[index - 1];
}

LONG LayerIIBitRate(uint32_t index) {
  // For example, index 1 gives 32000 and index 15 gives 0.
  return index >= 1 && index <= 14 ? kLayerIIKbps[index] * 1000 : 0;
}

int LayerBitRateKbps(uint32_t layer, uint32_t index) {
  // For example, layer 1 with index 14 gives 448, and layer 2 with index 14 gives 384.
  if (index < 1 || index > 14) return 0;
  return layer == 1 ? kLayerIKbps[index] : kLayerIIKbps[index];
}

// ---------------------------------------------------------------------------
// Object
// ---------------------------------------------------------------------------
CUnknown* CQuorAudioEncoder::CreateInstance(IUnknown* outer, HRESULT* phr) {
  // The nothrow allocation turns an out-of-memory condition into a null pointer and E_OUTOFMEMORY
  // instead of an exception.
  auto* filter = new (std::nothrow) CQuorAudioEncoder(outer, phr);
  if (filter == nullptr) {
    if (phr != nullptr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  // The constructor cannot report a failed FIFO or work-buffer allocation, so both are checked
  // here. The filter is deleted before any caller holds it.
  if (!filter->fifo_.Ok() || filter->work_ == nullptr) {
    delete filter;
    if (phr != nullptr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  return filter;
}

// phr is not written here; CreateInstance detects failure afterwards. The work buffer is
// value-initialised to zeros.
CQuorAudioEncoder::CQuorAudioEncoder(IUnknown* outer, HRESULT*)
    : CTransformFilter("Quorvel MCE MPEG Audio Encoder", outer, CLSID_QuorAudioEncoder),
      work_(new (std::nothrow) uint8_t[kWorkBytes]()) {}

// Releases the sync reference if StopStreaming has not already released it.
CQuorAudioEncoder::~CQuorAudioEncoder() {
  if (sync_ != nullptr) sync_->Release();
}

HRESULT CQuorAudioEncoder::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IQuorAudioEncoder) return GetInterface(static_cast<IQuorAudioEncoder*>(this), object);
  if (riid == IID_ISpecifyPropertyPages)
    return GetInterface(static_cast<ISpecifyPropertyPages*>(this), object);
  // All four interfaces are answered with the single IMSVidEncoder pointer, because each is a base
  // of IMSVidEncoder.
  if (riid == IID_IMSVidEncoder || riid == IID_IMSVidFeature || riid == IID_IMSVidDevice ||
      riid == IID_IDispatch)
    return GetInterface(static_cast<IMSVidEncoder*>(this), object);
  if (riid == IID_IEncoderAPI) return GetInterface(static_cast<IEncoderAPI*>(this), object);
  // Checked before the base class so that the base can never answer it. The out pointer is
  // cleared, as COM requires on failure.
  if (riid == IID_ICodecAPI) {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  return CTransformFilter::NonDelegatingQueryInterface(riid, object);
}

namespace {

// A set through ICodecAPI changes no parameter here: an empty list.
HRESULT NoParameterChanged(GUID** changed, ULONG* count) {
  // Both out parameters must be present. The list stays empty, so there is nothing for the caller
  // to free.
  if (changed == nullptr || count == nullptr) return E_POINTER;
  *changed = nullptr;
  *count = 0;
  return S_OK;
}

}  // namespace

HRESULT CQuorAudioEncoder::SetValueWithNotify(const GUID*, VARIANT*, GUID** changed, ULONG* count) {
  return NoParameterChanged(changed, count);
}

HRESULT CQuorAudioEncoder::SetAllDefaultsWithNotify(GUID** changed, ULONG* count) {
  return NoParameterChanged(changed, count);
}

HRESULT CQuorAudioEncoder::SetAllSettingsWithNotify(IStream*, GUID** changed, ULONG* count) {
  return NoParameterChanged(changed, count);
}

// A count of 0 tells IDispatch callers that GetTypeInfo has nothing to give.
HRESULT CQuorAudioEncoder::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT CQuorAudioEncoder::get_VideoEncoderInterface(IUnknown** encoder) {
  if (encoder == nullptr) return E_POINTER;
  // GetInterface adds a reference. Both encoder faces hand out the same IEncoderAPI pointer.
  return GetInterface(static_cast<IEncoderAPI*>(this), reinterpret_cast<void**>(encoder));
}

HRESULT CQuorAudioEncoder::get_AudioEncoderInterface(IUnknown** encoder) {
  if (encoder == nullptr) return E_POINTER;
  return GetInterface(static_cast<IEncoderAPI*>(this), reinterpret_cast<void**>(encoder));
}

// The caller owns pElems and frees it with CoTaskMemFree. On allocation failure the count is reset
// to 0, so no element is read.
HRESULT CQuorAudioEncoder::GetPages(CAUUID* pages) {
  if (pages == nullptr) return E_POINTER;
  pages->cElems = 1;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (pages->pElems == nullptr) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pages->pElems[0] = CLSID_QuorAudioEncoderPropPage;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------
AudioEncoderSettings CQuorAudioEncoder::Settings() const {
  // Each atomic is loaded separately, so the five values are not read as one snapshot.
  return AudioEncoderSettings{bitRateIndex_.load(), quality_.load(), mode_.load(), layer_.load(),
                              sampleRate_.load()};
}

HRESULT CQuorAudioEncoder::GetEncoderSettings(int* layer, int* bitRateCode, int* mode, int* quality,
                                              int* sampleRate) {
  if (layer == nullptr || bitRateCode == nullptr || mode == nullptr || quality == nullptr ||
      sampleRate == nullptr)
    return E_POINTER;
  const AudioEncoderSettings s = Settings();
  *sampleRate = static_cast<int>(s.SampleRate);
  // The checks stop at the first bad value, so on E_FAIL the outputs before it are already
  // written. sampleRate is always written, and layer is written before mode is checked.
  if (s.Layer != 1 && s.Layer != 2) return E_FAIL;
  *layer = static_cast<int>(s.Layer);
  if (s.Mode < 1 || s.Mode > 3) return E_FAIL;
  *mode = static_cast<int>(s.Mode);
  // A read also rewrites stereoFlag_ from the stored mode: 0 for mode 2, 1 otherwise.
  stereoFlag_ = s.Mode == 2 ? 0 : 1;
  if (s.Quality < 1 || s.Quality > 4) return E_FAIL;
  *quality = static_cast<int>(s.Quality);
  const int code = BitRateCodeForIndex(s.Layer, s.BitRateIndex);
  if (code == 0) return E_FAIL;
  *bitRateCode = code;
  return S_OK;
}

HRESULT CQuorAudioEncoder::SetEncoderSettings(int layer, int bitRateCode, int mode, int quality,
                                              int sampleRate) {
  sampleRate_ = static_cast<uint32_t>(sampleRate);
  const uint32_t newLayer = layer == 1 ? 1 : 2;
  layer_ = newLayer;
  const uint32_t newMode = mode >= 1 && mode <= 3 ? static_cast<uint32_t>(mode) : 1;
  mode_ = newMode;
  stereoFlag_ = newMode == 2 ? 0 : 1;
  quality_ = quality == 1 || quality == 3 || quality == 4 ? static_cast<uint32_t>(quality) : 2;
  bitRateIndex_ = BitRateIndexForCode(newLayer, bitRateCode);
  // A new rate is negotiated again: input first, then output.
  ReconnectPin(GetPin(0), nullptr);
  // The output type is built from the input pin's current type and inputRate_, so the input must
  // be settled before the output reconnects.
  ReconnectPin(GetPin(1), nullptr);
  return S_OK;
}

// Uses the same values as the field initialisers. Unlike SetEncoderSettings, it triggers no
// reconnection.
HRESULT CQuorAudioEncoder::SetDefaultSettings() {
  bitRateIndex_ = 14;
  quality_ = 1;
  mode_ = 1;
  stereoFlag_ = 1;
  layer_ = 2;
  sampleRate_ = 48000;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Media types
// ---------------------------------------------------------------------------
HRESULT CQuorAudioEncoder::CheckInputType(const CMediaType* mtIn) {
  if (mtIn == nullptr) return E_POINTER;
  if (mtIn->majortype != MEDIATYPE_Audio || mtIn->subtype != MEDIASUBTYPE_PCM ||
      mtIn->formattype != FORMAT_WaveFormatEx || mtIn->cbFormat < sizeof(WAVEFORMATEX) ||
      mtIn->pbFormat == nullptr)
    return E_INVALIDARG;
  // Reading from a local copy means the fields are never accessed through pbFormat directly,
  // whatever its alignment.
  WAVEFORMATEX wfx;
  std::memcpy(&wfx, mtIn->pbFormat, sizeof(wfx));
  // Only one- or two-channel PCM at exactly the configured rate passes; bits per sample are not
  // checked. For example, a 44100 Hz input is refused while sampleRate_ holds 48000.
  if (wfx.wFormatTag != WAVE_FORMAT_PCM || (wfx.nChannels != 1 && wfx.nChannels != 2) ||
      wfx.nSamplesPerSec != sampleRate_.load())
    return E_INVALIDARG;
  return S_OK;
}

void CQuorAudioEncoder::RecordInputFormat(const CMediaType& mt) {
  if (mt.cbFormat < sizeof(WAVEFORMATEX) || mt.pbFormat == nullptr) return;
  WAVEFORMATEX wfx;
  std::memcpy(&wfx, mt.pbFormat, sizeof(wfx));
  inputChannels_ = wfx.nChannels;
  inputRate_ = wfx.nSamplesPerSec;
  // Rounds bits up to whole bytes, with a floor of 1: 16 bits gives 2, 20 gives 3, and 0 gives 1.
  inputBytesPerSample_ = std::max<uint32_t>(1, (wfx.wBitsPerSample + 7u) / 8u);
  // inputFormat_ is 18 bytes, the size of WAVEFORMATEX, so only the base structure is kept and no
  // extension bytes.
  std::memcpy(inputFormat_, &wfx, sizeof(inputFormat_));
}

HRESULT CQuorAudioEncoder::SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) {
  // What the accepted input carries is kept when the connection is made (a
  // type only checked does not change it).
  if (dir == PINDIR_INPUT) RecordInputFormat(*mt);
  return S_OK;
}

void CQuorAudioEncoder::ApplyCarriedType(IMediaSample* sample) {
  // A new type on a sample (the source switched its format, e.g. after
  // SetFormat at the start) describes this buffer and every later one. The
  // input pin has already checked it.
  AM_MEDIA_TYPE* carried = nullptr;
  // S_FALSE means the sample carries no new type. Only S_OK with a non-null pointer continues.
  if (sample->GetMediaType(&carried) != S_OK || carried == nullptr) return;
  // The type is copied into a CMediaType before DeleteMediaType frees the original and its format
  // block.
  const CMediaType type(*carried);
  DeleteMediaType(carried);
  // A carried type that fails the check, such as one with another rate, leaves the recorded format
  // unchanged. The sample is still handled with the previous format.
  if (CheckInputType(&type) == S_OK) RecordInputFormat(type);
}

HRESULT CQuorAudioEncoder::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
  // Only null pointers are refused; any pair of non-null types passes.
  return mtIn != nullptr && mtOut != nullptr ? S_OK : E_POINTER;
}

HRESULT CQuorAudioEncoder::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  // Only one output type is offered, at position 0.
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = m_pInput->CurrentMediaType();
  mt->SetType(&MEDIATYPE_Audio);
  mt->SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
  mt->SetFormatType(&FORMAT_WaveFormatEx);
  mt->SetTemporalCompression(FALSE);
  mt->SetSampleSize(4608);
  auto* format = reinterpret_cast<MPEG1WAVEFORMAT*>(mt->AllocFormatBuffer(sizeof(MPEG1WAVEFORMAT)));
  if (format == nullptr) return E_OUTOFMEMORY;
  // The format block describes the coded stream (not the PCM it came from).
  const AudioEncoderSettings s = Settings();
  const DWORD rate = inputRate_;
  // For example, Layer II with index 14 gives 384000 bit/s, and nAvgBytesPerSec becomes 48000.
  const DWORD bitRate = static_cast<DWORD>(LayerBitRateKbps(s.Layer, s.BitRateIndex)) * 1000;
  // At 48 and 32 kHz every frame has the same length, so nBlockAlign carries the frame size. At
  // other rates it is 1.
  const bool fixedFrames = rate == 48000 || rate == 32000;
  const DWORD frameBytes = rate == 0 ? 0 : (s.Layer == 1 ? 4 * (12 * bitRate / rate) : 144 * bitRate / rate);
  format->wfx.wFormatTag = WAVE_FORMAT_MPEG;
  // Always two channels, matching FrameRequest, whatever the input's channel count.
  format->wfx.nChannels = 2;
  format->wfx.nSamplesPerSec = rate;
  format->wfx.nAvgBytesPerSec = bitRate / 8;
  format->wfx.nBlockAlign = static_cast<WORD>(fixedFrames ? frameBytes : 1);
  format->wfx.wBitsPerSample = 0;
  format->wfx.cbSize = sizeof(MPEG1WAVEFORMAT) - sizeof(WAVEFORMATEX);
  format->fwHeadLayer = s.Layer == 1 ? ACM_MPEG_LAYER1 : ACM_MPEG_LAYER2;
  format->dwHeadBitrate = bitRate;
  // Dual channel is coded and written as plain stereo.
  format->fwHeadMode = s.Mode == 2 ? ACM_MPEG_JOINTSTEREO : ACM_MPEG_STEREO;
  format->fwHeadModeExt = s.Mode == 2 ? 0x000F : 0;
  format->wHeadEmphasis = 1;
  format->fwHeadFlags = ACM_MPEG_ID_MPEG1 | ACM_MPEG_PROTECTIONBIT;
  format->dwPTSLow = 0;
  format->dwPTSHigh = 0;
  // Keeps the encoder owner's frame length current from type negotiation on, as StartStreaming
  // also does.
  owner_.SamplesPerFrame = s.Layer == 1 ? 384 : 1152;
  return S_OK;
}

HRESULT CQuorAudioEncoder::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  request->cBuffers = kOutputBuffers;
  request->cbBuffer = kOutputBufferBytes;
  if (request->cbAlign == 0) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // The allocator may grant less than asked. Fewer or smaller buffers fail the connection.
  if (actual.cBuffers < request->cBuffers || actual.cbBuffer < request->cbBuffer) return E_INVALIDARG;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Streaming
// ---------------------------------------------------------------------------
void CQuorAudioEncoder::ResetBuffers() {
  firstDelivery_ = true;
  stampKnown_ = false;
  stampSamples_ = 0;
}

HRESULT CQuorAudioEncoder::StartStreaming() {
  // Anything held from a previous run is discarded. headTaken_ is reset with it, because it counts
  // from the FIFO's head.
  fifo_.Clear();
  headTaken_ = 0;
  // The encoder is created once and kept across runs; StopStreaming only resets its padding.
  if (!encoder_) {
    encoder_ = CEncoder::Create(&owner_);
    if (!encoder_) return E_OUTOFMEMORY;
  }
  const uint32_t configured = sampleRate_.load();
  if (configured != inputRate_) {
    // Ask the source to switch to the configured rate.
    IPin* upstream = m_pInput->GetConnected();
    IAMStreamConfig* config = nullptr;
    if (upstream == nullptr ||
        FAILED(upstream->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)))) {
      ResetBuffers();
      // Returning before the sync interface is looked up leaves sync_ null, so Receive drops every
      // buffer of this run.
      return S_OK;  // no stream announced: this run drops its PCM
    }
    AM_MEDIA_TYPE* mt = nullptr;
    if (SUCCEEDED(config->GetFormat(&mt)) && mt != nullptr && mt->cbFormat >= sizeof(WAVEFORMATEX) &&
        mt->pbFormat != nullptr) {
      WAVEFORMATEX wfx;
      std::memcpy(&wfx, mt->pbFormat, sizeof(wfx));
      // The request is forced to 16-bit stereo (4 bytes per frame), so at 48000 Hz nAvgBytesPerSec
      // is 192000. The format tag and cbSize from GetFormat are kept.
      wfx.nChannels = 2;
      wfx.nSamplesPerSec = configured;
      wfx.nAvgBytesPerSec = configured * 4;
      wfx.nBlockAlign = 4;
      wfx.wBitsPerSample = 16;
      std::memcpy(mt->pbFormat, &wfx, sizeof(wfx));
      // If the source refuses, the configured rate falls back to the input's rate, so
      // CheckInputType keeps accepting the connected type.
      if (FAILED(config->SetFormat(mt))) sampleRate_ = inputRate_;
    } else {
      // No wave format to change: the source stays at the input's rate.
      sampleRate_ = inputRate_;
    }
    if (mt != nullptr) DeleteMediaType(mt);
    config->Release();
  }
  ResetBuffers();
  const AudioEncoderSettings s = Settings();
  owner_.SamplesPerFrame = s.Layer == 1 ? 384 : 1152;
  owner_.FrameDuration =
      MulDiv(static_cast<int>(owner_.SamplesPerFrame), 10000000, static_cast<int>(s.SampleRate));
  // The downstream filter is asked for the sync interface. A newly found interface replaces any
  // reference already held.
  if (m_pOutput->IsConnected()) {
    PIN_INFO info{};
    if (SUCCEEDED(m_pOutput->GetConnected()->QueryPinInfo(&info)) && info.pFilter != nullptr) {
      IQuorMceSyncControl* sync = nullptr;
      if (SUCCEEDED(info.pFilter->QueryInterface(IID_IQuorMceSyncControl, reinterpret_cast<void**>(&sync)))) {
        if (sync_ != nullptr) sync_->Release();
        sync_ = sync;
      }
      // QueryPinInfo added a reference to pFilter, which is dropped here.
      info.pFilter->Release();
    }
  }
  if (sync_ != nullptr)
    sync_->SetStreamInfo(MCESYNC_AUDIO, static_cast<LONG>(s.SampleRate), LayerIIBitRate(s.BitRateIndex));
  return S_OK;
}

HRESULT CQuorAudioEncoder::StopStreaming() {
  ResetBuffers();
  // The encoder is kept, but its padding state starts again at the next run.
  if (encoder_) encoder_->ResetPadding();
  if (sync_ != nullptr) {
    sync_->Release();
    sync_ = nullptr;
  }
  return S_OK;
}

// The returned count includes silence frames. Only stored samples advance headTaken_, so headBase_
// plus headTaken_ stays the source time of the oldest stored sample. A null target discards the
// frames.
int64_t CQuorAudioEncoder::TakeFromFifo(int64_t frames, uint8_t* target) {
  int64_t stored = 0;
  const int64_t taken = fifo_.Take(frames, target, &stored);
  headTaken_ += static_cast<uint64_t>(stored);
  return taken;
}

HRESULT CQuorAudioEncoder::Receive(IMediaSample* sample) {
  ApplyCarriedType(sample);
  // Nothing here is reported upstream: a buffer that cannot be used is dropped.
  if (!encoder_ || sync_ == nullptr) return S_OK;
  BYTE* data = nullptr;
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetPointer(&data)) || data == nullptr || FAILED(sample->GetTime(&start, &stop)))
    return S_OK;
  const int channels = static_cast<int>(inputChannels_);
  const int bytesPerSample = static_cast<int>(inputBytesPerSample_);
  // For example, 16-bit stereo gives 4 bytes per frame, so a 4098-byte buffer yields 1024 frames
  // and its last 2 bytes are ignored.
  const int32_t frameBytes = channels * bytesPerSample;
  const int32_t length = sample->GetActualDataLength();
  if (frameBytes <= 0 || length < 0) return S_OK;
  // Whole sample frames only: bytes of a partial one at the end would shift
  // every later sample out of its channel.
  const int32_t frames = length / frameBytes;
  const uint32_t rate = inputRate_;

  // A buffer longer than the FIFO can hold is announced and buffered in
  // pieces it can. An empty buffer is announced too (with no samples): the
  // multiplexer may release frames of what is already held.
  int32_t done = 0;
  // The loop runs once even for an empty buffer, so a zero-sample piece is still announced.
  do {
    const int32_t piece = std::min(frames - done, kChunkFrames);
    // Each piece starts at the buffer's start plus the samples before it. For example, done =
    // 48000 at 48000 Hz adds 10000000.
    const REFERENCE_TIME pieceStart = start + SamplesToTime(static_cast<uint64_t>(done), rate);
    const uint8_t* pieceData = data + static_cast<size_t>(done) * static_cast<size_t>(frameBytes);
    // done is advanced before the checks, so each continue moves straight on to the next piece.
    done += piece;
    // What cannot be buffered is not announced either: the multiplexer and
    // the FIFO always count the same samples.
    if (!fifo_.CanAppend(piece)) continue;
    if (sync_->AddTimeStamp(MCESYNC_AUDIO, piece, pieceStart, 0) != S_OK) continue;
    // Only an answer of S_OK counts; anything else grants nothing.
    answer_[0] = answer_[1] = 0;
    if (sync_->QuerySync(MCESYNC_AUDIO, answer_) != S_OK) answer_[0] = answer_[1] = 0;
    // The configured rate follows the rate actually arriving in an announced piece.
    sampleRate_ = rate;
    // With the FIFO empty, this piece's first sample becomes the oldest stored one, and the head
    // time restarts from it.
    if (fifo_.StoredBytes() == 0) {
      headBase_ = pieceStart;
      headTaken_ = 0;
    }
    fifo_.Append(pieceData, piece, channels, bytesPerSample);

    // For example, m = 5 and n = 2 put 3 silent frames in front, while m = 2 and n = 5 drop 3
    // stored frames. When m equals n, nothing is taken.
    if (answer_[1] != 0) {
      const MceSyncCorrection c = MceSyncUnpackCorrection(answer_[1]);
      if (c.m > c.n) {
        // m - n frames of silence before the next n.
        fifo_.PrependSilence(static_cast<uint64_t>(c.m - c.n));
      } else {
        TakeFromFifo(c.n - c.m, nullptr);
      }
    }

    // A negative grant counts as none. A grant is acted on only once the FIFO holds at least one
    // whole 4608-byte frame.
    int32_t grant = std::max<LONG>(answer_[0], 0);
    if (grant == 0 || fifo_.Bytes() < kGrantBytes) continue;
    while (grant > 0) {
      // At most kWorkFrames per pass, so 41*4608 = 188928 bytes fit in the 192000-byte work
      // buffer.
      const int32_t now = std::min(grant, kWorkFrames);
      grant -= now;
      if (!EncodeGrant(now)) {
        // Granted samples leave the FIFO even when they cannot go out; the
        // frames after them keep the times of their own samples.
        stampSamples_ += static_cast<uint64_t>(
            TakeFromFifo(static_cast<int64_t>(grant) * (kGrantBytes / PcmFifo::kFrameBytes), nullptr));
        break;
      }
    }
  } while (done < frames);
  return S_OK;
}

EncodeFrameIo CQuorAudioEncoder::FrameRequest() const {
  const AudioEncoderSettings s = Settings();
  EncodeFrameIo io;
  io.SampleRate = s.SampleRate;
  io.Layer = s.Layer;
  io.Quality = s.Quality;
  io.BitRateIndex = s.BitRateIndex;
  io.Channels = 2;
  // Dual channel (Mode 3) goes as plain stereo, like Mode 1.
  io.StereoFlag = stereoFlag_.load();
  // The encoder may write up to one output buffer's size, the same size DecideBufferSize asks for.
  io.OutCapacity = kOutputBufferBytes;
  return io;
}

bool CQuorAudioEncoder::EncodeGrant(int32_t frames) {
  const int32_t want = frames * kGrantBytes;
  const int64_t held = fifo_.Bytes();
  // For example, a grant of 2 (9216 bytes) with 8000 bytes held gives 1216 bytes of zeros.
  const int32_t zeros = held < want ? static_cast<int32_t>(want - held) : 0;
  // Set once per run, at the first encode. The base is the oldest stored sample's time, moved back
  // by the silence placed in front of it.
  if (firstDelivery_ && !stampKnown_) {
    // The first frame begins with the silence in front of the oldest sample.
    const uint64_t before = fifo_.Silence() + static_cast<uint64_t>(zeros / PcmFifo::kFrameBytes);
    stampBase_ = headBase_ + SamplesToTime(headTaken_, inputRate_) - SamplesToTime(before, inputRate_);
    stampSamples_ = 0;
    stampKnown_ = true;
  }
  // The zeros go first and the FIFO's samples follow, so the padding comes before the oldest
  // sample.
  std::memset(work_.get(), 0, static_cast<size_t>(zeros));
  TakeFromFifo((want - zeros) / PcmFifo::kFrameBytes, work_.get() + zeros);
  // EncodeWork returns false only when a delivery failed.
  return EncodeWork(want);
}

bool CQuorAudioEncoder::EncodeWork(int32_t bytes) {
  EncodeFrameIo io = FrameRequest();
  int32_t offset = 0;
  // Each pass encodes one frame from the current offset, and InBytesUsed advances the offset.
  while (offset < bytes) {
    io.InBytes = static_cast<uint32_t>(bytes - offset);
    io.InBytesUsed = 0;
    io.InPtr = work_.get() + offset;
    io.OutBytes = 0;
    const int32_t result = encoder_->EncodeFrame(&io);
    if (result != kEncodeOk) {
      // Less than a frame (after a layer change) goes back; bad settings drop it.
      if (result == kEncodeNeedInput) {
        // The unused bytes go back to the FIFO and lead the next grant.
        fifo_.PutBack(work_.get() + offset, bytes - offset);
      } else {
        // Dropped samples still advance the count, so later frames keep the times of their own
        // samples.
        stampSamples_ += static_cast<uint64_t>((bytes - offset) / PcmFifo::kFrameBytes);
      }
      return true;
    }
    // The frame's samples, counted from the first one of the run.
    const uint64_t first = stampSamples_;
    const uint64_t samples = io.InBytesUsed / PcmFifo::kFrameBytes;
    stampSamples_ += samples;
    offset += static_cast<int32_t>(io.InBytesUsed);
    if (!DeliverFrame(io, first, samples)) {
      // The rest is dropped: later frames still carry their own samples' times.
      stampSamples_ += static_cast<uint64_t>((bytes - offset) / PcmFifo::kFrameBytes);
      return false;
    }
  }
  return true;
}

void CQuorAudioEncoder::EncodeRemainder() {
  const int64_t held = fifo_.Bytes();
  if (held <= 0 || !encoder_) return;
  const uint32_t samplesPerFrame = layer_.load() == 1 ? 384 : 1152;
  const int64_t frameBytes = samplesPerFrame * PcmFifo::kFrameBytes;
  // Rounds up to whole frames, so 1.5 frames held become 2 frames to encode.
  int64_t left = (held + frameBytes - 1) / frameBytes * frameBytes;
  if (firstDelivery_ && !stampKnown_) {
    stampBase_ =
        headBase_ + SamplesToTime(headTaken_, inputRate_) - SamplesToTime(fifo_.Silence(), inputRate_);
    stampSamples_ = 0;
    stampKnown_ = true;
  }
  while (left > 0) {
    // Each pass takes the largest whole number of frames that fits in kWorkBytes.
    const int32_t now = static_cast<int32_t>(std::min<int64_t>(left, kWorkBytes / frameBytes * frameBytes));
    left -= now;
    const int64_t available = std::min<int64_t>(fifo_.Bytes(), now);
    TakeFromFifo(available / PcmFifo::kFrameBytes, work_.get());
    // Unlike EncodeGrant, the silence goes after the samples, at the end of the last frame.
    std::memset(work_.get() + available, 0, static_cast<size_t>(now - available));
    if (!EncodeWork(now)) break;
  }
  // Also discards any bytes that EncodeWork put back.
  fifo_.Clear();
}

int CQuorAudioEncoder::DeliverFrame(const EncodeFrameIo& io, uint64_t firstSample, uint64_t samples) {
  IMediaSample* sample = nullptr;
  // Tries without waiting first, then waits for a buffer after a 1 ms pause.
  if (FAILED(m_pOutput->GetDeliveryBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT))) {
    Sleep(1);
    if (FAILED(m_pOutput->GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) return 0;
  }
  BYTE* out = nullptr;
  HRESULT hr = sample->GetPointer(&out);
  // GetPointer is retried once, and only while the filter is running.
  if (FAILED(hr) && m_State == State_Running) {
    Sleep(1);
    hr = sample->GetPointer(&out);
  }
  // A frame larger than the buffer is dropped and reported as a failure.
  if (FAILED(hr) || out == nullptr || static_cast<LONG>(io.OutBytes) > sample->GetSize()) {
    sample->Release();
    return 0;
  }
  std::memcpy(out, io.OutPtr, io.OutBytes);
  hr = StampAndDeliver(sample, io, firstSample, samples);
  sample->Release();
  // Only a failure stops the frames of this grant (S_FALSE does not).
  return FAILED(hr) ? 0 : 1;
}

HRESULT CQuorAudioEncoder::StampAndDeliver(IMediaSample* sample, const EncodeFrameIo& io,
                                           uint64_t firstSample, uint64_t samples) {
  // Every frame is a sync point. Discontinuity is cleared only on a run's first delivery.
  sample->SetSyncPoint(TRUE);
  sample->SetActualDataLength(static_cast<LONG>(io.OutBytes));
  if (firstDelivery_) {
    sample->SetDiscontinuity(FALSE);
    firstDelivery_ = false;
  }
  // From the time of the frame's first sample for its own length (Layer I
  // 384 samples, Layer II 1152).
  const uint32_t rate = inputRate_;
  // For example, stampBase_ 0 with firstSample 1152 at 48000 Hz gives start 240000 and stop
  // 480000.
  REFERENCE_TIME start = stampBase_ + SamplesToTime(firstSample, rate);
  REFERENCE_TIME stop = stampBase_ + SamplesToTime(firstSample + samples, rate);
  const HRESULT hr = sample->SetTime(&start, &stop);
  if (FAILED(hr)) return hr;
  return m_pOutput->Deliver(sample);
}

HRESULT CQuorAudioEncoder::EndOfStream() {
  // The last samples go out as a frame filled up with silence.
  if (sync_ != nullptr) EncodeRemainder();
  return CTransformFilter::EndOfStream();
}

// Neither flush call reaches the base class, and the FIFO and time stamps are kept as they are.
HRESULT CQuorAudioEncoder::BeginFlush() {
  return S_OK;
}

HRESULT CQuorAudioEncoder::EndFlush() {
  return S_OK;
}

}  // namespace audio_encoder
