// The program-stream writer of CMceMultiplexer: ISO/IEC 13818-1 packs, one per
// output buffer, queued per stream and delivered in system-clock order.
#include <algorithm>

#include "filters/common/mce_sync.h"
#include "filters/ps_mux/bit_saver.h"
#include "filters/ps_mux/mce_multiplexer.h"

namespace {

constexpr std::int32_t kPackHeaderBytes = 14;
constexpr std::int32_t kSystemHeaderBytes = 18;
constexpr std::int32_t kPesHeaderFixedBytes = 9;  // up to and including PES_header_data_length
// PES_header_data_length of every packet: time stamps, then stuffing up to
// this (so every video PES header is 19 bytes and every audio one 14).
constexpr std::int32_t kVideoHeaderDataLength = 10;
constexpr std::int32_t kAudioHeaderDataLength = 5;
constexpr std::int32_t kMaxStuffing = 32;
constexpr std::uint8_t kVideoStreamId = 0xE0;
constexpr std::uint8_t kAudioStreamId = 0xC0;
constexpr std::uint8_t kPaddingStreamId = 0xBE;
constexpr std::int64_t kScrWrap = 300LL << 33;
constexpr std::int64_t kTimeStampWrap = 1LL << 33;
// B pictures between anchors are few; a larger distance between the
// temporal references of two anchors means they do not describe the
// stream's order, and the fixed rule is used instead.
constexpr std::int32_t kMaxAnchorDistance = 64;
// With audio absent or stalled, one stream's packs would wait for the other
// for ever; beyond this span of SCRs, or beyond half of the filter's output
// buffers (the filter's request for a buffer waits for a free one), they go
// out alone.
constexpr std::int64_t kMaxLoneSpan = 2 * kTicksPerSecond;

std::int64_t PositiveModulo(std::int64_t value, std::int64_t modulus) {
  const std::int64_t r = value % modulus;
  return r < 0 ? r + modulus : r;
}

void PutPackHeader(CBitSaver* w, std::int64_t scr) {
  const std::int64_t wrapped = PositiveModulo(scr, kScrWrap);
  const auto base = static_cast<std::uint64_t>(wrapped / 300);
  const auto extension = static_cast<std::uint32_t>(wrapped % 300);
  w->Put(0x000001BA, 32);
  w->Put(1, 2);
  w->Put(static_cast<std::uint32_t>(base >> 30), 3);
  w->Put(1, 1);
  w->Put(static_cast<std::uint32_t>(base >> 15), 15);
  w->Put(1, 1);
  w->Put(static_cast<std::uint32_t>(base), 15);
  w->Put(1, 1);
  w->Put(extension, 9);
  w->Put(1, 1);
  w->Put(kMceProgramMuxRate, 22);
  w->Put(3, 2);
  w->Put(0x1F, 5);  // reserved
  w->Put(0, 3);     // pack_stuffing_length
}

void PutSystemHeader(CBitSaver* w) {
  w->Put(0x000001BB, 32);
  w->Put(12, 16);  // header_length
  w->Put(1, 1);
  w->Put(kMceProgramMuxRate, 22);  // rate_bound
  w->Put(1, 1);
  w->Put(1, 6);  // audio_bound
  w->Put(0, 1);  // fixed_flag
  w->Put(1, 1);  // CSPS_flag
  w->Put(1, 1);  // system_audio_lock_flag
  w->Put(1, 1);  // system_video_lock_flag
  w->Put(1, 1);
  w->Put(1, 5);     // video_bound
  w->Put(0, 1);     // packet_rate_restriction_flag
  w->Put(0x7F, 7);  // reserved
  w->Put(kVideoStreamId, 8);
  w->Put(3, 2);
  w->Put(1, 1);     // P-STD_buffer_bound_scale: units of 1024 bytes
  w->Put(232, 13);  // 237,568 bytes
  w->Put(kAudioStreamId, 8);
  w->Put(3, 2);
  w->Put(0, 1);    // units of 128 bytes
  w->Put(32, 13);  // 4,096 bytes
}

void PutPadding(CBitSaver* w, std::int32_t bytes) {
  w->Put(0x000001, 24);
  w->Put(kPaddingStreamId, 8);
  w->Put(static_cast<std::uint32_t>(bytes - 6), 16);
  for (std::int32_t i = 6; i < bytes; ++i) w->Put(0xFF, 8);
}

// 90 kHz units are ticks / 300 rounded toward zero, like every other
// conversion of the clock; a time before zero keeps its low 33 bits.
void PutTimeStamp(CBitSaver* w, std::uint32_t prefix, std::int64_t ticks) {
  const auto value = static_cast<std::uint64_t>(PositiveModulo(ticks / 300, kTimeStampWrap));
  w->Put(prefix, 4);
  w->Put(static_cast<std::uint32_t>(value >> 30), 3);
  w->Put(1, 1);
  w->Put(static_cast<std::uint32_t>(value >> 15), 15);
  w->Put(1, 1);
  w->Put(static_cast<std::uint32_t>(value), 15);
  w->Put(1, 1);
}

std::int32_t TimeStampBytes(std::uint32_t ptsDtsFlags) {
  return ptsDtsFlags == 3 ? 10 : ptsDtsFlags == 2 ? 5 : 0;
}

}  // namespace

