// Captured buffers as they reach the variant-5 encoder's packet stripping:
// one input is read as a run of buffers, each a two-byte length (1 .. 2048,
// little-endian), a flag byte (bit 0 raises the discontinuity count) and that
// many bytes of capture (or what is left). Shared by the libFuzzer target and
// a seeded test; a result the stripping must never give is reported through
// `fail`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/frontend/encoder_chip.h"

template <typename Fail>
void StripInput(IEncoderChip* channel, const uint8_t* data, size_t size, Fail&& fail) {
  uint32_t discontinuity = 0;
  size_t at = 0;
  while (at + 3 <= size) {
    size_t length = 1 + ((data[at] | size_t(data[at + 1]) << 8) % 2048);
    if (data[at + 2] & 1) ++discontinuity;
    at += 3;
    if (length > size - at) length = size - at;
    if (length == 0) break;
    // A buffer of its own, exactly as long as the capture, so a sanitizer
    // sees any access past it.
    std::vector<uint8_t> buffer(data + at, data + at + length);
    at += length;
    EncoderBufferRecord record{uint32_t(length), 0xFFFFFFFFu, buffer.data(), discontinuity};
    DrvStatus s = channel->ProcessBuffer(&record);
    if (s != Status::Ok) fail("a filled buffer was refused");
    if (record.resultBytes > length) fail("more bytes out than in");
  }
}
