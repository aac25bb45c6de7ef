// libFuzzer target: whatever reaches the IR receiver's buffer (one 16-byte
// buffer per input, shorter inputs zero-filled) through the three parsers.
// Each gives a key within its protocol's widths or one of its two refusals,
// and a key an RC5 or RC6 parser accepted is built back into a frame that
// fits the transmitter and parses to the same key.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/decoder/hw_rc_frames_7136.h"

namespace {

void Fail(const char* what, uint32_t code) {
  std::fprintf(stderr, "ir_frame_fuzz: %s (0x%x)\n", what, code);
  std::abort();
}

void CheckKey(tmErrorCode_t r, const tmDecoderHalCstRC_KeyData& key) {
  if (r != 0 && r != tmhwRcStatus::RxMalformed && r != tmhwRcStatus::RxStatusError)
    Fail("unexpected code", r);
  if (r != 0) return;
  if (key.address > 0xFFFF || key.command > 0xFFFFFF || key.extra1 > 1 || key.extra2 > 0x7FFF)
    Fail("key outside the protocol's widths", key.protocol);
}

// An accepted RC5, RC6 mode-0 or long-form key goes out and comes back.
void RoundTrip(const tmDecoderHalCstRC_KeyData& key) {
  // A mode-0 key carries its address in extra 2; it goes out as the address.
  tmDecoderHalCstRC_KeyData sent = key;
  if (key.protocol == 257) sent.address = key.extra2;
  tmhwRcFrame frame{};
  tmErrorCode_t r = key.protocol == 256 ? setupRC5(&sent, &frame) : setupRC6(&sent, &frame);
  if (key.protocol == 258) {
    if (r != tmhwRcStatus::RxMalformed) Fail("short form transmitted", r);
    return;
  }
  if (r != 0) Fail("accepted key not transmittable", r);
  if (frame.length > kRcTransmitDataBytes || frame.count > frame.length * 8u)
    Fail("frame too long", frame.count);
  uint8_t buffer[kRcReceiveBufferBytes] = {};
  buffer[0] = uint8_t(frame.count + 8);  // the receiver's closing run
  std::memcpy(buffer + 1, frame.data, frame.length < 14 ? frame.length : 14);
  tmDecoderHalCstRC_KeyData back{};
  r = key.protocol == 256 ? parseRC5(buffer, &back) : parseRC6(buffer, &back);
  if (r != 0) Fail("built frame refused", r);
  // RC5's toggle reads back inverted; everything else unchanged.
  uint32_t extra1 = key.protocol == 256 ? 1 - key.extra1 : key.extra1;
  if (back.protocol != key.protocol || back.address != key.address || back.command != key.command ||
      back.extra1 != extra1 || back.extra2 != key.extra2)
    Fail("built frame parses to another key", key.protocol);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t buffer[kRcReceiveBufferBytes] = {};
  std::memcpy(buffer, data, size < sizeof buffer ? size : sizeof buffer);

  tmDecoderHalCstRC_KeyData key{};
  tmErrorCode_t r = parseRC5(buffer, &key);
  CheckKey(r, key);
  if (r == 0) RoundTrip(key);

  key = {};
  r = parseRC6(buffer, &key);
  CheckKey(r, key);
  if (r == 0) RoundTrip(key);

  key = {};
  bool repeat = false;
  r = parseNEC(buffer, &key, &repeat);
  CheckKey(r, key);
  return 0;
}
