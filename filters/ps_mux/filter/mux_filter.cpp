// The program-stream multiplexer filter.
#include "filters/ps_mux/filter/mux_filter.h"

#include <new>

#include "filters/common/mce_sync.h"

namespace ps_mux {
namespace {

// Total bytes for the output pool; DecideBufferSize divides it by the pack size, so 8192-byte
// packs get a quarter as many buffers as 2048-byte ones.
constexpr LONG kOutputPoolBytes = kMceOutputPoolBytes;

// The engine's view of one output media sample; owns one reference.
class MuxSample final : public IMuxOutputSample {
 public:
  // Takes over the reference GetDeliveryBuffer handed out; Release gives it back and deletes the
  // wrapper, so the engine must not touch the object afterwards.
  explicit MuxSample(IMediaSample* sample) : sample_(sample) {}
  std::uint8_t* GetPointer() override {
    BYTE* data = nullptr;
    // A failing GetPointer yields nullptr rather than a stale pointer.
    return SUCCEEDED(sample_->GetPointer(&data)) ? data : nullptr;
  }
  std::int32_t GetSize() override { return sample_->GetSize(); }
  void SetActualDataLength(std::int32_t length) override { sample_->SetActualDataLength(length); }
  void Release() override {
    sample_->Release();
    delete this;
  }
  IMediaSample* Sample() const { return sample_; }