struct McePesFields {
  std::uint8_t streamId = 0;
  std::uint32_t ptsDtsFlags = 0;
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int32_t stuffing = 0;
};

namespace {

// Writes one whole pack: header, PES packet with its payload, and a padding
// packet when padding fills the pack and is too large to be stuffing.
std::int32_t WritePack(IMuxOutputSample* sample, std::int64_t scr, McePesFields pes,
                       const std::uint8_t* payload, std::int32_t payloadBytes, std::int32_t padding) {
  std::int32_t headerDataLength = TimeStampBytes(pes.ptsDtsFlags) + pes.stuffing;
  if (padding + pes.stuffing <= kMaxStuffing) {
    pes.stuffing += padding;
    headerDataLength += padding;
    padding = 0;
  }
  CBitSaver w;
  w.Start(sample->GetPointer());
  PutPackHeader(&w, scr);
  w.Put(0x000001, 24);
  w.Put(pes.streamId, 8);
  w.Put(static_cast<std::uint32_t>(payloadBytes + headerDataLength + 3), 16);
  w.Put(0x81, 8);  // '10', original_or_copy
  w.Put(pes.ptsDtsFlags, 2);
  w.Put(0, 6);
  w.Put(static_cast<std::uint32_t>(headerDataLength), 8);
  if (pes.ptsDtsFlags & 2) PutTimeStamp(&w, pes.ptsDtsFlags == 3 ? 3 : 2, pes.pts);
  if (pes.ptsDtsFlags == 3) PutTimeStamp(&w, 1, pes.dts);
  for (std::int32_t i = 0; i < pes.stuffing; ++i) w.Put(0xFF, 8);
  w.Copy(payload, static_cast<std::size_t>(payloadBytes));
  if (padding > 0) PutPadding(&w, padding);
  const auto bytes = static_cast<std::int32_t>(w.Finish());
  sample->SetActualDataLength(bytes);
  return bytes;
}

}  // namespace

CMceMultiplexer::CMceMultiplexer() = default;

CMceMultiplexer::~CMceMultiplexer() {
  // Packs still queued (the tail of one stream after the other ended) are
  // released undelivered.
  for (PackQueue* queue : {&videoPacks_, &audioPacks_}) {
    for (QueuedPack& pack : *queue) pack.sample->Release();
    queue->clear();
  }
}

std::int32_t CMceMultiplexer::SetPackSize(std::int32_t size) {
  if (firstPackWritten_ || !MceIsValidPackSize(size)) return 0;
  packSize_ = size;
  return 1;
}

std::int32_t CMceMultiplexer::SetPadding(std::uint32_t flags) {
  if (firstPackWritten_) return 0;
  padding_ = flags;
  return 1;
}

