// Test harness of the video encoder filter.
#include "filters/video_encoder/filter/testing/video_graph.h"

#include <cstring>

#include "filters/common/mce_sync.h"
#include "filters/video_encoder/filter/quor_video_encoder.h"
#include "platform/com/errorinfo.h"

namespace video_filter_test {

// Builds the YUY2 type the source offers. At 16 bits per pixel a picture takes width x height x 2
// bytes (720 x 480 gives 691,200), and that size is both biSizeImage and the type's sample size.
// The picture time goes into AvgTimePerFrame.
CMediaType Yuy2Type(LONG width, LONG height, REFERENCE_TIME frameTime) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_YUY2);
  mt.SetFormatType(&FORMAT_VideoInfo);
  VIDEOINFOHEADER vih{};
  vih.AvgTimePerFrame = frameTime;
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = 16;
  vih.bmiHeader.biCompression = 0x32595559;  // 'YUY2'
  vih.bmiHeader.biSizeImage = static_cast<DWORD>(width * height * 2);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof(vih));
  mt.SetSampleSize(vih.bmiHeader.biSizeImage);
  return mt;
}

std::function<void(IMediaSample*, int)> AnnounceYuy2At(int index, LONG width, LONG height,
                                                       REFERENCE_TIME frameTime) {
  // The closure captures its arguments by value, so it outlives the call that made it.
  return [=](IMediaSample* sample, int at) {
    // It acts only on the sample whose fill index equals `index`. With index 10, only picture 10
    // carries the new type.
    if (at != index) return;
    CMediaType mt = Yuy2Type(width, height, frameTime);
    // Attaching the type to the sample announces the change in-band. The result of SetMediaType is
    // not checked.
    sample->SetMediaType(&mt);
  };
}

std::optional<std::u16string> TakeErrorText() {
  IErrorInfo* info = nullptr;
  // GetErrorInfo hands over the thread's error object and clears it, so a second call finds
  // nothing.
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return std::nullopt;
  BSTR text = nullptr;
  std::optional<std::u16string> description;
  // A failed GetDescription still reaches the frees below, and the result is then nullopt.
  if (info->GetDescription(&text) == S_OK) description = std::u16string(text);
  SysFreeString(text);
  info->Release();
  return description;
}

namespace {
// A pan (2 pixels right, 1 down per picture) over smooth gradients with a
// few sharp bars, so prediction has something to find. The bars follow a
// pixel pair's first pixel.
BYTE PanLuma(LONG x, LONG y, int index) {
  // The picture moves 2 pixels right and 1 down per index. pairX drops the low bit of x, so both
  // pixels of a pair share a bar decision. For x = 1 at index 0, pairX is 0, the same as for x =
  // 0.
  const LONG sx = x + 2 * index, sy = y + index, pairX = sx - (x & 1);
  const int bar = ((pairX / 48) + (sy / 40)) % 5 == 0 ? 60 : 0;
  // The gradient term is 0..149 halved, so values run from 40 to 114, or up to 174 with a bar, and
  // always fit in a BYTE.
  return static_cast<BYTE>(40 + ((sx * 3 + sy * 2) % 150) / 2 + bar);
}
}  // namespace

// Stored a pixel pair (or eight luma samples) at a time: the sanitizer builds
// check every access, and these pictures are painted hundreds of times.
void PaintYuy2(BYTE* data, LONG width, LONG height, LONG stride, int index) {
  for (LONG y = 0; y < height; ++y) {
    // The offset is computed in size_t, so y * stride cannot overflow LONG on large pictures.
    BYTE* line = data + static_cast<size_t>(y) * stride;
    const LONG sy = y + index;
    // V depends only on the line, and U only on the column, both cycling through 40 steps of 8
    // pixels.
    const BYTE v = static_cast<BYTE>(128 + ((sy / 8) % 40) - 20);
    for (LONG x = 0; x < width; x += 2) {
      const LONG sx = x + 2 * index;
      // Bytes are written in Y0 U Y1 V order, one pixel pair per 4-byte store.
      const BYTE pair[4] = {PanLuma(x, y, index), static_cast<BYTE>(128 + ((sx / 8) % 40) - 20),
                            PanLuma(x + 1, y, index), v};
      std::memcpy(line + 2 * x, pair, 4);
    }
  }
}

void PaintLuma(BYTE* data, LONG width, LONG height, int index) {
  for (LONG y = 0; y < height; ++y) {
    // Lines here are exactly `width` bytes apart, with no stride.
    BYTE* line = data + static_cast<size_t>(y) * width;
    LONG x = 0;
    for (; x + 8 <= width; x += 8) {
      BYTE eight[8];
      for (LONG k = 0; k < 8; ++k) eight[k] = PanLuma(x + k, y, index);
      std::memcpy(line + x, eight, 8);
    }
    // This finishes widths that are not a multiple of 8.
    for (; x < width; ++x) line[x] = PanLuma(x, y, index);
  }
}

// ---------------------------------------------------------------------------
CInterfaceFilter* CInterfaceFilter::Create(REFIID riid, IUnknown* object) {
  // The caller receives one reference, which ~VideoGraph releases.
  auto* filter = new CInterfaceFilter(riid, object);
  filter->NonDelegatingAddRef();
  return filter;
}

