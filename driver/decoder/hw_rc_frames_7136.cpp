/*
 * Decodes IR receive buffers into key records and encodes key records into transmit frames,
 * working only on bytes in memory. SampleReader copies the fourteen sample bytes and returns
 * single samples and pairs by index. The RC5, RC6 and NEC parsers check the status byte, the raw
 * count and the header, then read fields at fixed sample offsets. FrameWriter fills a zeroed frame
 * sample by sample, and each builder compares the final count with its frame's fixed length.
 * tmhwRcSamplingFor gives the receiver settings for each protocol family.
 */
#include "driver/decoder/hw_rc_frames_7136.h"

#include <cstring>

#include "driver/os/debug_print.h"

namespace S = tmhwRcStatus;

namespace {
// Trace names for the receive path and the transmit path.
const DebugModuleCell kReceiver{"hwRCReceiver7136"};
const DebugModuleCell kTransmitter{"hwRCTransmitter7136"};
// Debug level used by every trace print in this file.
constexpr uint32_t kTrace = 0x8000;

// Samples start at buffer[1], so the status byte at index 15 directly follows the last sample
// byte.
constexpr uint32_t kSampleBytes = 14;
constexpr uint32_t kStatusByte = 15;

// Counts below these are too short to be a frame (the receiver's time-out
// run is part of every count).
constexpr uint32_t kRc5TimeoutSamples = 4;
// Compared after the four time-out samples are subtracted, so the raw count must be at least 34.
constexpr uint32_t kRc5MinimumCount = 30;
constexpr uint32_t kNecTimeoutSamples = 6;
// parseNEC rejects raw counts of 4 or less before it subtracts the time-out samples.
constexpr uint32_t kNecMinimumRaw = 4;

// RC6 header bytes.
constexpr uint8_t kRc6Leader = 0xFC;
// The second sample byte picks the branch in parseRC6: the mode 0 header or the mode 6 header. Any
// other value is malformed.
constexpr uint8_t kRc6Mode0Header = 0x95;
constexpr uint8_t kRc6Mode6Header = 0xA9;
// These are values of the top nibble of d3. Mode 0 accepts either one and stores 1 in extra1 for
// kRc6TrailerOne; mode 6 accepts only kRc6TrailerZero.
constexpr uint8_t kRc6TrailerOne = 0xC, kRc6TrailerZero = 0x3;

// NEC.
constexpr uint8_t kNecLeadByte = 0xFF;
// This exact value in d3, after two lead bytes, marks a repeat frame.
constexpr uint8_t kNecRepeatByte = 0x20;
// A d3 at or above this value after a full lead is treated as one sample late, and d3 onward is
// shifted left by one.
constexpr uint8_t kNecShiftedFrom = 0x90;
// A d3 at or above this rejects the frame, but only when both d1 and d2 differ from the lead byte.
constexpr uint8_t kNecGapLimit = 16;
constexpr uint32_t kNecWindow = 40;
// The address window covers samples 20..59 and the command window 60..99, both inside the 112
// samples.
constexpr uint32_t kNecFirstWindow = 20, kNecSecondWindow = 60;

class SampleReader {
 public:
  // The samples are copied so ShiftFromD3 can realign them without touching the caller's buffer.
  explicit SampleReader(const uint8_t* d) { std::memcpy(d_, d, kSampleBytes); }
  // Index i reads bit 7 - i % 8 of byte i / 8. Indexes of 112 and up read as 0, so reads past the
  // buffer see the carrier off.
  uint32_t At(uint32_t i) const { return i < 8 * kSampleBytes ? (d_[i / 8] >> (7 - i % 8)) & 1 : 0; }
  // The first sample becomes the high bit: samples 1 then 0 give kPair10.
  uint32_t Pair(uint32_t i) const { return At(i) << 1 | At(i + 1); }
  uint8_t Byte(uint32_t n) const { return d_[n]; }  // 0 = d1
  // d3..d14 one sample to the left.
  void ShiftFromD3() {
    // Each byte takes the top bit of the next byte into its low end, and the last byte gets 0. d1
    // and d2 are not changed.
    for (uint32_t i = 2; i < kSampleBytes; ++i)
      d_[i] = uint8_t(d_[i] << 1 | (i + 1 < kSampleBytes ? d_[i + 1] >> 7 : 0));
  }

