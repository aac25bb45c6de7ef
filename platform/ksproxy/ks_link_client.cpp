/*
 * Adapts the kernel-streaming client's filter and pin handles to the plain KsLink interfaces of
 * the graph side. OpenKsLinkFilter opens a filter, reads each pin type once through
 * KSPROPSETID_Pin requests (ReadPinTypes, with FormatsFromRanges turning data ranges into KsFormat
 * values) and wraps the handle in LinkFilter. LinkFilter::CreatePin packs a KsFormat back into a
 * KSDATAFORMAT and wraps the new pin in LinkPin. LinkPin keeps a pool of frames: output pins
 * submit every free frame and resubmit each one once it is copied out, while input pins take a
 * completed or newly made frame for each write. A mutex guards the free list and the count of
 * frames made, and the pin state is atomic so State() needs no lock.
 */
#include "platform/ksproxy/ks_link_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/ks/ksmedia.h"

namespace ksproxy {

namespace {

// Copies the GUID's in-memory byte image, so Data1 to Data3 keep host byte order; FromGuid16 is
// its exact inverse.
Guid16 ToGuid16(const GUID& g) {
  Guid16 out;
  std::memcpy(out.data(), &g, 16);
  return out;
}
GUID FromGuid16(const Guid16& g) {
  GUID out;
  std::memcpy(&out, g.data(), 16);
  return out;
}
bool Same(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// The object's raw bytes, padding included; used only for plain structs that are sent to the
// driver or kept as format blocks.
template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
  auto* p = reinterpret_cast<const uint8_t*>(&value);
  return std::vector<uint8_t>(p, p + sizeof value);
}

// The request's information is narrowed to 32 bits.
KsAnswer Answer(const KsRequestResult& r) {
  KsAnswer a;
  a.status = r.status;
  a.information = static_cast<uint32_t>(r.information);
  a.bytes = r.bytes;
  return a;
}

KsAnswer SendProperty(KsObjectHandle& object, const Guid16& set, uint32_t id, uint32_t flags,
                      std::span<const uint8_t> extra, uint32_t dataLength, std::span<const uint8_t> dataIn) {
  return Answer(object.Property(FromGuid16(set), id, flags, extra, dataLength, dataIn));
}

// A pin request's extra part: the pin id and a reserved word.
std::vector<uint8_t> PinExtra(ULONG pinId) {
  // Pin id in the first four bytes in host order, then a zero reserved word.
  std::vector<uint8_t> extra(8, 0);
  std::memcpy(extra.data(), &pinId, 4);
  return extra;
}

// A pin property of variable length: asked for its size first.
KsRequestResult PinPropertyAll(KsObjectHandle& filter, ULONG pinId, ULONG id) {
  // A zero-length GET makes the driver report the needed size in information. A success with size
  // 0 is returned as is (empty), and a failure that gives no size falls back to 64 KiB. For
  // example, a name answering information 20 is then fetched with a 20-byte buffer.
  KsRequestResult size = filter.Property(KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET, PinExtra(pinId), 0);
  ULONG length = size.information != 0 ? static_cast<ULONG>(size.information) : 64 * 1024;
  if (NT_SUCCESS(size.status) && size.information == 0) return size;
  KsRequestResult r = filter.Property(KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET, PinExtra(pinId), length);
  // Keeps only the bytes the driver said it wrote.
  if (NT_SUCCESS(r.status)) r.bytes.resize(std::min<size_t>(r.bytes.size(), r.information));
  return r;
}

// Fallback name when the driver gives none: known categories get fixed names, anything else
// becomes e.g. "Output 2" for output pin 2. The digits are ASCII, so widening each char is exact.
std::u16string NameFromCategory(const GUID& category, bool output, ULONG id) {
  if (Same(category, PINNAME_VIDEO_CAPTURE)) return u"Capture";
  if (Same(category, PINNAME_VIDEO_PREVIEW)) return u"Preview";
  if (Same(category, PINNAME_VIDEO_VBI)) return u"VBI";
  if (Same(category, PINNAME_VIDEO_ANALOGVIDEOIN)) return u"Analog Video In";
  if (Same(category, PINNAME_BDA_TRANSPORT)) return u"MPEG2 Transport";
  std::u16string name = output ? u"Output " : u"Input ";
  for (char c : std::to_string(id)) name += static_cast<char16_t>(c);
  return name;
}

// Which extended header a pin's frames carry, from its format.
ULONG HeaderSizeFor(const GUID& specifier) {
  if (Same(specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO) ||
      Same(specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO2)) {
    return sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
  }
  if (Same(specifier, KSDATAFORMAT_SPECIFIER_VBI)) return sizeof(KSSTREAM_HEADER) + sizeof(KS_VBI_FRAME_INFO);
  return sizeof(KSSTREAM_HEADER);
}

// free_ holds frames not currently with the kernel; made_ counts frames made by NewFrame and never
// goes down.
class LinkPin final : public KsLinkPin {
 public:
  LinkPin(std::unique_ptr<KsPinHandle> pin, ULONG headerSize)
      : pin_(std::move(pin)), headerSize_(headerSize) {}
  // Takes the mutex so the stop and close cannot interleave with QueueReads or WriteFrame working
  // on the free list.
  ~LinkPin() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pin_ != nullptr) {
      pin_->SetState(KSSTATE_STOP);
      pin_->Close();
    }
  }