 private:
  IMediaSample* sample_;
};

struct Callbacks {
  // context is the output pin given to SetCallbacks. GetDeliveryBuffer waits for a free buffer and
  // fails once Stop decommits the allocator; that failure, or no memory for the wrapper, yields
  // nullptr with no sample held.
  static IMuxOutputSample* GetBuffer(void* context) {
    auto* pin = static_cast<CBaseOutputPin*>(context);
    IMediaSample* sample = nullptr;
    if (FAILED(pin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || sample == nullptr) return nullptr;
    auto* wrapped = new (std::nothrow) MuxSample(sample);
    if (wrapped == nullptr) sample->Release();
    return wrapped;
  }
  static void Deliver(IMuxOutputSample* sample, void* context) {
    // Only unwraps and delivers; the engine still releases the sample through Release, and
    // Deliver's result is not passed back.
    static_cast<CBaseOutputPin*>(context)->Deliver(static_cast<MuxSample*>(sample)->Sample());
  }
};

// A VT_UI4 holds no allocation, so these values need no clearing.
VARIANT U4(ULONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  return v;
}

// The value of a SetValue: integer variants carry one, of their own width.
// A value beyond 32 bits stays whole, so it falls outside every range instead
// of passing for its low bits.
bool IntegerOf(const VARIANT* v, LONGLONG* value) {
  // Any other type, floating point and strings included, is refused, and SetValue answers
  // E_INVALIDARG.
  switch (v->vt) {
    case VT_I1:
      *value = v->cVal;
      return true;
    case VT_UI1:
      *value = v->bVal;
      return true;
    case VT_I2:
      *value = v->iVal;
      return true;
    case VT_UI2:
      *value = v->uiVal;
      return true;
    case VT_I4:
      *value = v->lVal;
      return true;
    case VT_UI4:
      *value = v->ulVal;
      return true;
    case VT_INT:
      *value = v->intVal;
      return true;
    case VT_UINT:
      *value = v->uintVal;
      return true;
    case VT_I8:
      *value = v->llVal;
      return true;
    case VT_UI8:
      *value = v->ullVal > static_cast<ULONGLONG>(INT64_MAX) ? INT64_MAX : static_cast<LONGLONG>(v->ullVal);
      return true;
    default:
      return false;
  }
}

// Limits for one IVideoEncoder parameter, matched by GUID value.
struct Range {
  const GUID* api;
  ULONG minimum, maximum, step, defaultValue;
};
// Bit rates here are 1000 times the encoder's units: the 6'000'000 default is the 6000
// OnPinConnected sets, and the 6'500'000 peak default its SetMaxBitRate(6500). The mode runs 0 to
// 2.
constexpr Range kRanges[] = {
    {&ENCAPIPARAM_BITRATE, 2'500'000, 7'500'000, 1000, 6'000'000},
    {&ENCAPIPARAM_PEAK_BITRATE, 3'000'000, 9'000'000, 1000, 6'500'000},
    {&ENCAPIPARAM_BITRATE_MODE, 0, 2, 1, 1},
};

const Range* FindRange(const GUID* api) {
  // A null GUID matches nothing, so every IVideoEncoder method treats it as unsupported.
  if (api == nullptr) return nullptr;
  for (const Range& r : kRanges) {
    if (*r.api == *api) return &r;
  }
  return nullptr;
}

// {CC9598C4-E7FE-451D-B1CA-761BC840B7F3} and {95035BF7-9D90-40FF-AD5C-5CF8CF71CA1D}
constexpr GUID kFormatConstraints[2] = {
    {0xCC9598C4, 0xE7FE, 0x451D, {0xB1, 0xCA, 0x76, 0x1B, 0xC8, 0x40, 0xB7, 0xF3}},
    {0x95035BF7, 0x9D90, 0x40FF, {0xAD, 0x5C, 0x5C, 0xF8, 0xCF, 0x71, 0xCA, 0x1D}},
};

}  // namespace

// ---------------------------------------------------------------------------
// Input pins
// ---------------------------------------------------------------------------
CMuxInputPin::CMuxInputPin(CQuorMuxFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, int pinType)
    : CBaseInputPin("Mux input pin", filter, lock, phr, name), mux_(filter), pinType_(pinType) {}

// Connections call this under the filter lock already; a type change inside
// Receive calls it under the streaming lock, where taking the filter lock
// would invert the order Stop takes them in.
HRESULT CMuxInputPin::CheckMediaType(const CMediaType* mt) {
  if (mt == nullptr) return E_POINTER;
  // Video takes MPEG-2 video or MPEG-1 payload; audio takes MPEG-1 payload, MPEG-2 audio or AC-3.
  // A mismatch is S_FALSE, not an error code.
  if (pinType_ == kMuxPinVideo) {
    if (mt->majortype == MEDIATYPE_Video &&
        (mt->subtype == MEDIASUBTYPE_MPEG2_VIDEO || mt->subtype == MEDIASUBTYPE_MPEG1Payload))
      return S_OK;
    return S_FALSE;
  }
  if (mt->majortype == MEDIATYPE_Audio &&
      (mt->subtype == MEDIASUBTYPE_MPEG1Payload || mt->subtype == MEDIASUBTYPE_MPEG2_AUDIO ||
       mt->subtype == MEDIASUBTYPE_DOLBY_AC3))
    return S_OK;
  return S_FALSE;
}

HRESULT CMuxInputPin::Receive(IMediaSample* sample) {
  // The streaming lock serializes both inputs, the encoders' sync calls and engine deletion.
  CAutoLock lock(mux_->StreamingLock());
  HRESULT hr = CBaseInputPin::Receive(sample);
  // The base check refuses samples while stopped or flushing; only S_OK reaches the engine, whose
  // own answer is not returned.
  if (hr != S_OK) return hr;
  mux_->ReceiveSample(pinType_, sample);
  return S_OK;
}

HRESULT CMuxInputPin::EndOfStream() {
  CAutoLock lock(mux_->StreamingLock());
  const HRESULT hr = CBaseInputPin::EndOfStream();
  if (FAILED(hr)) return hr;
  // Marked before InputEndOfStream so this pin already counts as ended there.
  ended_ = true;
  return mux_->InputEndOfStream(pinType_);
}

HRESULT CMuxInputPin::BeginFlush() {
  // Flushes are refused unless both this input and the output (pin 2) are connected.
  if (!IsConnected() || !mux_->GetPin(2)->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseInputPin::BeginFlush();
}

HRESULT CMuxInputPin::EndFlush() {
  if (!IsConnected() || !mux_->GetPin(2)->IsConnected()) return VFW_E_NOT_CONNECTED;
  // A flushed stream starts again, and may end again. No streaming lock: the
  // other input may hold it while it waits for an output buffer.
  ended_ = false;
  mux_->InputFlushed();
  return CBaseInputPin::EndFlush();
}

HRESULT CMuxInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CAutoLock lock(mux_->StreamingLock());
  CBasePin* out = mux_->GetPin(2);
  // The segment is recorded on the output pin through the base class, not delivered downstream.
  if (out->IsConnected()) out->CBasePin::NewSegment(start, stop, rate);
  return CBasePin::NewSegment(start, stop, rate);
}

HRESULT CMuxInputPin::CompleteConnect(IPin* receivePin) {
  // Only the video input binds to the upstream encoder; the binding is made before the base
  // completes the connection.
  mux_->OnPinConnected(0, receivePin, pinType_);
  return CBaseInputPin::CompleteConnect(receivePin);
}

HRESULT CMuxInputPin::BreakConnect() {
  // Drops the encoder binding when the video input disconnects.
  mux_->OnPinDisconnected(0, pinType_);
  return CBaseInputPin::BreakConnect();
}

HRESULT CMuxInputPin::Active() {
  // Active runs on each move out of Stopped, so every recording waits for fresh ends.
  ended_ = false;
  return CBaseInputPin::Active();
}

// ---------------------------------------------------------------------------
// Output pin
// ---------------------------------------------------------------------------
CMuxOutputPin::CMuxOutputPin(CQuorMuxFilter* filter, CCritSec* lock, HRESULT* phr, CMuxInputPin* video)
    : CBaseOutputPin("Mux output pin", filter, lock, phr, u"MuxOut"), mux_(filter), video_(video) {}

HRESULT CMuxOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (mt == nullptr) return E_POINTER;
  // Position 0 offers the MPEG-2 program stream and 1 the MPEG-1 system stream; other positions
  // end the list.
  if (position < 0 || position > 1) return VFW_S_NO_MORE_ITEMS;
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Stream);
  mt->SetSubtype(position == 0 ? &MEDIASUBTYPE_MPEG2_PROGRAM : &MEDIASUBTYPE_MPEG1System);
  return S_OK;
}

