/*
 * Implements the test output pool, the pack reader and the frame builders. Attach routes the
 * engine's buffer requests to GetBuffer and finished packs to Deliver, both keyed on this
 * TestOutput as context. GetBuffer enforces the available_ and poolSize_ limits and counts
 * outstanding buffers; Sample::Release takes a buffer back into free_, where a later request can
 * reuse it. ParsePack reads a pack header, an optional system header, one PES packet and an
 * optional trailing padding packet, and marks the pack valid only when these fill its length
 * exactly.
 */
#include "filters/ps_mux/testing/ps_test_support.h"

#include <algorithm>
#include <cstring>

namespace psmux_test {

class TestOutput::Sample final : public IMuxOutputSample {
 public:
  Sample(TestOutput* owner, std::int32_t size) : owner_(owner), bytes_(static_cast<std::size_t>(size)) {}
  std::uint8_t* GetPointer() override { return bytes_.data(); }
  std::int32_t GetSize() override { return static_cast<std::int32_t>(bytes_.size()); }
  void SetActualDataLength(std::int32_t length) override { length_ = length; }
  void Release() override {
    // The count drops here, so outstanding_ reflects only buffers the engine still holds, and
    // free_ takes ownership of this object.
    --owner_->outstanding_;
    owner_->free_.emplace_back(this);
  }
  std::int32_t Length() const { return length_; }
  void Reset() { length_ = 0; }