 private:
  uint8_t d_[kSampleBytes];
};

// Pairs of the bi-phase codes.
constexpr uint32_t kPair00 = 0, kPair01 = 1, kPair10 = 2, kPair11 = 3;

// RC5: "01" is 1, "10" is 0.
bool Rc5Bits(const SampleReader& s, uint32_t from, uint32_t bits, uint32_t* value) {
  *value = 0;
  // Reads the pairs at from, from + 2 and so on. A 00 or 11 pair fails the whole field; for
  // example, pairs 01, 10, 01 give 0b101.
  for (uint32_t i = 0; i < bits; ++i) {
    uint32_t pair = s.Pair(from + 2 * i);
    if (pair != kPair01 && pair != kPair10) return false;
    *value = *value << 1 | (pair == kPair01 ? 1 : 0);
  }
  return true;
}

// RC6: "10" is 1, "01" is 0, "11" malformed. A fixed field counts "00" as 0;
// a variable one ends there. Returns the bits read, or -1 when malformed.
int Rc6Bits(const SampleReader& s, uint32_t from, uint32_t bits, bool variable, uint32_t* value) {
  // Appends to *value without clearing it, so callers start at zero or use a second call to extend
  // a field. When a variable field ends early, the bits read so far stay in *value.
  for (uint32_t i = 0; i < bits; ++i) {
    uint32_t pair = s.Pair(from + 2 * i);
    if (pair == kPair11) return -1;
    if (pair == kPair00 && variable) return int(i);
    *value = *value << 1 | (pair == kPair10 ? 1 : 0);
  }
  return int(bits);
}

void TraceData(const DebugModuleCell* module, const char* format, const uint8_t* buffer) {
  // Passes the status byte, the raw count and the first four sample bytes, in that order, to the
  // format's six conversions.
  DebugPrint(module, kTrace, format, buffer[kStatusByte], buffer[0], buffer[1], buffer[2], buffer[3],
             buffer[4]);
}

// Mirrors the bit order, so 0x01 gives 0x80.
uint8_t Reverse(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = uint8_t(r << 1 | ((b >> i) & 1));
  return r;
}

// One 16-bit NEC value from a fixed window, decoded to the window's end:
// "101" is a 0 (two samples), "100" a 1 (three); with two samples left,
// "10" is a last 0 and the window ends. A frame of address (or command) and
// complement fills the window with exactly sixteen bits; another one gives
// more bits (the first ones pushed out) or fewer.
bool NecWindow(const SampleReader& s, uint32_t start, uint32_t* value) {
  // Eight 1s take 8 * 3 samples and eight 0s take 8 * 2, 40 in all, which is why a byte and its
  // complement fill the window exactly. v keeps only its last 16 bits.
  uint32_t pos = start, end = start + kNecWindow, v = 0;
  while (pos < end) {
    if (s.At(pos) != 1 || s.At(pos + 1) != 0) return false;
    if (end - pos == 2) {
      v <<= 1;
      break;
    }
    // A 0 in the third sample makes a 1 that takes three samples. A 1 there starts the next
    // symbol, so the 0 took two.
    uint32_t one = s.At(pos + 2) == 0 ? 1 : 0;
    v = v << 1 | one;
    pos += one ? 3 : 2;
  }
  *value = v & 0xFFFF;
  return true;
}

// Bits into a frame, most significant first.
class FrameWriter {
 public:
  // The whole frame is zeroed first, so Sample only has to set bits; n_ counts samples and indexes
  // the next bit.
  explicit FrameWriter(tmhwRcFrame* f) : f_(f) { std::memset(f_, 0, sizeof *f_); }
  void Sample(uint32_t bit) {
    // Sample n goes to byte n / 8, counting from the top bit; for example, sample 9 sets 0x40 in
    // data[1].
    if (bit) f_->data[n_ / 8] |= uint8_t(0x80 >> (n_ % 8));
    ++n_;
  }
  void Samples(uint32_t value, uint32_t count) {
    // Writes the low `count` bits of value, highest first; Samples(0b10110, 5) writes 1, 0, 1, 1,
    // 0.
    for (uint32_t i = count; i-- > 0;) Sample((value >> i) & 1);
  }
  // Each bit as a pair of samples: `one` for 1, `zero` for 0.
  void Pairs(uint32_t value, uint32_t bits, uint32_t one, uint32_t zero) {
    // For example, Pairs(0b101, 3, 0b01, 0b10) writes 01 10 01, six samples.
    for (uint32_t i = bits; i-- > 0;) Samples((value >> i) & 1 ? one : zero, 2);
  }
  void Finish(uint8_t length) {
    // count keeps the low eight bits of the sample total, and length is whatever byte count the
    // caller passes.
    f_->count = uint8_t(n_);
    f_->length = length;
  }
  uint32_t Count() const { return n_; }