std::int32_t CMceMultiplexer::SetStreamMode(std::uint32_t mode) {
  if (firstPackWritten_ || mode > kMceStreamModeBoth) return 0;
  streamMode_ = mode;
  return 1;
}

std::int32_t CMceMultiplexer::SetOutputBuffers(std::int32_t count) {
  if (firstPackWritten_ || count < 0) return 0;
  outputBuffers_ = count;
  return 1;
}

std::size_t CMceMultiplexer::LoneQueueLimit() const {
  const std::int32_t buffers = outputBuffers_ > 0 ? outputBuffers_ : kMceOutputPoolBytes / packSize_;
  return static_cast<std::size_t>(buffers / 2);
}

void CMceMultiplexer::SetCallbacks(MuxGetBufferCallback getBuffer, MuxDeliverCallback deliver,
                                   void* context) {
  getBuffer_ = getBuffer;
  deliver_ = deliver;
  context_ = context;
}

IMuxOutputSample* CMceMultiplexer::AcquireBuffer() {
  if (getBuffer_ == nullptr) return nullptr;
  IMuxOutputSample* sample = getBuffer_(context_);
  if (sample == nullptr) return nullptr;
  // A pack is written whole; a buffer that cannot hold one is not used.
  if (sample->GetPointer() == nullptr || sample->GetSize() < packSize_) {
    sample->Release();
    return nullptr;
  }
  return sample;
}

bool CMceMultiplexer::AcquireBuffers(std::size_t count, std::vector<IMuxOutputSample*>* samples) {
  samples->clear();
  for (std::size_t i = 0; i < count; ++i) {
    IMuxOutputSample* sample = AcquireBuffer();
    if (sample == nullptr) {
      for (IMuxOutputSample* s : *samples) s->Release();
      samples->clear();
      return false;
    }
    samples->push_back(sample);
  }
  return true;
}

// Splits one access unit into packs of at most the pack size, all with the
// same SCR; only the first carries the time stamps. The unit goes out whole
// or not at all: a partly written picture or frame would corrupt the stream.
MceResult CMceMultiplexer::PacketizeUnit(PackQueue* queue, std::int64_t scr, const McePesFields& first,
                                         std::int32_t headerDataLength, const std::uint8_t* data,
                                         std::int32_t length) {
  const std::int32_t overhead = kPackHeaderBytes + kPesHeaderFixedBytes + headerDataLength;
  const std::int32_t maxPayload = packSize_ - overhead;
  const auto packs = static_cast<std::size_t>((std::int64_t{length} + maxPayload - 1) / maxPayload);
  std::vector<IMuxOutputSample*> samples;
  if (!AcquireBuffers(packs, &samples)) return MCE_E_FAIL;

  std::int32_t offset = 0;
  for (std::size_t i = 0; i < packs; ++i) {
    const std::int32_t payload = std::min(maxPayload, length - offset);
    McePesFields pes = first;
    if (i > 0) pes.ptsDtsFlags = 0;
    pes.stuffing = headerDataLength - TimeStampBytes(pes.ptsDtsFlags);
    const std::int32_t padding = (padding_ & kMcePaddingFill) ? packSize_ - payload - overhead : 0;
    WritePack(samples[i], scr, pes, data + offset, payload, padding);
    queue->push_back(QueuedPack{scr, samples[i]});
    offset += payload;
  }
  return MCE_S_OK;
}

