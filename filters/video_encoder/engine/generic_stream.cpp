/*
 * Writes the MPEG-1 and MPEG-2 header syntax through an MBitWriter, field by field with fixed bit
 * widths, from the encoder parameters and a picture's fields. The sequence header and sequence
 * extension split sizes and rates between them: low bits in the header, higher bits in the
 * extension. The height is rounded up to whole macroblocks and the bit rate is counted in 400
 * bit/s units. Both picture header writers first run ConformPicture, which edits the picture
 * itself, so the flags they code are the conformed ones. The PES header reserves its header-length
 * byte and patches it once the times are written.
 */
#include "filters/video_encoder/engine/generic_stream.h"

#include <cstring>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/mpeg_tables.h"

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;  // 100 ns units

// Rounds frameRateX1001 / 1001 to the nearest whole rate: 30000 gives 30501 / 1001 = 30, 25025
// gives 25.
uint32_t PictureRate(uint32_t frameRateX1001) {
  return (frameRateX1001 + 501) / 1001;
}

// Rounds up so the coded rate is never below the maximum: 6,656,001 bit/s gives 16,641 units.
uint64_t BitRateUnits(uint64_t maxBitRate) {
  return (maxBitRate + 399) / 400;
}

// Entry i of the output is the matrix element at kZigzagScan[i], 8 bits each, 64 in all.
void PutMatrix(MBitWriter& w, const uint16_t* matrix) {
  for (int i = 0; i < 64; ++i) w.PutBits(matrix[kZigzagScan[i]], 8);
}

// 33-bit 90 kHz time in the five-byte PES form with its 4-bit prefix. The
// conversion truncates toward zero, so a time before zero becomes the 90 kHz
// clock's count below 2^33. It is the exact x 90,000 / 10,000,000 for every
// 64-bit time: x 90,000 itself would overflow after 118 days.
void PutPesTime(MBitWriter& w, int prefix, int64_t time100ns) {
  // Splitting at 1000 keeps both products small: 10,000,000 gives 10,000 x 9 + 0 = 90,000, and -1
  // gives 0.
  const auto t = static_cast<uint64_t>(time100ns / 1000 * 9 + time100ns % 1000 * 9 / 1000);
  // First byte: the 4-bit prefix, bits 32 to 30 and a marker 1; the rest carry bits 29 to 15 and
  // 14 to 0, each group closed by a marker, so only the low 33 bits of t are coded.
  w.PutBits(static_cast<uint32_t>((prefix << 4) | (((t >> 32) & 1) << 3) | (((t >> 30) & 3) << 1) | 1), 8);
  w.PutBits(static_cast<uint32_t>((t >> 22) & 0xFF), 8);
  w.PutBits(static_cast<uint32_t>((((t >> 15) & 0x7F) << 1) | 1), 8);
  w.PutBits(static_cast<uint32_t>((t >> 7) & 0xFF), 8);
  w.PutBits(static_cast<uint32_t>(((t & 0x7F) << 1) | 1), 8);
}

}  // namespace

// Hours take 5 bits, minutes 6, then a marker bit 1, seconds 6 and pictures 6; the masks keep an
// out-of-range value from spilling into the next field.
uint32_t MTimeCode::Field() const {
  return (static_cast<uint32_t>(hours & 31) << 19) | (static_cast<uint32_t>(minutes & 63) << 13) |
         (1u << 12) | (static_cast<uint32_t>(seconds & 63) << 6) | static_cast<uint32_t>(pictures & 63);
}

// Hours wrap at 24; the picture is the fraction of a second scaled by the rounded rate: 10,333,667
// at 30 Hz is 1 s and 333,667 x 30 / 10^7 = 1 picture.
MTimeCode TimeCodeFromTime(int64_t time100ns, uint32_t frameRateX1001) {
  const int64_t fps = PictureRate(frameRateX1001);
  const int64_t s = time100ns / kTicksPerSecond;
  return {static_cast<int>((s / 3600) % 24), static_cast<int>((s / 60) % 60), static_cast<int>(s % 60),
          static_cast<int>(((time100ns % kTicksPerSecond) * fps) / kTicksPerSecond)};
}