 private:
  tmhwRcFrame* f_;
  uint32_t n_ = 0;
};

// RC5 has 5 start samples plus 11 bits as pairs, 5 + 22 = 27. Mode 0 has 8 + 8 + 4 + 32 = 52
// samples, and the long form has 8 + 8 + 4 + 2 + 30 + 32 = 84.
constexpr uint32_t kRc5Count = 27, kRc5Bytes = 4;
constexpr uint32_t kRc6Mode0Count = 52, kRc6Mode0Bytes = 9;
constexpr uint32_t kRc6LongCount = 84, kRc6LongBytes = 11;  // the bytes 84 samples need
// setupRC5 writes one of these as the first five samples, depending on whether extra1 is 1.
constexpr uint32_t kRc5StartToggle1 = 0b10101, kRc5StartToggle0 = 0b10110;

}  // namespace

bool tmhwRcSamplingFor(uint16_t protocol, uint32_t referenceHz, tmhwRcSampling* out) {
  // Bi-phase codes sample at 72 kHz ticks (32 of them half an RC5 half-bit,
  // 16 half an RC6 one), NEC at 76 kHz (42 of them about one 562 us unit). The
  // divider counts the reference clock down to that tick and must fit its
  // 16 bits.
  constexpr uint32_t kBiPhaseTicksHz = 72'000, kNecTicksHz = 76'000;
  // Integer division truncates, one is subtracted and the result is cut to 16 bits. A 27 MHz
  // reference gives 27,000,000 / 72,000 = 375, so the divider is 374; a reference below the tick
  // rate gives 0 - 1, which wraps to 0xFFFF.
  auto divider = [referenceHz](uint32_t ticksHz) { return uint16_t(referenceHz / ticksHz - 1); };
  switch (protocol) {
    case kRcProtocolRc5:
      *out = {divider(kBiPhaseTicksHz), 8, {32, 32, 32}, 4};
      return true;
    // All three RC6 variants share one sampling; only parseRC6 tells them apart.
    case kRcProtocolRc6Mode0:
    case kRcProtocolRc6Mode6Short:
    case kRcProtocolRc6Mode6Long:
      *out = {divider(kBiPhaseTicksHz), 7, {16, 16, 16}, 4};
      return true;
    case kRcProtocolNec:
      *out = {divider(kNecTicksHz), 10, {21, 21, 42}, 5};
      return true;
    // For any other protocol, *out is left untouched.
    default:
      return false;
  }
}