MceResult CMceMultiplexer::PacketizeVideo(const std::uint8_t* data, std::int32_t length) {
  if (!clock_.videoStarted) return MCE_S_FALSE;
  if (data == nullptr || length <= 0) return MCE_E_FAIL;

  // Find the picture header; note a GOP header on the way (temporal
  // references restart with it).
  CBitReader reader(data, static_cast<std::size_t>(length));
  bool gopHeader = false;
  std::uint32_t word = 0;
  for (;;) {
    if (!reader.Show(32, &word)) return MCE_E_FAIL;
    if (word == 0x00000100) break;
    if (word == 0x000001B8) gopHeader = true;
    reader.Skip(8);
  }
  std::uint32_t temporalReference = 0;
  std::uint32_t codingType = 0;
  reader.Skip(32);
  reader.Get(10, &temporalReference);
  reader.Get(3, &codingType);
  if (reader.Failed() || codingType == 0) return MCE_E_FAIL;

  const std::int64_t dv = videoDuration_;
  const std::int64_t dts = clock_.videoPosition;
  McePesFields first{kVideoStreamId, 0, 0, dts, 0};
  const bool anchor = codingType == 1 || codingType == 2;
  if (codingType == 3) {
    first.ptsDtsFlags = 2;
    first.pts = dts;  // a B picture is shown as it is decoded
  } else if (anchor) {
    // An anchor is shown when the next anchor is decoded, after the B
    // pictures that follow it in coded order: with two of them, three frames
    // after its decoding time (one for the very first picture). The temporal
    // references give the real count when the stream has another pattern
    // (M = 1 or 2, GOPs closed or cut short).
    std::int64_t frames = firstPicture_ ? 1 : 3;
    const std::int32_t previous = (firstPicture_ || gopHeader) ? -1 : lastAnchorTemporalReference_;
    const std::int32_t distance =
        previous < 0 ? static_cast<std::int32_t>(temporalReference) + 1
                     : (static_cast<std::int32_t>(temporalReference) - previous + 1024) % 1024;
    if (distance >= 1 && distance <= kMaxAnchorDistance) frames = distance;
    first.ptsDtsFlags = 3;
    first.pts = dts + frames * dv;
  }

  const std::int64_t scr = clock_.videoPosition - clock_.videoScrOffset;
  const MceResult result = PacketizeUnit(&videoPacks_, scr, first, kVideoHeaderDataLength, data, length);
  if (result != MCE_S_OK) return result;

  if (anchor) {
    firstPicture_ = false;
    lastAnchorTemporalReference_ = static_cast<std::int32_t>(temporalReference);
  }
  clock_.videoPosition += dv;
  return MCE_S_OK;
}

std::int64_t CMceMultiplexer::AudioUnitDuration(const std::uint8_t* data, std::int32_t length) {
  // MPEG audio Layer I frames carry 384 samples, a third of the 1152-sample
  // frame Da is measured in. The rest of the division is carried so three
  // Layer I frames take exactly Da.
  std::int64_t samples = kMceSyncGrantSamples;
  if (length >= 2 && data[0] == 0xFF && (data[1] & 0xE0) == 0xE0 && ((data[1] >> 1) & 3) == 3) samples = 384;
  const std::int64_t scaled = samples * audioDuration_ + audioPositionRemainder_;
  audioPositionRemainder_ = scaled % kMceSyncGrantSamples;
  return scaled / kMceSyncGrantSamples;
}

MceResult CMceMultiplexer::PacketizeAudio(const std::uint8_t* data, std::int32_t length) {
  if (!clock_.audioStarted) return MCE_S_FALSE;
  // An empty frame would still move the audio position by a whole frame.
  if (data == nullptr || length <= 0) return MCE_E_FAIL;

  // One pack per frame; a frame too large for one is split like a picture.
  const std::int64_t scr = clock_.audioPosition - clock_.audioScrOffset;
  const McePesFields first{kAudioStreamId, 2, clock_.audioPosition, 0, 0};
  const MceResult result = PacketizeUnit(&audioPacks_, scr, first, kAudioHeaderDataLength, data, length);
  if (result != MCE_S_OK) return result;
  clock_.audioPosition += AudioUnitDuration(data, length);
  return MCE_S_OK;
}

MceResult CMceMultiplexer::WriteFirstPack() {
  IMuxOutputSample* sample = AcquireBuffer();
  if (sample == nullptr) return MCE_E_FAIL;
  CBitSaver w;
  w.Start(sample->GetPointer());
  PutPackHeader(&w, 0);
  PutSystemHeader(&w);
  PutPadding(&w, packSize_ - kPackHeaderBytes - kSystemHeaderBytes);
  sample->SetActualDataLength(static_cast<std::int32_t>(w.Finish()));
  if (deliver_ != nullptr) deliver_(sample, context_);
  sample->Release();
  lastDeliveredScr_ = 0;
  return 1;
}