HRESULT CMuxOutputPin::CheckMediaType(const CMediaType* mt) {
  if (mt == nullptr) return E_POINTER;
  // With no video connected any type passes; otherwise the output subtype must match the video:
  // MPEG-2 video needs a program stream, MPEG-1 payload a system stream.
  if (!video_->IsConnected()) return S_OK;
  const GUID& in = video_->CurrentMediaType().subtype;
  if (in == MEDIASUBTYPE_MPEG2_VIDEO) return mt->subtype == MEDIASUBTYPE_MPEG2_PROGRAM ? S_OK : S_FALSE;
  if (in == MEDIASUBTYPE_MPEG1Payload) return mt->subtype == MEDIASUBTYPE_MPEG1System ? S_OK : S_FALSE;
  return S_OK;
}

HRESULT CMuxOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (allocator == nullptr || request == nullptr) return E_POINTER;
  // One pack fills one buffer, so buffers are exactly the pack size the engine will write.
  const LONG size = mux_->BufferPackSize();
  request->cbBuffer = size;
  request->cBuffers = kOutputPoolBytes / size;
  // Allocators refuse an alignment of zero, so at least 1 is asked for.
  if (request->cbAlign <= 0) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // Smaller buffers or a smaller pool than asked fail the connection, so the writer never meets a
  // buffer shorter than a pack.
  if (actual.cbBuffer < size || actual.cBuffers < request->cBuffers) return E_INVALIDARG;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Filter
