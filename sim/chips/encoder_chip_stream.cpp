/*
 * Builds the simulated encoder's output bytes on the card's clock. Bits packs fields most
 * significant bit first; IntraPicture and SilentAudioFrame make each frame's coded video and audio
 * units, and QueueFrameUnits stamps them with presentation times. Available drives production: it
 * produces whole frames until the container's byte target for the elapsed time is reached, and
 * ProduceFrame hands each frame's units to EmitProgram, EmitTransport or straight out for
 * elementary streams. Every byte passes through Out, which appends to out_ or, for the wrapped
 * container, cuts 184-byte payloads behind transport headers. Pull drains out_ up to what
 * Available exposes; Start resets all state and Stop freezes the time at stopAt_.
 */
#include "sim/chips/encoder_chip_stream.h"

#include <algorithm>
#include <cstdlib>

namespace sim {

namespace {

// MSB-first bit packer for headers and coded pictures.
class Bits {
 public:
  // The low `n` bits of `value` (n at most 32), most significant first.
  void Put(uint32_t value, int n) {
    // pending_ holds at most 7 bits between calls, so shifting in up to 32 more still fits the
    // 64-bit accumulator.
    if (n <= 0) return;
    pending_ = (pending_ << n) | (uint64_t{value} & ((uint64_t{1} << n) - 1));
    count_ += n;
    while (count_ >= 8) {
      count_ -= 8;
      // E.g. 3 bits pending and Put(0xFF, 8) make 11; the top 8 go out as one byte and 3 stay
      // pending.
      bytes.push_back(uint8_t(pending_ >> count_));
    }
    // Leaves exactly count_ bits in pending_, the ones not yet written as a byte.
    pending_ &= (uint64_t{1} << count_) - 1;
  }
  void Align() {
    // Fills with zero bits up to the byte boundary; start codes must begin on one.
    if (count_ != 0) Put(0, 8 - count_);
  }
  void StartCode(uint32_t code) {
    Align();
    // A 32-bit code such as 0x1B3 puts the 00 00 01 prefix in front of its last byte.
    Put(code, 32);
  }
  std::vector<uint8_t> bytes;