// `object` is stored without a reference of its own. It must outlive the filter, as the tuner and
// crossbar members of VideoGraph do.
CInterfaceFilter::CInterfaceFilter(REFIID riid, IUnknown* object)
    : CBaseFilter("Interface filter", nullptr, &lock_, GUID_NULL), iid_(riid), object_(object) {}

HRESULT CInterfaceFilter::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // Only iid_ is forwarded to the wrapped object; everything else goes to the base filter.
  if (riid == iid_) return object_->QueryInterface(riid, object);
  return CBaseFilter::NonDelegatingQueryInterface(riid, object);
}

HRESULT FakeTuner::QueryInterface(REFIID riid, void** object) {
  if (riid == IID_IAMTVTuner || riid == IID_IUnknown) {
    *object = static_cast<IAMTVTuner*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT FakeTuner::get_TVFormat(LONG* value) {
  // `fail` lets a test make the standard query fail.
  if (fail) return E_FAIL;
  *value = standard;
  return S_OK;
}

HRESULT FakeCrossbar::QueryInterface(REFIID riid, void** object) {
  if (riid == IID_IAMCrossbar || riid == IID_IUnknown) {
    *object = static_cast<IAMCrossbar*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT FakeCrossbar::get_PinCounts(LONG* outputs, LONG* inputs) {
  *outputs = 2;
  *inputs = 3;
  return S_OK;
}

// The input is recorded whatever output is named.
HRESULT FakeCrossbar::Route(LONG, LONG input) {
  routed = input;
  return S_OK;
}

HRESULT FakeCrossbar::get_IsRoutedTo(LONG output, LONG* input) {
  *input = output == 0 ? routed : -1;
  return S_OK;
}

HRESULT FakeCrossbar::get_CrossbarPinInfo(BOOL isInput, LONG index, LONG* related, LONG* physicalType) {
  static constexpr LONG kInputs[3] = {1 /* tuner */, 2 /* composite */, 3 /* S-video */};
  static constexpr LONG kOutputs[2] = {12 /* video decoder */, 0x1007 /* audio decoder */};
  *related = 0;
  if (isInput) {
    // The index is range-checked before the tables are read, so an out-of-range pin gets
    // E_INVALIDARG and leaves physicalType untouched.
    if (index < 0 || index > 2) return E_INVALIDARG;
    *physicalType = kInputs[index];
  } else {
    if (index < 0 || index > 1) return E_INVALIDARG;
    *physicalType = kOutputs[index];
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
MuxSync::MuxSync() {
  Restart();
}

// Restart gives a fresh video-only engine with the output reattached and the records cleared, so a
// later run starts from nothing. It holds the lock like every engine call.
void MuxSync::Restart() {
  std::lock_guard<std::mutex> guard(lock);
  engine = std::make_unique<CMceMultiplexer>();
  engine->SetStreamMode(kMceStreamModeVideoOnly);
  output.SetKeepBytes(false);
  output.Attach(engine.get());
  reports.clear();
  streamInfo.clear();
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
  // The stream info is replaced, not appended: the three values of the last call. The engine's
  // result is returned as-is.
  streamInfo = {streamType, rate, bitRate};
  return engine->SetStreamInfo(streamType, rate, bitRate);
}

HRESULT MuxSync::AddTimeStamp(LONG streamType, LONG count, REFERENCE_TIME startTime, LONG frameType) {
  std::lock_guard<std::mutex> guard(lock);
  // Each report is recorded before the engine sees it, so a failing call is still listed.
  reports.push_back({count, startTime, frameType});
  return engine->AddTimeStamp(streamType, count, startTime, frameType);
}

HRESULT MuxSync::QuerySync(LONG streamType, LONG* result) {
  std::lock_guard<std::mutex> guard(lock);
  return engine->QuerySync(streamType, result);
}

void MuxSync::Packetize(const uint8_t* data, int32_t length) {
  std::lock_guard<std::mutex> guard(lock);
  // Packing and interleaving happen under one lock, so timing calls from another thread cannot
  // land between them.
  engine->PacketizeVideo(data, length);
  engine->Interleave();
}

// ---------------------------------------------------------------------------
VideoGraph::VideoGraph(IBaseFilter* encoderFilter, const Options& o) : options(o), encoder(encoderFilter) {
  // This reference is balanced by the Release in the destructor.
  encoder->AddRef();
  tuner.standard = o.standard;
  crossbar.routed = o.crossbarInput;
  dshow_test::CTestSource::Options so;
  CMediaType own = Yuy2Type(o.width, o.height, o.frameTime);
  if (o.adjustType) o.adjustType(&own);
  so.types = o.offeredFirst;
  // The source's own type always goes last. Connect relies on that when it takes types.back().
  so.types.push_back(own);
  so.bufferSize = o.width * o.height * 2;
  so.buffers = 8;
  so.paced = o.paced;
  so.fill = [this](IMediaSample* sample, int index) {
    // Returning false at index `pictures` ends the stream, so pictures 0..pictures-1 are sent.
    if (index >= options.pictures) return false;
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    if (options.paint) PaintYuy2(p, options.width, options.height, options.width * 2, index);
    // The length is always width x height x 2, even when adjustType changed the type.
    sample->SetActualDataLength(options.width * options.height * 2);
    // Picture 3 at 333,667 runs from 1,001,001 to 1,334,668.
    REFERENCE_TIME start = index * options.frameTime;
    REFERENCE_TIME stop = start + options.frameTime;
    sample->SetTime(&start, &stop);
    IMediaSample2* sample2 = nullptr;
    // Field flags are set only when the sample offers IMediaSample2; other samples go without
    // them.
    if (SUCCEEDED(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2)))) {
      AM_SAMPLE2_PROPERTIES props{};
      sample2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props));
      props.dwTypeSpecificFlags = options.fieldFlags;
      sample2->SetProperties(sizeof(props), reinterpret_cast<const BYTE*>(&props));
      sample2->Release();
    }
    // onFill runs last, so a test can override the painting, the times or the flags.
    if (options.onFill) options.onFill(sample, index);
    return true;
  };
  source = dshow_test::CTestSource::Create(so);
  dshow_test::CTestSink::Options ko;
  ko.accept = [](const CMediaType& mt) { return mt.majortype == MEDIATYPE_Video; };
  ko.filterExtension = &mux;
  ko.keepBytes = o.keepBytes;
  ko.onSample = [this](IMediaSample* s) {
    if (options.onCoded) options.onCoded(s);
    AM_MEDIA_TYPE* mt = nullptr;
    if (s->GetMediaType(&mt) == S_OK && mt != nullptr) {
      // onSample runs on the encoder's worker thread, so the list is guarded.
      std::lock_guard<std::mutex> guard(typesLock);
      announcedTypes.emplace_back(*mt);
      DeleteMediaType(mt);
    }
    if (!options.packetize) return;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    // Only the actual data length is packed, not the whole buffer.
    mux.Packetize(p, s->GetActualDataLength());
  };
  sink = dshow_test::CTestSink::Create(ko);
  graph.graph->AddFilter(source, u"YUY2 source");
  graph.graph->AddFilter(encoder, kQuorVideoEncoderName);
  graph.graph->AddFilter(sink, u"Multiplexer sink");
  // The tuner filter exists only when a nonzero standard is configured.
  if (o.standard != 0) {
    tunerFilter = CInterfaceFilter::Create(IID_IAMTVTuner, &tuner);
    graph.graph->AddFilter(tunerFilter, u"Tuner");
  }
  if (o.crossbar) {
    crossbarFilter = CInterfaceFilter::Create(IID_IAMCrossbar, &crossbar);
    graph.graph->AddFilter(crossbarFilter, u"Crossbar");
  }
  IEnumPins* pins = nullptr;
  encoder->EnumPins(&pins);
  // The first pin enumerated is taken as the input and the second as the output. Their references
  // are released in the destructor.
  pins->Next(1, &encoderIn, nullptr);
  pins->Next(1, &encoderOut, nullptr);
  pins->Release();
}

HRESULT VideoGraph::Connect() {
  const CMediaType& own = source->options().types.back();
  HRESULT hr = graph.graph->ConnectDirect(source->OutputPin(), encoderIn,
                                          options.offeredFirst.empty() ? nullptr : &own);
  if (FAILED(hr)) return hr;
  return graph.graph->ConnectDirect(encoderOut, sink->InputPin(), nullptr);
}

HRESULT VideoGraph::RunToCompletion(DWORD timeoutMs) {
  // The graph pauses before it runs.
  HRESULT hr = graph.control->Pause();
  if (FAILED(hr)) return hr;
  hr = graph.control->Run();
  if (FAILED(hr)) return hr;
  LONG code = 0;
  hr = graph.events->WaitForCompletion(static_cast<LONG>(timeoutMs), &code);
  // Stop comes whether the wait succeeded or timed out. Any completion code other than EC_COMPLETE
  // becomes E_FAIL.
  graph.control->Stop();
  if (FAILED(hr)) return hr;
  return code == EC_COMPLETE ? S_OK : E_FAIL;
}

std::vector<uint8_t> VideoGraph::Stream() {
  std::vector<uint8_t> out;
  // The coded samples are joined in the order the sink received them.
  for (const auto& s : sink->Samples()) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  return out;
}

VideoGraph::~VideoGraph() {
  // Stopping first keeps the threads out of the filters while pins and filters are released.
  // Filters leave the graph before their last references go.
  graph.control->Stop();
  SafeRelease(&encoderIn);
  SafeRelease(&encoderOut);
  graph.graph->RemoveFilter(source);
  graph.graph->RemoveFilter(encoder);
  graph.graph->RemoveFilter(sink);
  if (tunerFilter != nullptr) {
    graph.graph->RemoveFilter(tunerFilter);
    tunerFilter->Release();
  }
  if (crossbarFilter != nullptr) {
    graph.graph->RemoveFilter(crossbarFilter);
    crossbarFilter->Release();
  }
  source->Release();
  sink->Release();
  encoder->Release();
}

}  // namespace video_filter_test