// ---------------------------------------------------------------------------
CUnknown* CQuorMuxFilter::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* filter = new (std::nothrow) CQuorMuxFilter(outer, phr);
  if (filter == nullptr) {
    if (phr != nullptr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  // The constructor reports its failure through phr; such a filter is deleted here.
  if (phr != nullptr && FAILED(*phr)) {
    delete filter;
    return nullptr;
  }
  return filter;
}

CQuorMuxFilter::CQuorMuxFilter(IUnknown* outer, HRESULT* phr)
    : CBaseFilter("MPEG-2 Multiplexer Filter", outer, &filterLock_, CLSID_QuorMuxFilter, phr) {
  // All three pins share filterLock_ and one hr, and the output is made only when both inputs
  // exist.
  HRESULT hr = S_OK;
  videoIn_ = new (std::nothrow) CMuxInputPin(this, &filterLock_, &hr, u"VideoIn", kMuxPinVideo);
  audioIn_ = new (std::nothrow) CMuxInputPin(this, &filterLock_, &hr, u"AudioIn", kMuxPinAudio);
  if (videoIn_ != nullptr && audioIn_ != nullptr) {
    muxOut_ = new (std::nothrow) CMuxOutputPin(this, &filterLock_, &hr, videoIn_);
  }
  // Any failure deletes whichever pins were made and reports E_OUTOFMEMORY, whatever hr held.
  if (videoIn_ == nullptr || audioIn_ == nullptr || muxOut_ == nullptr || FAILED(hr)) {
    delete videoIn_;
    delete audioIn_;
    delete muxOut_;
    videoIn_ = audioIn_ = nullptr;
    muxOut_ = nullptr;
    if (phr != nullptr) *phr = E_OUTOFMEMORY;
  }
}

CQuorMuxFilter::~CQuorMuxFilter() {
  // The engine goes first because its callbacks point at the output pin deleted below.
  engine_.reset();
  if (upstream_ != nullptr) upstream_->Release();
  delete videoIn_;
  delete audioIn_;
  delete muxOut_;
}

HRESULT CQuorMuxFilter::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_ISpecifyPropertyPages)
    return GetInterface(static_cast<ISpecifyPropertyPages*>(this), object);
  if (riid == IID_IQuorMux) return GetInterface(static_cast<IQuorMux*>(this), object);
  if (riid == IID_IVideoEncoder) return GetInterface(static_cast<IVideoEncoder*>(this), object);
  if (riid == IID_IQuorMceSyncControl) return GetInterface(static_cast<IQuorMceSyncControl*>(this), object);
  // Codec and encoder API queries are refused before the base lookup; parameters go through
  // IVideoEncoder instead.
  if (riid == IID_ICodecAPI || riid == IID_IEncoderAPI) {
    *object = nullptr;
    return E_FAIL;
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, object);
}

CBasePin* CQuorMuxFilter::GetPin(int index) {
  // Pins use index 2 to reach the output.
  switch (index) {
    case 0:
      return videoIn_;
    case 1:
      return audioIn_;
    case 2:
      return muxOut_;
    default:
      return nullptr;
  }
}

LONG CQuorMuxFilter::BufferPackSize() const {
  return EnginePackSize(packSize_);
}

LONG CQuorMuxFilter::EnginePackSize(LONG packSize) {
  // A stored size the engine would not write maps to kMcePackSizeDefault, so buffers match the
  // packs actually written.
  return MceIsValidPackSize(packSize) ? packSize : kMcePackSizeDefault;
}

LONG CQuorMuxFilter::EngineStreamMode() const {
  // -1 and 0 mean no engine exists.
  return engine_ != nullptr ? static_cast<LONG>(engine_->StreamMode()) : -1;
}

std::size_t CQuorMuxFilter::EngineLoneQueueLimit() const {
  return engine_ != nullptr ? engine_->LoneQueueLimit() : 0;
}

void CQuorMuxFilter::SendEndOfStream() {
  // Nothing goes out unless the output is connected; endOfStreamsSent_ counts what did.
  if (muxOut_->IsConnected()) {
    muxOut_->DeliverEndOfStream();
    ++endOfStreamsSent_;
  }
}

// ---- State ------------------------------------------------------------------
HRESULT CQuorMuxFilter::Pause() {
  CAutoLock lock(&filterLock_);
  if (m_State == State_Paused) return S_OK;
  // With no input connected, one end-of-stream is sent per Stop-to-Pause cycle and the pins are
  // not activated.
  if (!videoIn_->IsConnected() && !audioIn_->IsConnected()) {
    if (!endOfStreamSent_) {
      SendEndOfStream();
      endOfStreamSent_ = true;
    }
    m_State = State_Paused;
    return S_OK;
  }
  // Without an output only the state changes; no engine is made.
  if (!muxOut_->IsConnected()) {
    m_State = State_Paused;
    return S_OK;
  }
  // Only a move from Stopped makes an engine, so pausing a running graph keeps the one it has.
  if (m_State == State_Stopped) {
    const HRESULT hr = CreateMultiplexer();
    if (FAILED(hr)) return hr;
  }
  const HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr) && m_State == State_Stopped) {
    // Still stopped: an engine now would refuse the settings and answer the
    // encoders, and the next Pause would make another over it.
    CAutoLock streaming(&streamingLock_);
    DeleteMultiplexer();
  }
  return hr;
}