tmErrorCode_t parseRC5(const uint8_t* buffer, tmDecoderHalCstRC_KeyData* key) {
  TraceData(&kReceiver,
            "parseRC5.1(): status 0x%02x, nr of bits %d, rec data: 0x%02x, 0x%02x, 0x%02x, 0x%02x\n", buffer);
  // A status-byte error is reported before any sample is examined.
  if (buffer[kStatusByte] & kRcReceiveError) return S::RxStatusError;
  uint32_t count = buffer[0];
  if (count <= 3) {
    DebugPrint(&kReceiver, kTrace,
               "parseRC5.2(): gRegisters[IR_RX_NUM_BITS_INDEX] < RC5_IR_RX_TIMOUT_LEN, "
               "gRegisters[IR_RX_NUM_BITS_INDEX] %ld\n",
               long(count));
    return S::RxMalformed;
  }
  // A raw count of 34 becomes 30 and passes; 33 becomes 29 and fails.
  count -= kRc5TimeoutSamples;
  if (count < kRc5MinimumCount) {
    DebugPrint(&kReceiver, kTrace,
               "parseRC5.3(): gRegisters[IR_RX_NUM_BITS_INDEX] < 26 (number of bits: %ld)\n", long(count));
    return S::RxMalformed;
  }
  SampleReader s(buffer + 1);
  // The first three samples must be 1, 0, 1; the toggle is the pair at samples 3 and 4.
  if ((s.Byte(0) >> 5) != 0b101) return S::RxMalformed;
  uint32_t toggle = s.Pair(3);
  if (toggle != kPair10 && toggle != kPair01) return S::RxMalformed;
  uint32_t address = 0, command = 0;
  // The address is 5 pairs at samples 5..14 and the command 6 pairs at 15..26, the positions
  // setupRC5 writes them to.
  if (!Rc5Bits(s, 5, 5, &address) || !Rc5Bits(s, 15, 6, &command)) return S::RxMalformed;
  key->protocol = kRcProtocolRc5;
  key->address = address;
  key->command = command;
  // extra1 is 1 when the toggle pair is 10 and 0 when it is 01.
  key->extra1 = toggle == kPair10 ? 1 : 0;
  return TmStatus::Ok;
}

tmErrorCode_t parseRC6(const uint8_t* buffer, tmDecoderHalCstRC_KeyData* key) {
  if (buffer[kStatusByte] & kRcReceiveError) return S::RxStatusError;
  SampleReader s(buffer + 1);
  if (s.Byte(0) != kRc6Leader) {
    TraceData(&kReceiver,
              "parseRC6M0.1(): sta 0x%02x, nr of bits %d; rec data: 0x%02x, 0x%02x, 0x%02x, 0x%02x\n",
              buffer);
    return S::RxMalformed;
  }
  uint32_t trailer = 0;
  // The trailer nibble is taken from d3 before the header tells which mode applies.
  uint8_t trailerNibble = s.Byte(2) >> 4;
  if (s.Byte(1) == kRc6Mode0Header) {
    if (trailerNibble != kRc6TrailerOne && trailerNibble != kRc6TrailerZero) {
      TraceData(&kReceiver,
                "parseRC6M0.2(): sta 0x%02x, nr of bits %d; rec data: 0x%02x, 0x%02x, 0x%02x, 0x%02x\n",
                buffer);
      return S::RxMalformed;
    }
    trailer = trailerNibble == kRc6TrailerOne ? 1 : 0;
  } else if (s.Byte(1) == kRc6Mode6Header) {
    if (trailerNibble != kRc6TrailerZero) {
      TraceData(&kReceiver,
                "parseRC6M6A.3(): sta 0x%02x, nr of bits %d; rec data: 0x%02x, 0x%02x, 0x%02x, 0x%02x\n",
                buffer);
      return S::RxMalformed;
    }
  } else {
    TraceData(&kReceiver,
              "parseRC6Mx.4(): sta 0x%02x, nr of bits %d; rec data: 0x%02x, 0x%02x, 0x%02x, 0x%02x\n",
              buffer);
    return S::RxMalformed;
  }
  // The same raw-count floor as RC5 applies. The count less four time-out samples is used only in
  // the trace below.
  uint32_t count = buffer[0];
  if (count <= 3) {
    DebugPrint(&kReceiver, kTrace,
               "parseRC5.2(): gRegisters[IR_RX_NUM_BITS_INDEX] < RC5_IR_RX_TIMOUT_LEN, "
               "gRegisters[IR_RX_NUM_BITS_INDEX] %ld\n",
               long(count));
    return S::RxMalformed;
  }
  count -= kRc5TimeoutSamples;
  uint32_t mode = 0;
  // The mode is three fixed pairs at samples 10..15, so a 00 pair counts as a 0 bit.
  if (Rc6Bits(s, 10, 3, false, &mode) < 0) return S::RxMalformed;
  DebugPrint(&kReceiver, kTrace, "parseRC6all.1(): sta 0x%02x, nr of bits %d, mode %d\n", buffer[kStatusByte],
             int(count), int(mode));

  uint32_t first = 0, command = 0;
  if (mode == 0) {
    // Mode 0 reads two fixed 8-bit fields, at samples 20..35 and 36..51. The first goes to extra2,
    // the second is the command, and the address is 0.
    if (Rc6Bits(s, 20, 8, false, &first) < 0 || Rc6Bits(s, 36, 8, false, &command) < 0) return S::RxMalformed;
    key->protocol = kRcProtocolRc6Mode0;
    key->address = 0;
    key->command = command;
    key->extra1 = trailer;
    key->extra2 = first;
    return TmStatus::Ok;
  }
  if (mode != 6) return S::RxMalformed;
  // A 10 pair at samples 20 and 21 is the long form's marker.
  if (s.Pair(20) == kPair10) {
    // Long form: a marker, 15 bits of the first field, the 16-bit field
    // whole, then idle samples.
    uint32_t information = 0;
    if (Rc6Bits(s, 22, 15, false, &first) < 0) return S::RxMalformed;
    // The 15 bits end at sample 51. The 16-bit field at 52..83 must be read whole, since a 00 pair
    // that ends it early fails the frame.
    if (Rc6Bits(s, 52, 16, true, &information) != 16) return S::RxMalformed;
    // The low nibble of d11 holds samples 84..87, which must all be 0.
    if (s.Byte(10) & 0x0F) return S::RxMalformed;
    key->protocol = kRcProtocolRc6Mode6Long;
    // Bit 15 goes to extra1, bits 8..14 to address and bits 0..7 to command. This reverses the sum
    // setupRC6 builds when the address fits in 7 bits and the command in 8.
    key->extra1 = information >> 15;
    key->address = (information >> 8) & 0x7F;
    key->command = information & 0xFF;
    key->extra2 = first;
    return TmStatus::Ok;
  }
  if (Rc6Bits(s, 20, 8, false, &first) < 0) return S::RxMalformed;
  // Short form: up to 14 variable bits at samples 36..63, after the fixed 8-bit field at 20.
  int bits = Rc6Bits(s, 36, 14, true, &command);
  if (bits < 0) return S::RxMalformed;
  // If all 14 bits were present, up to 10 more are appended from sample 64, so the command can
  // grow to 24 bits.
  if (bits == 14 && Rc6Bits(s, 64, 10, true, &command) < 0) return S::RxMalformed;
  key->protocol = kRcProtocolRc6Mode6Short;
  key->address = 0;
  key->command = command;
  key->extra2 = first;
  return TmStatus::Ok;
}