void CMceMultiplexer::EnsureFirstPack() {
  if (firstPackWritten_) return;
  WriteFirstPack();  // without a buffer the stream goes on without it
  firstPackWritten_ = true;
}

void CMceMultiplexer::DeliverPack(PackQueue* queue) {
  QueuedPack pack = queue->front();
  queue->pop_front();
  if (pack.scr < lastDeliveredScr_) {
    // Only after one stream went out alone (DrainLoneQueue) can the other
    // bring an older SCR; the output's SCRs must not go back.
    CBitSaver w;
    w.Start(pack.sample->GetPointer());
    PutPackHeader(&w, lastDeliveredScr_);
    w.Finish();
    pack.scr = lastDeliveredScr_;
    ++scrRaised_;
  }
  lastDeliveredScr_ = pack.scr;
  if (deliver_ != nullptr) deliver_(pack.sample, context_);
  pack.sample->Release();
}

bool CMceMultiplexer::LoneQueueTooLong(const PackQueue& queue) const {
  if (queue.empty()) return false;
  return queue.back().scr - queue.front().scr > kMaxLoneSpan || queue.size() > LoneQueueLimit();
}

bool CMceMultiplexer::DrainLoneQueue(PackQueue* queue) {
  if (!LoneQueueTooLong(*queue)) return false;
  EnsureFirstPack();
  while (LoneQueueTooLong(*queue)) {
    DeliverPack(queue);
    ++lonePacks_;
  }
  return true;
}

MceResult CMceMultiplexer::Interleave() {
  if (AudioOnly()) {
    if (audioPacks_.empty()) return MCE_S_FALSE;
    if (!firstPackWritten_) {
      EnsureFirstPack();
      DeliverPack(&audioPacks_);
      return MCE_S_OK;
    }
    while (!audioPacks_.empty()) DeliverPack(&audioPacks_);
    return MCE_S_OK;
  }

  if (streamMode_ == kMceStreamModeVideoOnly) {
    // Nothing to wait for: packs go out as they are made.
    if (videoPacks_.empty() && audioPacks_.empty()) return MCE_S_FALSE;
    EnsureFirstPack();
    while (!videoPacks_.empty() || !audioPacks_.empty()) {
      const bool video =
          audioPacks_.empty() || (!videoPacks_.empty() && videoPacks_.front().scr < audioPacks_.front().scr);
      DeliverPack(video ? &videoPacks_ : &audioPacks_);
    }
    return MCE_S_OK;
  }

  if (videoPacks_.empty() || audioPacks_.empty()) {
    return DrainLoneQueue(videoPacks_.empty() ? &audioPacks_ : &videoPacks_) ? MCE_S_OK : MCE_S_FALSE;
  }
  if (!firstPackWritten_) {
    EnsureFirstPack();
    const std::int64_t audioScr = audioPacks_.front().scr;
    while (!videoPacks_.empty() && videoPacks_.front().scr <= audioScr) DeliverPack(&videoPacks_);
    DeliverPack(&audioPacks_);
    return MCE_S_OK;
  }
  while (!videoPacks_.empty() && !audioPacks_.empty()) {
    DeliverPack(videoPacks_.front().scr < audioPacks_.front().scr ? &videoPacks_ : &audioPacks_);
  }
  return MCE_S_OK;
}

MceResult CMceMultiplexer::Flush() {
  if (videoPacks_.empty() && audioPacks_.empty()) return MCE_S_FALSE;
  // In the order Interleave gives while both streams flow (the first call's
  // rule included, audio first on equal SCRs later), then the rest.
  if (!firstPackWritten_) Interleave();
  EnsureFirstPack();
  while (!videoPacks_.empty() || !audioPacks_.empty()) {
    const bool video =
        audioPacks_.empty() || (!videoPacks_.empty() && videoPacks_.front().scr < audioPacks_.front().scr);
    DeliverPack(video ? &videoPacks_ : &audioPacks_);
  }
  return MCE_S_OK;
}