HRESULT CQuorMuxFilter::Run(REFERENCE_TIME start) {
  CAutoLock lock(&filterLock_);
  if (m_State == State_Stopped) {
    // The lock is recursive, so Pause takes it again here and builds the engine before the base
    // runs.
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  const HRESULT hr = CBaseFilter::Run(start);
  if (FAILED(hr)) return hr;
  // With no input connected, another end-of-stream goes out at every Run.
  if (!videoIn_->IsConnected() && !audioIn_->IsConnected()) SendEndOfStream();
  return hr;
}

HRESULT CQuorMuxFilter::Stop() {
  CAutoLock lock(&filterLock_);
  if (m_State != State_Stopped && muxOut_->IsConnected() &&
      (videoIn_->IsConnected() || audioIn_->IsConnected())) {
    // Samples are refused from here on; the output's buffers go first, so a
    // delivery waiting for one (under the streaming lock) fails and lets go.
    m_State = State_Stopped;
    muxOut_->Inactive();
    if (videoIn_->IsConnected()) videoIn_->Inactive();
    if (audioIn_->IsConnected()) audioIn_->Inactive();
    CAutoLock streaming(&streamingLock_);
    DeleteMultiplexer();
  }
  // When nothing was running this only sets the state; clearing endOfStreamSent_ lets the next
  // Pause send again.
  m_State = State_Stopped;
  endOfStreamSent_ = false;
  return S_OK;
}

bool CQuorMuxFilter::GraphTunerIsRadio() {
  // The first filter exposing IAMTVTuner decides: radio when its mode is FM or AM, not radio when
  // the mode cannot be read.
  if (m_pGraph == nullptr) return false;
  IEnumFilters* filters = nullptr;
  if (FAILED(m_pGraph->EnumFilters(&filters)) || filters == nullptr) return false;
  bool radio = false;
  IBaseFilter* filter = nullptr;
  while (filters->Next(1, &filter, nullptr) == S_OK) {
    IAMTVTuner* tuner = nullptr;
    const HRESULT hr = filter->QueryInterface(IID_IAMTVTuner, reinterpret_cast<void**>(&tuner));
    // Each enumerated filter is released here; the tuner keeps its own reference until it has been
    // asked.
    filter->Release();
    if (SUCCEEDED(hr) && tuner != nullptr) {
      AMTunerModeType mode = AMTUNER_MODE_DEFAULT;
      if (SUCCEEDED(tuner->get_Mode(&mode)))
        radio = mode == AMTUNER_MODE_FM_RADIO || mode == AMTUNER_MODE_AM_RADIO;
      tuner->Release();
      break;
    }
  }
  filters->Release();
  return radio;
}

HRESULT CQuorMuxFilter::CreateMultiplexer() {
  if (!muxOut_->IsConnected()) return S_OK;
  // The streams that will come are the connected ones: waiting for an
  // unconnected input would hold every pack of the other.
  LONG mode = kMceStreamModeBoth;
  // Audio unconnected wins over video unconnected, and a radio tuner forces audio only; Pause
  // never comes here with both unconnected.
  if (!videoIn_->IsConnected()) mode = kMceStreamModeAudioOnly;
  if (!audioIn_->IsConnected()) mode = kMceStreamModeVideoOnly;
  if (GraphTunerIsRadio()) mode = kMceStreamModeAudioOnly;

  CAutoLock streaming(&streamingLock_);
  // The engine is configured under the streaming lock and installed only when set up, so an
  // allocation failure leaves engine_ as it was.
  auto engine = std::unique_ptr<CMceMultiplexer>(new (std::nothrow) CMceMultiplexer());
  if (engine == nullptr) return E_OUTOFMEMORY;
  // Any stream mode set through SetParam is replaced by the computed one.
  streamMode_ = mode;
  engine->SetPackSize(packSize_);  // outside 2048 to 8192 it keeps 2048
  engine->SetPadding(static_cast<std::uint32_t>(padding_));
  engine->SetStreamMode(static_cast<std::uint32_t>(mode));
  // The pool the output really got bounds what one stream may queue.
  ALLOCATOR_PROPERTIES props{};
  IMemAllocator* allocator = muxOut_->Allocator();
  if (allocator != nullptr && SUCCEEDED(allocator->GetProperties(&props)) && props.cBuffers > 0)
    engine->SetOutputBuffers(props.cBuffers);
  // The output pin is the context both callbacks receive.
  engine->SetCallbacks(&Callbacks::GetBuffer, &Callbacks::Deliver, static_cast<CBaseOutputPin*>(muxOut_));
  engine_ = std::move(engine);
  // A new recording may deliver its end again.
  endOfStreamDelivered_ = false;
  return S_OK;
}

void CQuorMuxFilter::DeleteMultiplexer() {
  engine_.reset();
}

// ---- Samples ----------------------------------------------------------------
HRESULT CQuorMuxFilter::ReceiveSample(int pinType, IMediaSample* sample) {
  BYTE* data = nullptr;
  sample->GetPointer(&data);  // the engine refuses a unit without data
  const LONG length = sample->GetActualDataLength();
  if (engine_ != nullptr && muxOut_->IsConnected()) {
    // A sample from a stream the mode excludes is dropped but still drives an Interleave.
    if (pinType == kMuxPinVideo && streamMode_ != kMceStreamModeAudioOnly) {
      engine_->PacketizeVideo(data, length);
    } else if (pinType == kMuxPinAudio && streamMode_ != kMceStreamModeVideoOnly) {
      engine_->PacketizeAudio(data, length);
    }
  }
  // Interleave may ask for output buffers and wait in GetBuffer while holding the streaming lock.
  if (engine_ != nullptr) engine_->Interleave();
  return S_OK;
}

void CQuorMuxFilter::InputFlushed() {
  // A flush lets a finished recording deliver its end once more.
  endOfStreamDelivered_ = false;
}

HRESULT CQuorMuxFilter::InputEndOfStream(int) {
  if (m_State == State_Stopped) {
    SendEndOfStream();  // nothing is being recorded: the end passes straight on
    return S_OK;
  }
  // The recording ends when every connected input has ended: what is still
  // queued goes out in SCR order first.
  if ((videoIn_->IsConnected() && !videoIn_->Ended()) || (audioIn_->IsConnected() && !audioIn_->Ended()))
    return S_OK;
  // Later ends are ignored until a flush or a new engine clears the flag.
  if (endOfStreamDelivered_) return S_OK;
  if (engine_ != nullptr) engine_->Flush();
  endOfStreamDelivered_ = true;
  SendEndOfStream();
  return S_OK;
}

// ---- Binding to the video encoder -------------------------------------------
HRESULT CQuorMuxFilter::OnPinConnected(int, IPin* upstream, int pinType) {
  // Any earlier binding is released first, so a reconnect never holds two.
  if (pinType != kMuxPinVideo) return S_OK;
  if (upstream_ != nullptr) {
    upstream_->Release();
    upstream_ = nullptr;
  }
  if (m_pGraph == nullptr || upstream == nullptr) return S_OK;
  IAMGraphStreams* streams = nullptr;
  if (FAILED(m_pGraph->QueryInterface(IID_IAMGraphStreams, reinterpret_cast<void**>(&streams))) ||
      streams == nullptr)
    return S_OK;
  IQuorVideoEncoderProp3* settings = nullptr;
  // The settings interface is searched on upstream filters only; without a graph or the interface
  // the binding stays empty, and GetValue and SetValue answer E_FAIL.
  if (SUCCEEDED(streams->FindUpstreamInterface(upstream, IID_IQuorVideoEncoderProp3,
                                               reinterpret_cast<void**>(&settings), AM_INTF_SEARCH_FILTER)) &&
      settings != nullptr) {
    upstream_ = settings;
    // Variable bit rate with peak 6500 and average 6000, the table's defaults at its 1000-times
    // scale.
    upstream_->SetConstantBitRate(0);
    upstream_->SetMaxBitRate(6500);
    LONG p[8] = {};
    // Only the third parameter, the average, is changed; the other seven go back as read.
    if (SUCCEEDED(upstream_->GetEncodeParams(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7]))) {
      p[2] = 6000;
      upstream_->SetEncodeParams(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7]);
    }
  }
  streams->Release();
  return S_OK;
}