tmErrorCode_t parseNEC(const uint8_t* buffer, tmDecoderHalCstRC_KeyData* key, bool* repeat) {
  *repeat = false;
  if (buffer[kStatusByte] & kRcReceiveError) return S::RxStatusError;
  uint32_t count = buffer[0];
  DebugPrint(&kReceiver, kTrace, "parseNEC.1(): status 0x%02x, nr of bits %d\n", buffer[kStatusByte],
             int(count));
  if (count <= kNecMinimumRaw) {
    DebugPrint(&kReceiver, kTrace,
               "parseNEC.2(): gRegisters[IR_RX_NUM_BITS_INDEX] < NEC_IR_RX_TIMOUT_LEN, "
               "gRegisters[IR_RX_NUM_BITS_INDEX] %ld\n",
               long(count));
    return S::RxMalformed;
  }
  count -= kNecTimeoutSamples;
  SampleReader s(buffer + 1);
  // lead is true only when both d1 and d2 hold the lead byte.
  bool lead = s.Byte(0) == kNecLeadByte && s.Byte(1) == kNecLeadByte;
  if (lead && s.Byte(2) == kNecRepeatByte) {
    DebugPrint(&kReceiver, kTrace, "Info: parseNEC isRepeat");
    *repeat = true;
    return TmStatus::Ok;
  }
  // Only a frame with a full lead is realigned. The check and the windows after this read the
  // shifted bytes.
  if (lead && s.Byte(2) >= kNecShiftedFrom) {
    s.ShiftFromD3();
    DebugPrint(&kReceiver, kTrace, "parseNEC: shifted 0x%02x, 0x%02x, 0x%02x, 0x%02x\n", s.Byte(2), s.Byte(3),
               s.Byte(4), s.Byte(5));
  }
  if (s.Byte(0) != kNecLeadByte && s.Byte(1) != kNecLeadByte && s.Byte(2) >= kNecGapLimit)
    return S::RxMalformed;
  uint32_t first = 0, second = 0;
  // Both windows must decode. A symbol that does not start with 1, 0 anywhere in either window
  // fails the frame.
  if (!NecWindow(s, kNecFirstWindow, &first) || !NecWindow(s, kNecSecondWindow, &second))
    return S::RxMalformed;
  // Each byte of a 16-bit value is bit-reversed and stays in its place, so 0x0180 becomes 0x8001.
  auto reversed = [](uint32_t v) { return uint32_t(Reverse(uint8_t(v >> 8))) << 8 | Reverse(uint8_t(v)); };
  key->protocol = kRcProtocolNec;
  // Each field keeps the byte and its complement as received, one per byte.
  key->address = reversed(first);
  key->command = reversed(second);
  return TmStatus::Ok;
}