// The rounded rate has no drop-frame correction: at 29.97 Hz, 1800 pictures read as exactly one
// minute.
MTimeCode TimeCodeFromCount(int64_t count, uint32_t frameRateX1001) {
  const int64_t fps = PictureRate(frameRateX1001);
  const int64_t s = count / fps;
  return {static_cast<int>((s / 3600) % 24), static_cast<int>((s / 60) % 60), static_cast<int>(s % 60),
          static_cast<int>(count % fps)};
}

// MPEG-1 is always coded progressive as well.
bool CodedProgressiveSequence(const MEncoderParameters& params) {
  return params.mpeg1 || params.progressive_sequence || (params.mb_height & 1);
}

int MGenericStream::WriteSequenceHeader() {
  const MEncoderParameters& p = *params_;
  MBitWriter& w = *writer_;
  const uint64_t rate = BitRateUnits(p.max_bit_rate);
  w.PutStartCode(kSequenceHeaderCode);
  w.PutBits(static_cast<uint32_t>(p.horizontal_size), 12);
  // vertical_size is rounded up to a multiple of 16: 486 is coded as 496. Bits 12 and 13 go into
  // the sequence extension.
  w.PutBits(static_cast<uint32_t>((p.vertical_size + 15) / 16 * 16), 12);
  // MPEG-1 codes pel_aspect_ratio in this 4-bit field, MPEG-2 aspect_ratio_information.
  w.PutBits(static_cast<uint32_t>(p.mpeg1 ? p.pel_aspect_ratio : p.aspect_ratio_information), 4);
  w.PutBits(static_cast<uint32_t>(p.frame_rate_code), 4);
  // The low 18 bits of the rate units; bits 18 to 29 go into the extension's bit_rate_extension.
  w.PutBits(static_cast<uint32_t>(rate & 0x3FFFF), 18);
  w.PutBits(1, 1);
  // Low 10 bits of vbv_buffer_size; the next 8 follow in the extension.
  w.PutBits(p.vbv_buffer_size & 0x3FF, 10);
  w.PutBits(p.constrained_parameters_flag, 1);
  w.PutBits(p.load_intra_quantiser_matrix, 1);
  if (p.load_intra_quantiser_matrix) PutMatrix(w, p.intra_quantiser_matrix);
  w.PutBits(p.load_non_intra_quantiser_matrix, 1);
  if (p.load_non_intra_quantiser_matrix) PutMatrix(w, p.non_intra_quantiser_matrix);
  return 0;
}

int MGenericStream::WriteSequenceExtension() {
  const MEncoderParameters& p = *params_;
  MBitWriter& w = *writer_;
  const uint64_t rate = BitRateUnits(p.max_bit_rate);
  w.PutStartCode(kExtensionStartCode);
  w.PutBits(1, 4);
  // Profile in the high nibble and level in the low one: the defaults give 0x48.
  w.PutBits(static_cast<uint32_t>((p.profile << 4) | p.level) & 0xFF, 8);
  w.PutBits(CodedProgressiveSequence(p) ? 1 : 0, 1);
  w.PutBits(static_cast<uint32_t>(p.chroma_format), 2);
  w.PutBits(static_cast<uint32_t>(p.horizontal_size >> 12), 2);
  w.PutBits(static_cast<uint32_t>(((p.vertical_size + 15) / 16 * 16) >> 12), 2);
  w.PutBits(static_cast<uint32_t>((rate >> 18) & 0xFFF), 12);
  w.PutBits(1, 1);
  w.PutBits((p.vbv_buffer_size >> 10) & 0xFF, 8);
  w.PutBits(p.low_delay ? 1 : 0, 1);
  // frame_rate_extension_n and _d are both 0, so the rate is frame_rate_code alone.
  w.PutBits(0, 2);
  w.PutBits(0, 5);
  return 0;
}