HRESULT CQuorMuxFilter::OnPinDisconnected(int, int pinType) {
  if (pinType == kMuxPinVideo && upstream_ != nullptr) {
    upstream_->Release();
    upstream_ = nullptr;
  }
  return S_OK;
}

// ---- ISpecifyPropertyPages ----------------------------------------------------
HRESULT CQuorMuxFilter::GetPages(CAUUID* pages) {
  CAutoLock lock(&filterLock_);
  if (pages == nullptr) return E_POINTER;
  // The caller frees pElems with CoTaskMemFree; on failure the count is reset to zero.
  pages->cElems = 1;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (pages->pElems == nullptr) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pages->pElems[0] = CLSID_QuorMuxProperty;
  return S_OK;
}

// ---- IQuorMux -------------------------------------------------------------------
HRESULT CQuorMuxFilter::SetParam(LONG type, LONG* value) {
  // Settings change only while stopped with no engine; otherwise S_FALSE and nothing changes.
  // Unknown types are accepted and ignored.
  if (m_State != State_Stopped || engine_ != nullptr) return S_FALSE;
  switch (type) {
    case MUXPARAM_PACK_SIZE: {
      if (value == nullptr) return E_POINTER;
      // Any size is kept; the engine writes packs of 2048 to 8192 bytes and
      // 2048 for any other size, and the output's buffers are made for the
      // packs it will really write.
      IMemAllocator* allocator = muxOut_->Allocator();
      // Without an allocator the size is only stored; DecideBufferSize sizes the buffers at
      // connection.
      if (allocator != nullptr) {
        const LONG bytes = EnginePackSize(*value);
        ALLOCATOR_PROPERTIES before{}, props{}, actual{};
        if (FAILED(allocator->GetProperties(&before))) return S_FALSE;
        props = before;
        props.cbBuffer = bytes;
        if (FAILED(allocator->SetProperties(&props, &actual))) return S_FALSE;
        // Example: asking for 4096 and getting 2048-byte buffers restores the old properties and
        // keeps the old packSize_.
        if (actual.cbBuffer < bytes) {
          // Buffers smaller than a pack would never be written: the output
          // keeps the buffers it had, and the pack size stays.
          allocator->SetProperties(&before, &actual);
          return S_FALSE;
        }
      }
      packSize_ = *value;
      break;
    }
    case MUXPARAM_PADDING:
      if (value == nullptr) return E_POINTER;
      // Padding and stream values are stored unchecked.
      padding_ = *value;
      break;
    case MUXPARAM_STREAMS:
      if (value == nullptr) return E_POINTER;
      streamMode_ = *value;
      break;
    default:
      break;
  }
  return S_OK;
}