tmErrorCode_t setupRC5(const tmDecoderHalCstRC_KeyData* code, tmhwRcFrame* frame) {
  FrameWriter w(frame);
  w.Samples(code->extra1 == 1 ? kRc5StartToggle1 : kRc5StartToggle0, 5);
  // The address is masked to 5 bits and the command to 6, so larger values lose their high bits.
  w.Pairs(code->address & 0x1F, 5, 0b01, 0b10);
  w.Pairs(code->command & 0x3F, 6, 0b01, 0b10);
  w.Finish(kRc5Bytes);
  DebugPrint(&kTransmitter, kTrace,
             "setupRC5(): number of bits %d, transmit data: 0x%02x, 0x%02x, 0x%02x, 0x%02x\n", int(w.Count()),
             frame->data[0], frame->data[1], frame->data[2], frame->data[3]);
  return w.Count() == kRc5Count ? TmStatus::Ok : S::TxBadArgument;
}

tmErrorCode_t setupRC6(const tmDecoderHalCstRC_KeyData* code, tmhwRcFrame* frame) {
  FrameWriter w(frame);
  uint32_t expected = 0;
  if (code->protocol == kRcProtocolRc6Mode0) {
    w.Samples(kRc6Leader, 8);
    w.Samples(kRc6Mode0Header, 8);
    w.Samples(code->extra1 == 1 ? kRc6TrailerOne : kRc6TrailerZero, 4);
    // A 1 is written as the pair 10 and a 0 as 01, the coding parseRC6 reads.
    w.Pairs(code->address & 0xFF, 8, 0b10, 0b01);
    w.Pairs(code->command & 0xFF, 8, 0b10, 0b01);
    w.Finish(kRc6Mode0Bytes);
    expected = kRc6Mode0Count;
  } else if (code->protocol == kRcProtocolRc6Mode6Long) {
    w.Samples(kRc6Leader, 8);
    w.Samples(kRc6Mode6Header, 8);
    w.Samples(kRc6TrailerZero, 4);
    w.Samples(0b10, 2);  // the long form's marker
    w.Pairs(code->extra2 & 0x7FFF, 15, 0b10, 0b01);
    // The 16-bit field as a sum: a wider address or command carries into
    // the fields above it, as the caller gave them.
    uint32_t information = code->extra1 * 32768u + code->address * 256u + code->command;
    // For example, extra1 1, address 0x12 and command 0x34 give 0x8000 + 0x1200 + 0x34 = 0x9234.
    // Only the low 16 bits are sent.
    w.Pairs(information & 0xFFFF, 16, 0b10, 0b01);
    w.Finish(kRc6LongBytes);
    expected = kRc6LongCount;
  } else {
    // Any protocol other than mode 0 or the long form is refused with the receiver's malformed
    // code, and the frame stays zeroed.
    return S::RxMalformed;
  }
  DebugPrint(&kTransmitter, kTrace, "setupRC6(): number of bits %d\n", int(w.Count()));
  DebugPrint(&kTransmitter, kTrace,
             "setupRC6():        transmit data: 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x\n", frame->data[0],
             frame->data[1], frame->data[2], frame->data[3], frame->data[4]);
  // The count is checked against the fixed total chosen in the branch above.
  return w.Count() == expected ? TmStatus::Ok : S::TxBadArgument;
}