int MGenericStream::WriteSequenceDisplayExtension() {
  const MEncoderParameters& p = *params_;
  MBitWriter& w = *writer_;
  w.PutStartCode(kExtensionStartCode);
  w.PutBits(2, 4);
  w.PutBits(static_cast<uint32_t>(p.video_format), 3);
  // colour_description is always 1, so primaries, transfer and matrix always follow.
  w.PutBits(1, 1);
  w.PutBits(static_cast<uint32_t>(p.color_primaries), 8);
  w.PutBits(static_cast<uint32_t>(p.transfer_characteristics), 8);
  w.PutBits(static_cast<uint32_t>(p.matrix_coefficients), 8);
  w.PutBits(static_cast<uint32_t>(p.display_horizontal_size), 14);
  w.PutBits(1, 1);
  w.PutBits(static_cast<uint32_t>(p.display_vertical_size), 14);
  return 0;
}

int MGenericStream::WriteGopHeader(const MFrame& picture, bool closedGop) {
  const MEncoderParameters& p = *params_;
  MTimeCode tc;
  // Decode time first, then start time. Otherwise the picture number plus time_code_offset, less
  // the temporal reference, is used: number 1802 with reference 2 gives 1800, one minute at 30 Hz.
  if (picture.hasDecodeTime) {
    tc = TimeCodeFromTime(picture.decodeTime, p.frame_rate_x1001);
  } else if (picture.hasTime) {
    tc = TimeCodeFromTime(picture.startTime, p.frame_rate_x1001);
  } else {
    const int64_t n = static_cast<int64_t>(picture.pictureNumber) + p.time_code_offset -
                      static_cast<int64_t>(picture.temporalReference);
    tc = TimeCodeFromCount(n, p.frame_rate_x1001);
  }
  MBitWriter& w = *writer_;
  w.PutStartCode(kGroupStartCode);
  w.PutBits(tc.Field(), 25);
  // closed_gop from the caller, then broken_link always 0.
  w.PutBits(closedGop ? 1 : 0, 1);
  w.PutBits(0, 1);
  return 0;
}

void MGenericStream::ConformPicture(const MEncoderParameters& params, MFrame& picture) {
  if (params.mpeg1) {
    picture.qScaleType = 0;
    picture.intraVlcFormat = 0;
  }
  if (CodedProgressiveSequence(params)) {
    picture.progressiveFrame = 1;
    // Without a repeat, a progressive sequence codes top_field_first 0.
    if (!picture.repeatFirstField) picture.topFieldFirst = 0;
  } else if (!picture.progressiveFrame) {
    // An interlaced frame of an interlaced sequence cannot repeat its first field.
    picture.repeatFirstField = 0;
  }
  if (picture.progressiveFrame) picture.framePredFrameDct = 1;
}

int MGenericStream::WritePictureHeaderMpeg1(MFrame& picture) {
  ConformPicture(*params_, picture);
  MBitWriter& w = *writer_;
  const int type = static_cast<int>(picture.pictureType);
  w.PutStartCode(kPictureStartCode);
  w.PutBits(picture.temporalReference & 0x3FF, 10);
  w.PutBits(static_cast<uint32_t>(type), 3);
  w.PutBits(picture.vbvDelay & 0xFFFF, 16);
  // A 4-bit write of a value masked to 3 bits puts full_pel 0 ahead of the f_code.
  if (type == 2 || type == 3) w.PutBits(picture.motion.forward_h_fcode & 7, 4);
  if (type == 3) w.PutBits(picture.motion.backward_h_fcode & 7, 4);
  // extra_bit_picture 0: no extra information follows.
  w.PutBits(0, 1);
  return 0;
}