HRESULT CQuorMuxFilter::GetParam(LONG type, LONG* value) {
  LONG stored = 0;
  switch (type) {
    case MUXPARAM_PACK_SIZE:
      stored = packSize_;
      break;
    case MUXPARAM_PADDING:
      stored = padding_;
      break;
    case MUXPARAM_STREAMS:
      stored = streamMode_;
      break;
    default:
      return S_OK;  // nothing kept: the value stays as it is
  }
  // The null check follows the type check, so an unknown type with a null pointer still answers
  // S_OK.
  if (value == nullptr) return E_POINTER;
  *value = stored;
  return S_OK;
}

// ---- IVideoEncoder ------------------------------------------------------------
HRESULT CQuorMuxFilter::IsSupported(const GUID* api) {
  // Only the three table parameters exist; IsSupported and IsAvailable differ only in the failure
  // code.
  return FindRange(api) != nullptr ? S_OK : E_NOTIMPL;
}

HRESULT CQuorMuxFilter::IsAvailable(const GUID* api) {
  return FindRange(api) != nullptr ? S_OK : S_FALSE;
}

HRESULT CQuorMuxFilter::GetParameterRange(const GUID* api, VARIANT* minimum, VARIANT* maximum,
                                          VARIANT* step) {
  const Range* r = FindRange(api);
  if (r == nullptr || minimum == nullptr || maximum == nullptr || step == nullptr) return E_FAIL;
  *minimum = U4(r->minimum);
  *maximum = U4(r->maximum);
  *step = U4(r->step);
  return S_OK;
}

HRESULT CQuorMuxFilter::GetParameterValues(const GUID* api, VARIANT** values, ULONG* count) {
  if (api == nullptr || values == nullptr || count == nullptr || *api != AVEncCommonFormatConstraint)
    return E_FAIL;
  // Two VARIANTs holding the constraint GUIDs as BSTRs; the caller frees each string and the
  // array.
  auto* array = static_cast<VARIANT*>(CoTaskMemAlloc(2 * sizeof(VARIANT)));
  if (array == nullptr) return E_OUTOFMEMORY;
  for (int i = 0; i < 2; ++i) {
    OLECHAR text[40];
    // 40 characters hold the 38-character braced GUID and its terminator.
    StringFromGUID2(kFormatConstraints[i], text, 40);
    VariantInit(&array[i]);
    array[i].vt = VT_BSTR;
    array[i].bstrVal = SysAllocString(text);
  }
  *values = array;
  *count = 2;
  return S_OK;
}