 private:
  TestOutput* owner_;
  std::vector<std::uint8_t> bytes_;
  std::int32_t length_ = 0;
};

TestOutput::TestOutput(std::int32_t bufferSize) : bufferSize_(bufferSize) {}

TestOutput::~TestOutput() = default;

void TestOutput::Attach(CMceMultiplexer* mux) {
  mux->SetCallbacks(&TestOutput::GetBuffer, &TestOutput::Deliver, this);
}

IMuxOutputSample* TestOutput::GetBuffer(void* context) {
  auto* self = static_cast<TestOutput*>(context);
  // Zero means the pool is dry; a negative count is unlimited, so it is decremented only while
  // positive.
  if (self->available_ == 0) return nullptr;
  if (self->poolSize_ >= 0 && self->outstanding_ >= self->poolSize_) return nullptr;
  if (self->available_ > 0) --self->available_;
  Sample* sample = nullptr;
  // Only the most recently freed buffer is checked, and it is reused only if it still matches
  // bufferSize_ (SetBufferSize may have changed it); otherwise a new one is allocated.
  if (!self->free_.empty() && self->free_.back()->GetSize() == self->bufferSize_) {
    sample = self->free_.back().release();
    self->free_.pop_back();
    sample->Reset();
  } else {
    sample = new Sample(self, self->bufferSize_);
  }
  ++self->outstanding_;
  self->maxOutstanding_ = std::max(self->maxOutstanding_, self->outstanding_);
  return sample;
}

void TestOutput::Deliver(IMuxOutputSample* sample, void* context) {
  auto* self = static_cast<TestOutput*>(context);
  auto* s = static_cast<Sample*>(sample);
  // The length is what the engine set through SetActualDataLength, not the buffer size; a reused
  // buffer starts at 0 after Reset.
  const auto length = static_cast<std::size_t>(s->Length());
  ++self->deliveredCount_;
  if (self->keepBytes_) {
    self->delivered_.emplace_back(s->GetPointer(), s->GetPointer() + length);
    self->stream_.insert(self->stream_.end(), s->GetPointer(), s->GetPointer() + length);
  }
  if (self->observer_ != nullptr) self->observer_(s->GetPointer(), length, self->observerContext_);
}

namespace {

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::int64_t ReadTimeStamp(const std::uint8_t* p) {
  // A 33-bit time stamp spread over five bytes around marker bits: 3 bits, then 8, 7, 8 and 7.
  return (static_cast<std::int64_t>((p[0] >> 1) & 7) << 30) | (static_cast<std::int64_t>(p[1]) << 22) |
         (static_cast<std::int64_t>(p[2] >> 1) << 15) | (static_cast<std::int64_t>(p[3]) << 7) | (p[4] >> 1);
}

}  // namespace

ParsedPack ParsePack(const std::uint8_t* d, std::size_t length) {
  ParsedPack pack;
  pack.totalBytes = length;
  // The '01' in the top two bits of byte 4 marks an MPEG-2 pack header, whose fixed part is 14
  // bytes.
  if (length < 14 || Be32(d) != 0x000001BA || (d[4] >> 6) != 1) return pack;
  const std::int64_t base =
      (static_cast<std::int64_t>((d[4] >> 3) & 7) << 30) | (static_cast<std::int64_t>(d[4] & 3) << 28) |
      (static_cast<std::int64_t>(d[5]) << 20) | (static_cast<std::int64_t>(d[6] >> 3) << 15) |
      (static_cast<std::int64_t>(d[6] & 3) << 13) | (static_cast<std::int64_t>(d[7]) << 5) | (d[8] >> 3);
  const std::int64_t extension = (static_cast<std::int64_t>(d[8] & 3) << 7) | (d[9] >> 1);
  // The base counts at 90 kHz and the extension runs 0 to 299, so base 2 with extension 5 gives
  // 605 ticks of 27 MHz.
  pack.scr = base * 300 + extension;
  pack.muxRate = (std::uint32_t{d[10]} << 14) | (std::uint32_t{d[11]} << 6) | (d[12] >> 2);
  // The low three bits of byte 13 give the pack stuffing length.
  std::size_t pos = 14 + (d[13] & 7);
  if (pos + 6 <= length && Be32(d + pos) == 0x000001BB) {
    pack.systemHeader = true;
    pos += 6 + ((std::size_t{d[pos + 4]} << 8) | d[pos + 5]);
  }
  if (pos + 6 > length || (Be32(d + pos) >> 8) != 1) return pack;
  const int id = d[pos + 3];
  const std::size_t packetLength = (std::size_t{d[pos + 4]} << 8) | d[pos + 5];
  pack.streamId = id;
  if (id == 0xBE) {
    pack.paddingPacketBytes = 6 + packetLength;
    // A padding-only pack is valid only if that padding packet ends exactly at the pack's end.
    pack.valid = pos + 6 + packetLength == length;
    return pack;
  }
  if (pos + 9 > length) return pack;
  pack.ptsDtsFlags = d[pos + 7] >> 6;
  pack.headerDataLength = d[pos + 8];
  const std::uint8_t* ts = d + pos + 9;
  if (pack.ptsDtsFlags & 2) pack.pts = ReadTimeStamp(ts);
  // With flags 3 the DTS follows the PTS in the next five bytes.
  if (pack.ptsDtsFlags == 3) pack.dts = ReadTimeStamp(ts + 5);
  pack.pesHeaderBytes = 9 + static_cast<std::size_t>(pack.headerDataLength);
  pack.payloadOffset = pos + pack.pesHeaderBytes;
  // The PES length counts from after its length field, so the three flag and header-length bytes
  // and the header data are subtracted.
  pack.payloadBytes = packetLength - 3 - static_cast<std::size_t>(pack.headerDataLength);
  std::size_t end = pos + 6 + packetLength;
  if (end + 6 <= length && Be32(d + end) == 0x000001BE) {
    pack.paddingPacketBytes = 6 + ((std::size_t{d[end + 4]} << 8) | d[end + 5]);
    end += pack.paddingPacketBytes;
  }
  pack.valid = end == length;
  return pack;
}

std::vector<std::uint8_t> MakePicture(int codingType, int temporalReference, std::size_t totalBytes,
                                      bool gopHeader) {
  std::vector<std::uint8_t> bytes;
  if (gopHeader) {
    const std::uint8_t gop[] = {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x00};
    bytes.insert(bytes.end(), std::begin(gop), std::end(gop));
  }
  const auto tref = static_cast<std::uint32_t>(temporalReference);
  const auto type = static_cast<std::uint32_t>(codingType);
  // The temporal reference is 10 bits: its top 8 fill byte 4 and its low 2 lead byte 5, followed
  // by the 3-bit coding type. For reference 5 and type 1, byte 4 is 1 and byte 5 is 0x48.
  bytes.insert(bytes.end(), {0x00, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(tref >> 2),
                             static_cast<std::uint8_t>(((tref & 3) << 6) | ((type & 7) << 3)), 0xFF, 0xF8});
  // The headers are never cut, even when totalBytes is smaller than they are.
  if (bytes.size() < totalBytes) bytes.resize(totalBytes, 0x55);
  return bytes;
}

std::vector<std::uint8_t> MakeAudioFrame(int layer, std::size_t totalBytes) {
  // 0xFFF sync, MPEG-1, the layer, no CRC; 48 kHz.
  const std::uint8_t layerBits = layer == 1 ? 3 : layer == 2 ? 2 : 1;
  std::vector<std::uint8_t> bytes = {0xFF, static_cast<std::uint8_t>(0xF8 | (layerBits << 1) | 1), 0xA4,
                                     0x00};
  if (bytes.size() < totalBytes) bytes.resize(totalBytes, 0x33);
  return bytes;
}

}  // namespace psmux_test