  KsAnswer Property(const Guid16& set, uint32_t id, uint32_t flags, std::span<const uint8_t> extra,
                    uint32_t dataLength, std::span<const uint8_t> dataIn) override {
    return SendProperty(*pin_, set, id, flags, extra, dataLength, dataIn);
  }

  // The cast relies on KsState matching KSSTATE's values. state_ changes only when the driver
  // accepts the step, so State() reports the last successful one.
  int32_t SetState(KsState state) override {
    NTSTATUS s = pin_->SetState(static_cast<KSSTATE>(state));
    if (NT_SUCCESS(s)) state_ = state;
    return s;
  }
  KsState State() const override { return state_; }

  int32_t QueueReads(uint32_t count, uint32_t bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames the kernel gave back cancelled (at a stop) are free again.
    while (KsFrame* f = pin_->TakeCompleted()) free_.push_back(f);
    // Since made_ never decreases, a later call makes only the difference: with 2 made and count
    // 4, two new frames are made; a smaller count makes none.
    while (made_ < count) {
      KsFrame* f = pin_->NewFrame(bytes, 0, headerSize_);
      if (f == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      ++made_;
      free_.push_back(f);
    }
    while (!free_.empty()) {
      KsFrame* f = free_.front();
      NTSTATUS s = pin_->Submit(f);
      // The first refused submit with an extended header switches the pin, and every free frame,
      // to plain headers and retries once. After that headerSize_ is plain, so this happens at
      // most once.
      if (s != STATUS_PENDING && headerSize_ != sizeof(KSSTREAM_HEADER)) {
        // A pin without the extended header: plain headers from now on.
        headerSize_ = sizeof(KSSTREAM_HEADER);
        for (KsFrame* g : free_) g->headerSize = headerSize_;
        s = pin_->Submit(f);
      }
      // The refused frame stays at the front of free_ and the frames after it are not submitted;
      // frames already submitted stay pending.
      if (s != STATUS_PENDING) return s;
      free_.pop_front();
    }
    return STATUS_SUCCESS;
  }

  int32_t Read(uint8_t* dest, uint32_t capacity, KsFrameInfo* info, uint32_t timeoutMs) override {
    // Waits without the mutex so writers and QueueReads are not blocked meanwhile.
    if (!pin_->WaitCompleted(1, timeoutMs)) return kStatusTimeout;
    std::lock_guard<std::mutex> lock(mutex_);
    KsFrame* f = pin_->TakeCompleted();
    // Another caller may have taken the completed frame between the wait and the lock.
    if (f == nullptr) return kStatusTimeout;
    // A failed frame goes back to free_ for the next QueueReads to resubmit; only STATUS_CANCELLED
    // is mapped, other NTSTATUS values pass through.
    if (!NT_SUCCESS(f->status)) {
      free_.push_back(f);
      return f->status == STATUS_CANCELLED ? kStatusCancelled : f->status;
    }
    const KSSTREAM_HEADER& h = *f->header;
    *info = KsFrameInfo{};
    // Clamped to the header's DataUsed, the frame's extent and the caller's capacity: DataUsed
    // 6000, extent 4096, capacity 8000 gives 4096.
    info->dataUsed = std::min<uint32_t>(std::min<uint32_t>(h.DataUsed, f->extent), capacity);
    std::memcpy(dest, f->data, info->dataUsed);
    const ULONG o = h.OptionsFlags;
    info->timeValid = (o & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) != 0;
    info->durationValid = (o & KSSTREAM_HEADER_OPTIONSF_DURATIONVALID) != 0;
    info->discontinuity = (o & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0;
    info->splicePoint = (o & KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT) != 0;
    info->preroll = (o & KSSTREAM_HEADER_OPTIONSF_PREROLL) != 0;
    info->endOfStream = (o & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) != 0;
    const KSTIME& t = h.PresentationTime;
    // Scales by Numerator/Denominator: Time 3, Numerator 10, Denominator 3 gives 10. A zero
    // denominator leaves the raw time.
    info->start = t.Denominator != 0 ? t.Time * static_cast<LONGLONG>(t.Numerator) / t.Denominator : t.Time;
    info->duration = h.Duration;
    info->typeSpecificFlags = h.TypeSpecificFlags;
    // Both KS_FRAME_INFO and KS_VBI_FRAME_INFO start with ExtendedHeaderSize and dwFrameFlags,
    // then PictureNumber at offset 8, so one read serves both; a zero size means the driver left
    // the extension empty.
    if (f->headerSize >= sizeof(KSSTREAM_HEADER) + sizeof(ULONG) * 2) {
      ULONG extended[2];
      std::memcpy(extended, reinterpret_cast<const uint8_t*>(f->header) + sizeof(KSSTREAM_HEADER),
                  sizeof extended);
      if (extended[0] != 0) {
        info->hasFrameInfo = true;
        info->frameFlags = extended[1];
        LONGLONG picture = 0;
        std::memcpy(&picture, reinterpret_cast<const uint8_t*>(f->header) + sizeof(KSSTREAM_HEADER) + 8, 8);
        info->pictureNumber = picture;
      }
    }
    // Resubmitted at once; a frame the kernel does not take waits in free_ for the next
    // QueueReads.
    if (pin_->Submit(f) != STATUS_PENDING) free_.push_back(f);
    return STATUS_SUCCESS;
  }

  // Read without the mutex; see the interface's note on who may rely on it.
  uint32_t FramesWaiting() const override { return static_cast<uint32_t>(pin_->CompletedWaiting()); }

  int32_t Write(std::span<const uint8_t> data, uint32_t timeoutMs) override {
    // Default info: no option flags and zero times.
    return WriteFrame(data, KsFrameInfo{}, timeoutMs);
  }

  int32_t AssignClock(bool assign) override { return pin_->AssignClock(assign); }

  int32_t WriteFrame(std::span<const uint8_t> data, const KsFrameInfo& info, uint32_t timeoutMs) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const ULONG size = static_cast<ULONG>(data.size());
    KsFrame* f = nullptr;
    while (f == nullptr) {
      while (KsFrame* done = pin_->TakeCompleted()) free_.push_back(done);
      // Takes the first free frame large enough for the sample.
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if ((*it)->extent >= size) {
          f = *it;
          free_.erase(it);
          break;
        }
      }
      if (f != nullptr) break;
      // If free frames exist but all are too small, the front one is dropped and a frame of
      // exactly the sample's size is made in its place, without raising made_. Otherwise a new
      // frame is made only while fewer than kWriteFrames exist. For example, with four 1000-byte
      // frames made and a 1500-byte sample, a free frame is replaced; if none is free, the call
      // waits.
      if (!free_.empty() || made_ < kWriteFrames) {
        // A free frame too small for this sample is replaced by one that fits.
        if (!free_.empty()) {
          free_.pop_front();
        } else {
          ++made_;
        }
        f = pin_->NewFrame(size, 0, headerSize_);
        if (f == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      // The mutex is released while waiting so Read and other callers can proceed; the loop then
      // collects whatever came back.
      lock.unlock();
      const bool back = pin_->WaitCompleted(1, timeoutMs);
      lock.lock();
      if (!back) return kStatusTimeout;
    }
    std::memcpy(f->data, data.data(), data.size());
    // The sample's times and flags go down in the header.
    KSSTREAM_HEADER h{};
    ULONG options = 0;
    if (info.timeValid) options |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    if (info.durationValid) options |= KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    if (info.discontinuity) options |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    if (info.splicePoint) options |= KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
    if (info.preroll) options |= KSSTREAM_HEADER_OPTIONSF_PREROLL;
    if (info.endOfStream) options |= KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM;
    h.OptionsFlags = options;
    // With Numerator and Denominator both 1, the driver sees start unchanged; a time or duration
    // not marked valid is sent as zero.
    h.PresentationTime.Time = info.timeValid ? info.start : 0;
    h.PresentationTime.Numerator = 1;
    h.PresentationTime.Denominator = 1;
    h.Duration = info.durationValid ? info.duration : 0;
    h.TypeSpecificFlags = info.typeSpecificFlags;
    // The used length is the sample's size, not the frame's extent.
    NTSTATUS s = pin_->Submit(f, static_cast<ULONG>(data.size()), h);
    // A frame the kernel does not pend returns to free_ and its status is returned; STATUS_PENDING
    // counts as success.
    if (s != STATUS_PENDING) {
      free_.push_back(f);
      return s;
    }
    return STATUS_SUCCESS;
  }

 private:
  // Cap on frames WriteFrame makes for an input pin.
  static constexpr uint32_t kWriteFrames = 4;
  std::unique_ptr<KsPinHandle> pin_;
  ULONG headerSize_;
  std::mutex mutex_;
  std::deque<KsFrame*> free_;
  uint32_t made_ = 0;
  // Atomic because State() reads it without the mutex.
  std::atomic<KsState> state_{KsState::Stop};
};

// The pin types are read once at open; PinTypes never queries the driver again.
class LinkFilter final : public KsLinkFilter {
 public:
  LinkFilter(std::unique_ptr<KsFilterHandle> filter, std::vector<KsPinType> types)
      : filter_(std::move(filter)), types_(std::move(types)) {}

  KsAnswer Property(const Guid16& set, uint32_t id, uint32_t flags, std::span<const uint8_t> extra,
                    uint32_t dataLength, std::span<const uint8_t> dataIn) override {
    return SendProperty(*filter_, set, id, flags, extra, dataLength, dataIn);
  }
  const std::vector<KsPinType>& PinTypes() const override { return types_; }

  // The format sent is a KSDATAFORMAT followed by the format block, with FormatSize covering both
  // and Flags and Reserved zero. status may be null, and it is written on success too.
  std::unique_ptr<KsLinkPin> CreatePin(uint32_t pinId, const KsFormat& format, int32_t* status) override {
    KSDATAFORMAT header{};
    header.FormatSize = static_cast<ULONG>(sizeof(KSDATAFORMAT) + format.block.size());
    header.SampleSize = format.sampleSize;
    header.MajorFormat = FromGuid16(format.major);
    header.SubFormat = FromGuid16(format.sub);
    header.Specifier = FromGuid16(format.specifier);
    std::vector<uint8_t> bytes = Bytes(header);
    bytes.insert(bytes.end(), format.block.begin(), format.block.end());
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    std::unique_ptr<KsPinHandle> pin = filter_->CreatePin(pinId, bytes, &s);
    if (status != nullptr) *status = s;
    if (pin == nullptr) return nullptr;
    return std::make_unique<LinkPin>(std::move(pin), HeaderSizeFor(header.Specifier));
  }

 private:
  std::unique_ptr<KsFilterHandle> filter_;
  std::vector<KsPinType> types_;
};

}  // namespace

std::vector<KsFormat> FormatsFromRanges(std::span<const uint8_t> item) {
  std::vector<KsFormat> formats;
  // A buffer too short for the KSMULTIPLE_ITEM header gives no formats.
  if (item.size() < sizeof(KSMULTIPLE_ITEM)) return formats;
  KSMULTIPLE_ITEM head;
  std::memcpy(&head, item.data(), sizeof head);
  size_t at = sizeof head;
  // Parsing stops at Count ranges or at the shorter of the buffer and the item's declared size,
  // whichever comes first.
  const size_t end = std::min<size_t>(item.size(), head.Size);
  for (ULONG i = 0; i < head.Count && at + sizeof(KSDATARANGE) <= end; ++i) {
    KSDATARANGE range;
    std::memcpy(&range, item.data() + at, sizeof range);
    // A range whose FormatSize is below KSDATARANGE or runs past the end stops parsing; the
    // formats already read are kept.
    if (range.FormatSize < sizeof(KSDATARANGE) || at + range.FormatSize > end) break;
    const uint8_t* p = item.data() + at;
    KsFormat f;
    f.major = ToGuid16(range.MajorFormat);
    f.sub = ToGuid16(range.SubFormat);
    f.specifier = ToGuid16(range.Specifier);
    f.sampleSize = range.SampleSize;
    // An extended range is read only when its FormatSize covers the whole structure; otherwise
    // only the KSDATARANGE fields are used and the block stays empty. A zero sample size takes the
    // image size from the header.
    if ((Same(range.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO) &&
         range.FormatSize >= sizeof(KS_DATARANGE_VIDEO))) {
      KS_DATARANGE_VIDEO v;
      std::memcpy(&v, p, sizeof v);
      f.fixedSize = v.bFixedSizeSamples != 0;
      f.temporalCompression = v.bTemporalCompression != 0;
      f.block = Bytes(v.VideoInfoHeader);
      if (f.sampleSize == 0) f.sampleSize = v.VideoInfoHeader.bmiHeader.biSizeImage;
    } else if (Same(range.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO2) &&
               range.FormatSize >= sizeof(KS_DATARANGE_VIDEO2)) {
      KS_DATARANGE_VIDEO2 v;
      std::memcpy(&v, p, sizeof v);
      f.fixedSize = v.bFixedSizeSamples != 0;
      f.temporalCompression = v.bTemporalCompression != 0;
      f.block = Bytes(v.VideoInfoHeader);
      if (f.sampleSize == 0) f.sampleSize = v.VideoInfoHeader.bmiHeader.biSizeImage;
    } else if (Same(range.Specifier, KSDATAFORMAT_SPECIFIER_VBI) &&
               range.FormatSize >= sizeof(KS_DATARANGE_VIDEO_VBI)) {
      KS_DATARANGE_VIDEO_VBI v;
      std::memcpy(&v, p, sizeof v);
      f.fixedSize = v.bFixedSizeSamples != 0;
      f.block = Bytes(v.VBIInfoHeader);
      if (f.sampleSize == 0) f.sampleSize = v.VBIInfoHeader.BufferSize;
    } else if (Same(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
               range.FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
      // The range's widest PCM format.
      KSDATARANGE_AUDIO a;
      std::memcpy(&a, p, sizeof a);
      // Tag 1 is PCM. With 2 channels, 16 bits and 48000 Hz, the block align is 4 and the rate is
      // 192000 bytes a second.
      WAVEFORMATEX w{};
      w.wFormatTag = 1;
      w.nChannels = static_cast<WORD>(a.MaximumChannels);
      w.wBitsPerSample = static_cast<WORD>(a.MaximumBitsPerSample);
      w.nSamplesPerSec = a.MaximumSampleFrequency;
      w.nBlockAlign = static_cast<WORD>(w.nChannels * w.wBitsPerSample / 8);
      w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
      f.fixedSize = true;
      f.block = Bytes(w);
      f.audio = KsFormat::AudioLimits{a.MaximumChannels, a.MinimumBitsPerSample, a.MaximumBitsPerSample,
                                      a.MinimumSampleFrequency, a.MaximumSampleFrequency};
    }
    formats.push_back(std::move(f));
    // Each range starts on an 8-byte boundary: FormatSize 89 advances 96.
    at += (range.FormatSize + 7) & ~size_t{7};
  }
  return formats;
}

// The pin count and each pin's dataflow are required, and a failure returns its status with types
// partly filled. Instances, category, name and ranges are optional and keep their defaults when
// refused.
int32_t ReadPinTypes(KsObjectHandle& filter, std::vector<KsPinType>* types) {
  KsRequestResult count = filter.Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, {}, 4);
  if (!NT_SUCCESS(count.status)) return count.status;
  ULONG pins = 0;
  std::memcpy(&pins, count.bytes.data(), 4);
  types->clear();
  for (ULONG id = 0; id < pins; ++id) {
    KsPinType t;
    t.id = id;
    KsRequestResult flow =
        filter.Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, PinExtra(id), 4);
    if (!NT_SUCCESS(flow.status)) return flow.status;
    ULONG f = 0;
    std::memcpy(&f, flow.bytes.data(), 4);
    t.output = f == KSPIN_DATAFLOW_OUT;
    KsRequestResult instances = filter.Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES,
                                                KSPROPERTY_TYPE_GET, PinExtra(id), sizeof(KSPIN_CINSTANCES));
    // The first ULONG of KSPIN_CINSTANCES is PossibleCount.
    if (NT_SUCCESS(instances.status)) std::memcpy(&t.possibleInstances, instances.bytes.data(), 4);
    GUID category = GUID_NULL;
    KsRequestResult cat = filter.Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, KSPROPERTY_TYPE_GET,
                                          PinExtra(id), sizeof(GUID));
    if (NT_SUCCESS(cat.status)) std::memcpy(&category, cat.bytes.data(), sizeof category);
    t.category = ToGuid16(category);
    KsRequestResult name = PinPropertyAll(filter, id, KSPROPERTY_PIN_NAME);
    // The name is read as little-endian UTF-16 up to its first null; an odd trailing byte is
    // ignored.
    if (NT_SUCCESS(name.status) && name.bytes.size() >= 2) {
      for (size_t i = 0; i + 1 < name.bytes.size(); i += 2) {
        char16_t c = static_cast<char16_t>(name.bytes[i] | (name.bytes[i + 1] << 8));
        if (c == 0) break;
        t.name += c;
      }
    }
    if (t.name.empty()) t.name = NameFromCategory(category, t.output, id);
    KsRequestResult ranges = PinPropertyAll(filter, id, KSPROPERTY_PIN_DATARANGES);
    if (NT_SUCCESS(ranges.status)) t.formats = FormatsFromRanges(ranges.bytes);
    types->push_back(std::move(t));
  }
  // Pin ids are their names in a graph: a repeated name gets its pin id.
  for (size_t i = 0; i < types->size(); ++i) {
    // Only earlier pins are compared, so the first keeps its name: if pins 0 and 2 are both
    // "Capture", pin 2 becomes "Capture 2".
    for (size_t j = 0; j < i; ++j) {
      if ((*types)[j].name == (*types)[i].name) {
        for (char c : " " + std::to_string((*types)[i].id)) (*types)[i].name += static_cast<char16_t>(c);
        break;
      }
    }
  }
  return STATUS_SUCCESS;
}

std::unique_ptr<KsLinkFilter> OpenKsLinkFilter(KsClient& client, const std::string& link, int32_t* status) {
  NTSTATUS s = STATUS_UNSUCCESSFUL;
  std::unique_ptr<KsFilterHandle> filter = client.OpenFilter(link, &s);
  if (filter == nullptr) {
    // A failed open that still reports success is mapped to kStatusNotFound.
    if (status != nullptr) *status = NT_SUCCESS(s) ? kStatusNotFound : s;
    return nullptr;
  }
  std::vector<KsPinType> types;
  s = ReadPinTypes(*filter, &types);
  if (status != nullptr) *status = s;
  // On failure the filter handle is released as its unique_ptr goes out of scope.
  if (!NT_SUCCESS(s)) return nullptr;
  return std::make_unique<LinkFilter>(std::move(filter), std::move(types));
}

}  // namespace ksproxy
