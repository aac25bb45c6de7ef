// Header syntax of the coded video stream: sequence header and extensions,
// GOP header with time code, picture header and picture coding extension,
// user data, sequence end and the optional PES header in front of a picture
// (ISO/IEC 13818-2 6.2 and ISO/IEC 11172-2 2.4.2; ISO/IEC 13818-1 2.4.3.6).
//
// MGenericStream only needs the bit writer and the parameters, so the filter
// can write the sequence headers into a media type's format block without
// building a picture coder; MMpegStream adds the picture data.
#pragma once

#include <cstdint>

#include "filters/video_encoder/engine/bit_writer.h"
#include "filters/video_encoder/engine/encoder_parameters.h"

class MFrame;

inline constexpr uint32_t kSequenceHeaderCode = 0x000001B3;
inline constexpr uint32_t kExtensionStartCode = 0x000001B5;
inline constexpr uint32_t kUserDataStartCode = 0x000001B2;
inline constexpr uint32_t kGroupStartCode = 0x000001B8;
inline constexpr uint32_t kPictureStartCode = 0x00000100;
inline constexpr uint32_t kSequenceEndCode = 0x000001B7;
// The mark word that opens this encoder's per-picture user data ("TVB1").
inline constexpr uint32_t kUserDataMarkWord = 0x54564231;

// PTS_DTS_flags of WritePesHeader.
inline constexpr int kPesPts = 2;
inline constexpr int kPesPtsDts = 3;

struct MTimeCode {
  int hours;
  int minutes;
  int seconds;
  int pictures;
  // The 25-bit time_code field (drop_frame_flag 0).
  uint32_t Field() const;
};

// Time code of a time in 100 ns units, or of a picture count, at the
// parameters' picture rate.
MTimeCode TimeCodeFromTime(int64_t time100ns, uint32_t frameRateX1001);
MTimeCode TimeCodeFromCount(int64_t count, uint32_t frameRateX1001);

// progressive_sequence as coded: the parameters' value, forced to 1 when the
// sequence has an odd number of macroblock rows. An interlaced sequence is
// coded in pairs of macroblock rows (a decoder derives 2 x ceil(height / 32)
// rows), so such a height could not be decoded as interlaced.
bool CodedProgressiveSequence(const MEncoderParameters& params);

class MGenericStream {
 public:
  MGenericStream(MBitWriter* writer, const MEncoderParameters* params) : writer_(writer), params_(params) {}
  virtual ~MGenericStream() = default;
  MGenericStream(const MGenericStream&) = delete;
  MGenericStream& operator=(const MGenericStream&) = delete;

  int WriteSequenceHeader();
  int WriteSequenceExtension();
  int WriteSequenceDisplayExtension();
  int WriteGopHeader(const MFrame& picture, bool closedGop);
  int WritePictureHeaderMpeg1(MFrame& picture);
  // Picture header plus picture coding extension.
  int WritePictureHeader(MFrame& picture);
  int WriteUserData(const uint8_t* bytes, int count);
  int WritePesHeader(int64_t pts, int64_t dts, int ptsDtsFlags);
  int WriteSequenceEnd();

  // Brings a picture's coding flags in line with the sequence as coded:
  // progressive sequences code progressive frames with frame prediction and
  // frame DCT; a progressive frame uses frame prediction and frame DCT;
  // MPEG-1 has only the linear quantiser scale and the table-zero intra VLC.
  // Called when the picture's type is decided (before motion estimation) and
  // again by the picture header writers.
  static void ConformPicture(const MEncoderParameters& params, MFrame& picture);

  // The per-picture mark byte: the mark text, one character per coded picture.
  static uint8_t MarkByte(const MEncoderParameters& params);

  MBitWriter& Writer() { return *writer_; }
  const MEncoderParameters& Params() const { return *params_; }

 protected:
  MBitWriter* writer_;
  const MEncoderParameters* params_;
};