HRESULT CQuorMuxFilter::GetDefaultValue(const GUID* api, VARIANT* value) {
  const Range* r = FindRange(api);
  if (r == nullptr || value == nullptr) return E_FAIL;
  *value = U4(r->defaultValue);
  return S_OK;
}

HRESULT CQuorMuxFilter::GetValue(const GUID* api, VARIANT* value) {
  const Range* r = FindRange(api);
  if (r == nullptr || value == nullptr || upstream_ == nullptr) return E_FAIL;
  // The encoder binding is needed even for the mode. The bit rate is the third encode parameter
  // times 1000, so 6000 reads as 6'000'000.
  if (*api == ENCAPIPARAM_BITRATE) {
    LONG p[8] = {};
    const HRESULT hr = upstream_->GetEncodeParams(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7]);
    if (FAILED(hr)) return hr;
    *value = U4(static_cast<ULONG>(p[2]) * 1000);
    return S_OK;
  }
  if (*api == ENCAPIPARAM_PEAK_BITRATE) {
    LONG peak = 0;
    const HRESULT hr = upstream_->GetMaxBitRate(&peak);
    if (FAILED(hr)) return hr;
    *value = U4(static_cast<ULONG>(peak) * 1000);
    return S_OK;
  }
  LONG constant = 0;
  upstream_->GetConstantBitRate(&constant);
  *value = U4(static_cast<ULONG>(bitRateMode_));
  return S_OK;
}

HRESULT CQuorMuxFilter::SetValue(const GUID* api, VARIANT* value) {
  const Range* r = FindRange(api);
  if (r == nullptr || value == nullptr || upstream_ == nullptr) return E_FAIL;
  LONGLONG v = 0;
  if (!IntegerOf(value, &v)) return E_INVALIDARG;
  // The 64-bit compare refuses negatives and over-wide values alike: -1 is below every minimum.
  if (v < r->minimum || v > r->maximum) return E_FAIL;
  if (*api == ENCAPIPARAM_BITRATE) {
    LONG p[8] = {};
    HRESULT hr = upstream_->GetEncodeParams(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7]);
    if (FAILED(hr)) return hr;
    // Integer division drops the remainder: 6'000'999 is set as 6000.
    p[2] = static_cast<LONG>(v / 1000);
    return upstream_->SetEncodeParams(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7]);
  }
  if (*api == ENCAPIPARAM_PEAK_BITRATE) return upstream_->SetMaxBitRate(static_cast<LONG>(v / 1000));
  // Mode 0 turns constant bit rate on; 1 and 2 turn it off.
  bitRateMode_ = static_cast<LONG>(v);
  return upstream_->SetConstantBitRate(v == 0 ? 1 : 0);
}

// ---- IQuorMceSyncControl ------------------------------------------------------
HRESULT CQuorMuxFilter::SetStreamInfo(LONG streamType, LONG rate, LONG bitRate) {
  // Encoder calls share the streaming lock with packetizing and engine deletion, and answer
  // S_FALSE while no engine exists; for AddTimeStamp the audio encoder then discards that PCM.
  CAutoLock lock(&streamingLock_);
  if (engine_ == nullptr) return S_FALSE;
  return engine_->SetStreamInfo(streamType, rate, bitRate);
}

HRESULT CQuorMuxFilter::AddTimeStamp(LONG streamType, LONG count, REFERENCE_TIME startTime, LONG frameType) {
  CAutoLock lock(&streamingLock_);
  if (engine_ == nullptr) return S_FALSE;
  return engine_->AddTimeStamp(streamType, count, startTime, frameType);
}

HRESULT CQuorMuxFilter::QuerySync(LONG streamType, LONG* result) {
  CAutoLock lock(&streamingLock_);
  // Without an engine, result is left untouched.
  if (engine_ == nullptr) return S_FALSE;
  return engine_->QuerySync(streamType, result);
}

}  // namespace ps_mux