 private:
  uint64_t pending_ = 0;  // the bits not yet in a whole byte, count_ of them
  int count_ = 0;
};

// Start codes and table values of ISO/IEC 13818-2 and 13818-1.
constexpr uint32_t kSequenceHeader = 0x1B3, kExtension = 0x1B5, kGroup = 0x1B8, kPicture = 0x100;
constexpr uint32_t kPackHeader = 0x1BA, kSystemHeader = 0x1BB, kPaddingStream = 0xBE;
constexpr uint32_t kSequenceExtensionId = 1, kPictureCodingExtensionId = 8;
constexpr uint32_t kMainProfileMainLevel = 0x48;
constexpr uint32_t kVbvBufferSize = 112;  // units of 16 kbit
constexpr uint32_t kDcResetValue = 128;   // 8-bit DC precision
constexpr uint8_t kTsSync = 0x47;
constexpr uint16_t kNullPid = 0x1FFF;
// Clock of the SCR and PCR; divided by 300 it gives their 90 kHz base, with the remainder as the
// 0..299 extension.
constexpr uint64_t kSystemClock = 27'000'000;

struct Vlc {
  uint32_t code;
  int length;
};
// dct_dc_size_luminance and dct_dc_size_chrominance, by size 0..11.
constexpr Vlc kDcLuma[12] = {{0b100, 3},     {0b00, 2},       {0b01, 2},        {0b101, 3},
                             {0b110, 3},     {0b1110, 4},     {0b11110, 5},     {0b111110, 6},
                             {0b1111110, 7}, {0b11111110, 8}, {0b111111110, 9}, {0b111111111, 9}};
constexpr Vlc kDcChroma[12] = {{0b00, 2},       {0b01, 2},        {0b10, 2},          {0b110, 3},
                               {0b1110, 4},     {0b11110, 5},     {0b111110, 6},      {0b1111110, 7},
                               {0b11111110, 8}, {0b111111110, 9}, {0b1111111110, 10}, {0b1111111111, 10}};
constexpr Vlc kEndOfBlock = {0b10, 2};

// Codes a block with only its DC coefficient: the difference from the predictor, the size VLC for
// its bit count, the difference bits, then end of block. E.g. predictor 128, value 192: diff 64,
// size 7, 64 in 7 bits; then value 64: diff -128, size 8, stored as -128 + 255 = 127.
void PutDcBlock(Bits& bits, int value, int& predictor, bool luma) {
  int diff = value - predictor;
  // The predictor carries over to the next block of the same component, so equal blocks in a row
  // cost only a size-0 code.
  predictor = value;
  int magnitude = std::abs(diff);
  int size = 0;
  while ((1 << size) <= magnitude) ++size;
  const Vlc& vlc = luma ? kDcLuma[size] : kDcChroma[size];
  bits.Put(vlc.code, vlc.length);
  if (size != 0) bits.Put(uint32_t(diff > 0 ? diff : diff + (1 << size) - 1), size);
  bits.Put(kEndOfBlock.code, kEndOfBlock.length);
}

// Slice start codes run from 0x101 for the first row, as slice_vertical_position counts from 1.
void PutSlice(Bits& bits, uint32_t row, uint32_t columns, uint32_t counter, bool counterRow) {
  bits.StartCode(0x100 + row + 1);
  bits.Put(8, 5);  // quantiser_scale_code (no AC coefficients: any non-zero value)
  bits.Put(0, 1);  // extra_bit_slice
  // DC predictors start each slice at 128, the reset value for 8-bit DC precision.
  int y = kDcResetValue, cb = kDcResetValue, cr = kDcResetValue;
  for (uint32_t column = 0; column < columns; ++column) {
    int luma = 128;
    // Only the first row carries the counter, one bit per macroblock, most significant first;
    // counter 5 (binary 101) makes columns 13 and 15 bright and the other fifteen of the sixteen
    // dark.
    if (counterRow && column < SyntheticAvStream::kCounterBits) {
      bool one = (counter >> (SyntheticAvStream::kCounterBits - 1 - column)) & 1;
      luma = one ? SyntheticAvStream::kCounterBright : SyntheticAvStream::kCounterDark;
    }
    bits.Put(1, 1);  // macroblock_address_increment 1
    bits.Put(1, 1);  // macroblock_type: intra
    for (int block = 0; block < 4; ++block) PutDcBlock(bits, luma, y, true);
    PutDcBlock(bits, 128, cb, false);
    PutDcBlock(bits, 128, cr, false);
  }
}

// A 33-bit timestamp as 3, 15 and 15 bits, each followed by a marker bit, behind a 4-bit prefix:
// 40 bits, five bytes. 0b0010 marks a PTS alone.
void PutPts(Bits& bits, uint32_t prefix, uint64_t pts) {
  bits.Put(prefix, 4);
  bits.Put(uint32_t(pts >> 30) & 7, 3);
  bits.Put(1, 1);
  bits.Put(uint32_t(pts >> 15) & 0x7FFF, 15);
  bits.Put(1, 1);
  bits.Put(uint32_t(pts) & 0x7FFF, 15);
  bits.Put(1, 1);
}

// Index of the rate in the Layer II bit-rate table; e.g. 224000 gives 11. A rate not in the table
// gives 14.
uint32_t AudioBitRateIndex(uint32_t rate) {
  static constexpr uint32_t kRates[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
  for (uint32_t i = 1; i < 15; ++i)
    if (kRates[i] * 1000 == rate) return i;
  return 14;
}

// The 128-bit product keeps values such as elapsed nanoseconds times a bit rate from overflowing;
// a zero divisor gives 0.
uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t c) {
  return c == 0 ? 0 : uint64_t((unsigned __int128)a * b / c);
}

}  // namespace

std::vector<uint8_t> SyntheticAvStream::IntraPicture(const SyntheticStreamFormat& format, uint32_t counter) {
  Bits bits;
  // The bit rate in units of 400 bit/s, rounded up and at least 1: 2,000,000 gives 5000. The low
  // 18 bits go in the sequence header, the next 12 in the sequence extension.
  uint32_t rateValue = uint32_t(std::max<uint64_t>(1, (format.videoRate + 399) / 400));
  bits.StartCode(kSequenceHeader);
  bits.Put(format.width & 0xFFF, 12);
  bits.Put(format.height & 0xFFF, 12);
  bits.Put(2, 4);                           // 4:3
  bits.Put(format.frameRate30 ? 4 : 3, 4);  // 30000/1001 or 25
  bits.Put(rateValue & 0x3FFFF, 18);
  bits.Put(1, 1);  // marker
  bits.Put(kVbvBufferSize, 10);
  bits.Put(0, 1);  // constrained_parameters_flag
  bits.Put(0, 2);  // default matrices
  bits.StartCode(kExtension);
  bits.Put(kSequenceExtensionId, 4);
  bits.Put(kMainProfileMainLevel, 8);
  bits.Put(0, 1);  // progressive_sequence
  bits.Put(1, 2);  // 4:2:0
  bits.Put(0, 2);  // horizontal_size_extension
  bits.Put(0, 2);  // vertical_size_extension
  bits.Put((rateValue >> 18) & 0xFFF, 12);
  bits.Put(1, 1);  // marker
  bits.Put(0, 8);  // vbv_buffer_size_extension
  bits.Put(0, 1);  // low_delay
  bits.Put(0, 2);  // frame_rate_extension_n
  bits.Put(0, 5);  // frame_rate_extension_d
  bits.StartCode(kGroup);
  bits.Put(0, 25);  // time_code
  bits.Put(1, 1);   // closed_gop
  bits.Put(0, 1);   // broken_link
  bits.StartCode(kPicture);
  bits.Put(0, 10);       // temporal_reference
  bits.Put(1, 3);        // I picture
  bits.Put(0xFFFF, 16);  // vbv_delay
  bits.Put(0, 1);        // extra_bit_picture
  bits.StartCode(kExtension);
  bits.Put(kPictureCodingExtensionId, 4);
  bits.Put(0xFFFF, 16);  // f_codes: none
  bits.Put(0, 2);        // intra_dc_precision: 8 bits
  bits.Put(3, 2);        // frame picture
  bits.Put(1, 1);        // top_field_first
  bits.Put(1, 1);        // frame_pred_frame_dct
  bits.Put(0, 1);        // concealment_motion_vectors
  bits.Put(0, 1);        // q_scale_type
  bits.Put(0, 1);        // intra_vlc_format
  bits.Put(0, 1);        // alternate_scan
  bits.Put(0, 1);        // repeat_first_field
  bits.Put(1, 1);        // chroma_420_type
  bits.Put(1, 1);        // progressive_frame
  bits.Put(0, 1);        // composite_display_flag
  // Partial macroblocks are dropped: 720 x 576 gives 45 columns and 36 rows.
  uint32_t columns = format.width / 16, rows = format.height / 16;
  for (uint32_t row = 0; row < rows; ++row) PutSlice(bits, row, columns, counter, row == 0);
  bits.Align();
  return std::move(bits.bytes);
}

std::vector<uint8_t> SyntheticAvStream::SilentAudioFrame(uint32_t audioRate) {
  // MPEG-1 Layer II, no CRC, 48 kHz, stereo; every bit allocation 0.
  std::vector<uint8_t> frame(AudioFrameBytes(audioRate), 0);
  frame[0] = 0xFF;
  frame[1] = 0xFD;
  // The bit-rate index fills the high four bits of the third header byte.
  frame[2] = uint8_t(AudioBitRateIndex(audioRate) << 4 | 0x04);
  frame[3] = 0x00;
  return frame;
}

// Every counter, carry and continuity counter starts over, so a restarted stream begins at frame
// 0, PTS kPtsOffset and SCR 0 with a fresh system header.
void SyntheticAvStream::Start(const SyntheticStreamFormat& format) {
  format_ = format;
  running_ = true;
  start_ = clock_.Now();
  frame_ = audioFrame_ = produced_ = muxBytes_ = 0;
  pulled_ = 0;
  flushed_ = false;
  units_.clear();
  wrapCarry_.clear();
  std::fill(std::begin(continuity_), std::end(continuity_), 0);
  systemHeaderDue_ = true;
  out_.clear();
}

void SyntheticAvStream::Stop() {
  if (!running_) return;
  // Runs while running_ is still true, so every frame due up to now is produced first.
  Available();  // what is due by now stays
  stopAt_ = clock_.Now();
  running_ = false;
  // The frame under way is finished, and a wrapped stream's last payload
  // filled up with a padding packet, so the stream ends on whole pictures.
  flushed_ = true;
  if (format_.container == StreamContainer::WrappedProgram && !wrapCarry_.empty()) {
    size_t fill = 184 - wrapCarry_.size();
    // Fewer than 6 bytes cannot hold a padding header, so a further payload is filled too: carry
    // 180 gives fill 4 + 184 = 188, padding length 182, and Out sends two whole payloads.
    if (fill < 6) fill += 184;
    size_t length = fill - 6;
    uint8_t h[6] = {0, 0, 1, uint8_t(kPaddingStream), uint8_t(length >> 8), uint8_t(length)};
    std::vector<uint8_t> padding(h, h + 6);
    padding.insert(padding.end(), length, 0xFF);
    Out(padding.data(), padding.size());
  }
}

uint64_t SyntheticAvStream::FrameNs(uint64_t frame) const {
  // Start time of a frame in ns: at 30000/1001 frame 30 starts at 1,001,000,000 ns; at 25 fps each
  // frame takes 40 ms.
  return format_.frameRate30 ? MulDiv(frame, 1001ull * 1'000'000'000ull, 30000) : frame * 40'000'000ull;
}

uint64_t SyntheticAvStream::TargetBytes(uint64_t elapsedNs) const {
  switch (format_.container) {
    case StreamContainer::Program:
    case StreamContainer::Transport:
      return MulDiv(elapsedNs, format_.muxRate, 8'000'000'000ull);
    case StreamContainer::WrappedProgram:
      // Each 184 inner bytes gain a 4-byte header: 7,000,000 bit/s over one second gives 875,000
      // inner bytes, 894,021 wrapped.
      return MulDiv(elapsedNs, format_.muxRate * 188, 8'000'000'000ull * 184);
    default:
      return 0;
  }
}

size_t SyntheticAvStream::Available() {
  // After Stop the time stands at stopAt_, so the byte target no longer grows.
  SimTime now = running_ ? clock_.Now() : stopAt_;
  uint64_t elapsed = now - start_;
  uint64_t exposed;
  if (format_.container == StreamContainer::VideoElementary ||
      format_.container == StreamContainer::AudioElementary) {
    // Whole frames as they are finished.
    while (running_ && FrameNs(frame_ + 1) <= elapsed) ProduceFrame();
    exposed = produced_;
  } else {
    uint64_t target = TargetBytes(elapsed);
    while (running_ && produced_ < target) ProduceFrame();
    exposed = flushed_ ? produced_ : std::min(target, produced_);
  }
  // Zero when everything exposed has been pulled.
  return exposed > pulled_ ? size_t(exposed - pulled_) : 0;
}

size_t SyntheticAvStream::Pull(uint8_t* out, size_t length) {
  size_t n = std::min(length, Available());
  // Only Pull removes bytes from out_, so its front is the first byte not yet pulled and the first
  // n bytes are exactly those exposed.
  std::copy_n(out_.begin(), n, out);
  out_.erase(out_.begin(), out_.begin() + long(n));
  pulled_ += n;
  return n;
}

void SyntheticAvStream::QueueFrameUnits() {
  // PTS in 90 kHz ticks from the frame's start: at 25 fps frame 1 gets 45000 + 3600.
  uint64_t pts = kPtsOffset + MulDiv(FrameNs(frame_), 90000, 1'000'000'000);
  units_.push_back(Unit{kVideoStreamId, IntraPicture(format_, uint32_t(frame_)), pts});
  // Audio frames of 1152 samples at 48 kHz: 2160 ticks of 90 kHz each.
  uint64_t frameEnd = kPtsOffset + MulDiv(FrameNs(frame_ + 1), 90000, 1'000'000'000);
  // Audio frames whose PTS falls before the next video frame's start are queued: frame 0 at 25 fps
  // ends at 48600, so audio at 45000 and 47160 goes in and 49320 waits for frame 1.
  while (kPtsOffset + audioFrame_ * 2160 < frameEnd) {
    units_.push_back(
        Unit{kAudioStreamId, SilentAudioFrame(format_.audioRate), kPtsOffset + audioFrame_ * 2160});
    ++audioFrame_;
  }
}

void SyntheticAvStream::ProduceFrame() {
  QueueFrameUnits();
  switch (format_.container) {
    case StreamContainer::Program:
    case StreamContainer::WrappedProgram:
      // The target is the inner stream's cumulative byte count at the end of this frame, also when
      // wrapped: 7,000,000 bit/s at 25 fps adds 35,000 bytes a frame.
      EmitProgram(MulDiv(FrameNs(frame_ + 1), format_.muxRate, 8'000'000'000ull));
      break;
    case StreamContainer::Transport:
      EmitTransport(MulDiv(FrameNs(frame_ + 1), format_.muxRate, 8'000'000'000ull));
      break;
    case StreamContainer::VideoElementary:
    case StreamContainer::AudioElementary: {
      uint8_t keep = format_.container == StreamContainer::VideoElementary ? kVideoStreamId : kAudioStreamId;
      for (const Unit& u : units_)
        if (u.streamId == keep) Out(u.bytes.data(), u.bytes.size());
      units_.clear();
      break;
    }
  }
  ++frame_;
}

void SyntheticAvStream::Out(const uint8_t* bytes, size_t length) {
  if (format_.container != StreamContainer::WrappedProgram) {
    out_.insert(out_.end(), bytes, bytes + length);
    produced_ += length;
    return;
  }
  wrapCarry_.insert(wrapCarry_.end(), bytes, bytes + length);
  size_t at = 0;
  // Only whole 184-byte payloads go out; the header's 0x10 marks payload only, with the wrap PID's
  // continuity counter in the low nibble.
  while (wrapCarry_.size() - at >= 184) {
    uint8_t& cc = continuity_[format_.wrapPid];
    uint8_t header[4] = {kTsSync, uint8_t(format_.wrapPid >> 8), uint8_t(format_.wrapPid),
                         uint8_t(0x10 | cc)};
    cc = (cc + 1) & 0xF;
    out_.insert(out_.end(), header, header + 4);
    out_.insert(out_.end(), wrapCarry_.begin() + long(at), wrapCarry_.begin() + long(at + 184));
    produced_ += 188;
    at += 184;
  }
  // Fewer than 184 bytes stay in wrapCarry_ for the next call.
  wrapCarry_.erase(wrapCarry_.begin(), wrapCarry_.begin() + long(at));
}

// ---------------------------------------------------------------------------
// Program stream.

void SyntheticAvStream::EmitProgram(uint64_t target) {
  // Packs of 2048 bytes up to the frame's byte count (the last one shorter,
  // a short remainder joining the pack before it); a frame's units all go
  // out even when they need more than its share.
  constexpr uint64_t kSmallest = 64;
  // Once the target is met but units remain, left falls back to kPackSize, so extra full packs
  // carry them.
  while (muxBytes_ < target || !units_.empty()) {
    uint64_t left = target > muxBytes_ ? target - muxBytes_ : kPackSize;
    uint64_t size = std::min<uint64_t>(kPackSize, left);
    // A remainder under 64 bytes joins this pack: 2100 left gives one pack of 2100 rather than
    // 2048 and 52.
    if (left - size < kSmallest) size = left;
    // At least 64 bytes, so a pack always has room for its headers and a padding packet.
    if (size < kSmallest) size = kSmallest;
    EmitPack(uint32_t(size));
  }
}

void SyntheticAvStream::EmitPack(uint32_t size) {
  Bits bits;
  // SCR in 27 MHz units from the bytes sent so far: 35,000 bytes at 7,000,000 bit/s give
  // 1,080,000, i.e. base 3600 and extension 0.
  uint64_t scr = MulDiv(muxBytes_, 8 * kSystemClock, format_.muxRate);
  uint64_t base = scr / 300, ext = scr % 300;
  // The mux rate in units of 50 bytes per second, rounded up: 7,000,000 bit/s gives 17500.
  uint32_t muxRate = uint32_t(std::max<uint64_t>(1, (format_.muxRate + 399) / 400));
  bits.StartCode(kPackHeader);
  bits.Put(1, 2);
  bits.Put(uint32_t(base >> 30) & 7, 3);
  bits.Put(1, 1);
  bits.Put(uint32_t(base >> 15) & 0x7FFF, 15);
  bits.Put(1, 1);
  bits.Put(uint32_t(base) & 0x7FFF, 15);
  bits.Put(1, 1);
  bits.Put(uint32_t(ext), 9);
  bits.Put(1, 1);
  bits.Put(muxRate & 0x3FFFFF, 22);
  bits.Put(3, 2);
  bits.Put(0x1F, 5);
  bits.Put(0, 3);  // pack_stuffing_length
  // Only the first pack after Start carries the system header.
  if (systemHeaderDue_) {
    systemHeaderDue_ = false;
    bits.StartCode(kSystemHeader);
    bits.Put(12, 16);
    bits.Put(1, 1);
    bits.Put(muxRate & 0x3FFFFF, 22);
    bits.Put(1, 1);
    bits.Put(1, 6);  // audio_bound
    bits.Put(0, 2);  // fixed, CSPS
    bits.Put(3, 2);  // audio and video locks
    bits.Put(1, 1);
    bits.Put(1, 5);  // video_bound
    bits.Put(0, 1);
    bits.Put(0x7F, 7);
    bits.Put(kVideoStreamId, 8);
    bits.Put(0b111, 3);  // '11', scale 1024
    bits.Put(232, 13);
    bits.Put(kAudioStreamId, 8);
    bits.Put(0b110, 3);  // '11', scale 128
    bits.Put(32, 13);
  }
  std::vector<uint8_t> pack = std::move(bits.bytes);
  size_t remaining = size - pack.size();
  while (remaining > 0) {
    if (!units_.empty()) {
      Unit& u = units_.front();
      // The first piece of a unit carries the 5 PTS bytes after the 9-byte PES header; later
      // pieces do not.
      size_t header = u.sent == 0 ? 14 : 9;
      if (remaining >= header + 1) {
        size_t chunk = std::min(u.bytes.size() - u.sent, remaining - header);
        size_t stuffing = 0;
        size_t after = remaining - header - chunk;
        // 1 to 5 leftover bytes cannot hold a 6-byte padding packet, so they become stuffing in
        // this PES header instead.
        if (after >= 1 && after <= 5) stuffing = after;  // no room for a padding packet
        size_t dataLength = (u.sent == 0 ? 5 : 0) + stuffing;
        // PES_packet_length counts the three flag and length bytes, the header data and the
        // payload.
        size_t pesLength = 3 + dataLength + chunk;
        uint8_t h[9] = {0,
                        0,
                        1,
                        u.streamId,
                        uint8_t(pesLength >> 8),
                        uint8_t(pesLength),
                        uint8_t(u.sent == 0 ? 0x84 : 0x80),
                        uint8_t(u.sent == 0 ? 0x80 : 0x00),
                        uint8_t(dataLength)};
        pack.insert(pack.end(), h, h + 9);
        if (u.sent == 0) {
          Bits pts;
          PutPts(pts, 0b0010, u.pts);
          pack.insert(pack.end(), pts.bytes.begin(), pts.bytes.end());
        }
        pack.insert(pack.end(), stuffing, 0xFF);
        pack.insert(pack.end(), u.bytes.begin() + long(u.sent), u.bytes.begin() + long(u.sent + chunk));
        u.sent += chunk;
        if (u.sent == u.bytes.size()) units_.pop_front();
        remaining -= header + stuffing + chunk;
        continue;
      }
    }
    // Padding packet (never fewer than 6 bytes are left here).
    size_t length = remaining - 6;
    uint8_t h[6] = {0, 0, 1, uint8_t(kPaddingStream), uint8_t(length >> 8), uint8_t(length)};
    pack.insert(pack.end(), h, h + 6);
    pack.insert(pack.end(), length, 0xFF);
    remaining = 0;
  }
  muxBytes_ += pack.size();
  Out(pack.data(), pack.size());
}

// ---------------------------------------------------------------------------
// Transport stream.

void SyntheticAvStream::EmitTransportPacket(const uint8_t* packet) {
  muxBytes_ += 188;
  Out(packet, 188);
}

void SyntheticAvStream::EmitTransportPes(Unit& unit, uint16_t pid) {
  Bits header;
  // The whole unit goes into one PES packet with its PTS; a length over 0xFFFF is written as 0,
  // meaning unbounded.
  size_t pesLength = 3 + 5 + unit.bytes.size();
  header.Put(0x000001, 24);
  header.Put(unit.streamId, 8);
  header.Put(pesLength > 0xFFFF ? 0 : uint32_t(pesLength), 16);
  header.Put(0x84, 8);
  header.Put(0x80, 8);
  header.Put(5, 8);
  PutPts(header, 0b0010, unit.pts);
  std::vector<uint8_t> pes = std::move(header.bytes);
  pes.insert(pes.end(), unit.bytes.begin(), unit.bytes.end());
  size_t at = 0;
  bool first = true;
  while (at < pes.size()) {
    uint8_t packet[188];
    size_t payload = std::min<size_t>(184, pes.size() - at);
    uint8_t& cc = continuity_[pid];
    packet[0] = kTsSync;
    // 0x40 (payload_unit_start) marks only the first packet of the PES packet.
    packet[1] = uint8_t((first ? 0x40 : 0) | (pid >> 8));
    packet[2] = uint8_t(pid);
    size_t pos = 4;
    if (payload < 184) {
      // Adaptation field stuffing in front of the last piece.
      size_t field = 184 - payload;  // bytes the field takes, its length byte included
      packet[3] = uint8_t(0x30 | cc);
      packet[4] = uint8_t(field - 1);
      if (field >= 2) {
        packet[5] = 0x00;
        std::fill(packet + 6, packet + 4 + field, 0xFF);
      }
      pos = 4 + field;
    } else {
      packet[3] = uint8_t(0x10 | cc);
    }
    cc = (cc + 1) & 0xF;
    std::copy(pes.begin() + long(at), pes.begin() + long(at + payload), packet + pos);
    at += payload;
    first = false;
    EmitTransportPacket(packet);
  }
}

void SyntheticAvStream::EmitTransport(uint64_t target) {
  uint8_t packet[188];
  // The clock reference first: an adaptation field alone on its own PID.
  uint64_t pcr = MulDiv(muxBytes_ + 11, 8 * kSystemClock, format_.muxRate);
  uint64_t base = pcr / 300, ext = pcr % 300;
  std::fill(packet, packet + 188, 0xFF);
  packet[0] = kTsSync;
  packet[1] = uint8_t(format_.pcrPid >> 8);
  packet[2] = uint8_t(format_.pcrPid);
  // Adaptation field only, no payload, so this PID's continuity counter is not advanced.
  packet[3] = uint8_t(0x20 | continuity_[format_.pcrPid]);
  packet[4] = 183;
  packet[5] = 0x10;
  // The 33-bit base spreads over bytes 6 to 10; byte 10 takes its last bit, six reserved ones and
  // the top bit of the 9-bit extension.
  packet[6] = uint8_t(base >> 25);
  packet[7] = uint8_t(base >> 17);
  packet[8] = uint8_t(base >> 9);
  packet[9] = uint8_t(base >> 1);
  packet[10] = uint8_t((base & 1) << 7 | 0x7E | ((ext >> 8) & 1));
  packet[11] = uint8_t(ext);
  EmitTransportPacket(packet);
  // The chip's tables.
  for (const std::vector<uint8_t>& table : format_.tables) {
    // A table shorter than a 4-byte header is skipped.
    if (table.size() < 4) continue;
    std::fill(packet, packet + 188, 0xFF);
    std::copy(table.begin(), table.begin() + long(std::min<size_t>(188, table.size())), packet);
    // The PID comes from the table's own header; the continuity nibble is rewritten and the flag
    // nibble kept.
    uint16_t pid = uint16_t((packet[1] & 0x1F) << 8 | packet[2]);
    uint8_t& cc = continuity_[pid];
    packet[3] = uint8_t((packet[3] & 0xF0) | cc);
    cc = (cc + 1) & 0xF;
    EmitTransportPacket(packet);
  }
  while (!units_.empty()) {
    Unit& u = units_.front();
    EmitTransportPes(u, u.streamId == kVideoStreamId ? format_.videoPid : format_.audioPid);
    units_.pop_front();
  }
  // Null packets fill up to the frame's byte target, stopping before one would pass it.
  while (muxBytes_ + 188 <= target) {
    std::fill(packet, packet + 188, 0xFF);
    packet[0] = kTsSync;
    packet[1] = uint8_t(kNullPid >> 8);
    packet[2] = uint8_t(kNullPid & 0xFF);
    packet[3] = 0x10;
    EmitTransportPacket(packet);
  }
}

}  // namespace sim