int MGenericStream::WritePictureHeader(MFrame& picture) {
  const MEncoderParameters& p = *params_;
  ConformPicture(p, picture);
  MBitWriter& w = *writer_;
  const int type = static_cast<int>(picture.pictureType);
  w.PutStartCode(kPictureStartCode);
  w.PutBits(picture.temporalReference & 0x3FF, 10);
  w.PutBits(static_cast<uint32_t>(type), 3);
  w.PutBits(picture.vbvDelay & 0xFFFF, 16);
  // MPEG-2 sends 7 in these header fields; the real f_codes go into the extension.
  if (type == 2 || type == 3) w.PutBits(7, 4);
  if (type == 3) w.PutBits(7, 4);
  w.PutBits(0, 1);

  const MotionSearchSet& m = picture.motion;
  w.PutStartCode(kExtensionStartCode);
  w.PutBits(8, 4);
  if (type == 1) {
    w.PutBits(0xFF, 8);
  } else {
    w.PutBits(m.forward_h_fcode & 15, 4);
    w.PutBits(m.forward_v_fcode & 15, 4);
  }
  if (type == 3) {
    w.PutBits(m.backward_h_fcode & 15, 4);
    w.PutBits(m.backward_v_fcode & 15, 4);
  } else {
    w.PutBits(0xFF, 8);
  }
  // Structure 3 is a frame picture; top_field_first is coded only for frames, 0 for fields.
  const uint32_t structure = picture.pictureStructure & 3;
  w.PutBits(static_cast<uint32_t>(p.intra_dc_precision), 2);
  w.PutBits(structure, 2);
  w.PutBits(structure == 3 ? (picture.topFieldFirst & 1) : 0, 1);
  w.PutBits(picture.framePredFrameDct & 1, 1);
  w.PutBits(0, 1);  // concealment_motion_vectors
  w.PutBits(picture.qScaleType & 1, 1);
  w.PutBits(picture.intraVlcFormat & 1, 1);
  w.PutBits(1, 1);  // alternate_scan
  w.PutBits(picture.repeatFirstField & 1, 1);
  // chroma_420_type equals progressive_frame in 4:2:0 and is 0 otherwise.
  w.PutBits(p.chroma_format == 1 ? (picture.progressiveFrame & 1) : 0, 1);
  w.PutBits(picture.progressiveFrame & 1, 1);
  w.PutBits(0, 1);  // composite_display_flag
  return 0;
}

uint8_t MGenericStream::MarkByte(const MEncoderParameters& params) {
  // strnlen stops at the buffer size, and an empty text gives a space. With text "AB", picture
  // count 3 picks index 3 % 2 = 1, 'B'.
  const size_t length = strnlen(params.mark_text, sizeof(params.mark_text));
  if (length == 0) return ' ';
  const auto c = static_cast<uint8_t>(params.mark_text[params.coded_picture_count % length]);
  return c ? c : ' ';
}

int MGenericStream::WriteUserData(const uint8_t* bytes, int count) {
  MBitWriter& w = *writer_;
  w.PutStartCode(kUserDataStartCode);
  // The 32-bit mark word goes out through PutStartCode, then the count bytes as given.
  w.PutStartCode(kUserDataMarkWord);
  for (int i = 0; i < count; ++i) w.PutBits(bytes[i], 8);
  return 0;
}

int MGenericStream::WritePesHeader(int64_t pts, int64_t dts, int ptsDtsFlags) {
  MBitWriter& w = *writer_;
  // Stream id 0xE0: the first video stream.
  w.PutStartCode(0x000001E0);
  w.PutBits(0, 16);  // PES_packet_length: unbounded video packet
  // The '10' marker with all first-byte flags clear; the next byte holds PTS_DTS_flags in its top
  // two bits.
  w.PutBits(0x80, 8);
  w.PutBits(static_cast<uint32_t>(ptsDtsFlags & 3) << 6, 8);
  w.Align();
  // The header-length byte is written as 0 and its position remembered. Once the times are out it
  // is patched with the bytes written after it: 5 for PTS only, 10 for PTS and DTS.
  const size_t lengthPosition = w.BytesStored();
  const int64_t lengthBytes = w.BytesWritten();
  w.PutBits(0, 8);
  // The PTS prefix equals the flags (0010 or 0011); the DTS prefix is 0001.
  if (ptsDtsFlags == kPesPts || ptsDtsFlags == kPesPtsDts) PutPesTime(w, ptsDtsFlags, pts);
  if (ptsDtsFlags == kPesPtsDts) PutPesTime(w, 1, dts);
  w.Align();
  w.PatchByte(lengthPosition, static_cast<uint8_t>(w.BytesWritten() - lengthBytes - 1));
  return 0;
}

int MGenericStream::WriteSequenceEnd() {
  writer_->PutStartCode(kSequenceEndCode);
  // Leaves the stream on a byte boundary after the end code.
  writer_->Align();
  return 0;
}
