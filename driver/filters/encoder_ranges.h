// The encoder output pins' data ranges and the format layouts their
// intersection writes: a stream range with its transport information, the
// MPEG-1 audio wave format and the MPEG-2 video information block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ks/ks.h"
#include "platform/ks/ksmedia.h"

// A program or transport stream: the range with the physical packet and
// frame of the transport.
struct EncoderTransportRange {
  KSDATARANGE DataRange;
  ULONG ulcbPhyiscalPacket;
  ULONG ulcbPhyiscalFrame;
  ULONG ulcbPhyiscalFrameAlignment;
  REFERENCE_TIME AvgTimePerFrame;
};
static_assert(sizeof(EncoderTransportRange) == 88);

#pragma pack(push, 1)
struct MPEG1WAVEFORMAT {
  WAVEFORMATEX wfx;
  WORD fwHeadLayer;
  DWORD dwHeadBitrate;
  WORD fwHeadMode;
  WORD fwHeadModeExt;
  WORD wHeadEmphasis;
  WORD fwHeadFlags;
  DWORD dwPTSLow;
  DWORD dwPTSHigh;
};
#pragma pack(pop)
static_assert(sizeof(MPEG1WAVEFORMAT) == 40);
inline constexpr WORD WAVE_FORMAT_MPEG = 0x0050;
inline constexpr WORD ACM_MPEG_LAYER2 = 0x0002;
inline constexpr WORD ACM_MPEG_STEREO = 0x0001;
inline constexpr WORD ACM_MPEG_ORIGINALHOME = 0x0004;
inline constexpr WORD ACM_MPEG_PROTECTIONBIT = 0x0008;
inline constexpr WORD ACM_MPEG_ID_MPEG1 = 0x0010;

struct KSDATAFORMAT_MPEG1WAVEFORMAT {
  KSDATAFORMAT DataFormat;
  MPEG1WAVEFORMAT WaveFormat;
};
static_assert(sizeof(KSDATAFORMAT_MPEG1WAVEFORMAT) == 104);

struct KS_MPEGVIDEOINFO2 {
  KS_VIDEOINFOHEADER2 hdr;
  DWORD dwStartTimeCode;
  DWORD cbSequenceHeader;
  DWORD dwProfile;
  DWORD dwLevel;
  DWORD dwFlags;
  DWORD bSequenceHeader[1];
};
static_assert(sizeof(KS_MPEGVIDEOINFO2) == 136);

// The video range and format: the header, the information block and room
// for the sequence header up to 344 bytes.
struct EncoderVideoRange {
  KSDATARANGE DataRange;
  KS_MPEGVIDEOINFO2 VideoInfo;
  uint8_t Rest[344 - sizeof(KSDATARANGE) - sizeof(KS_MPEGVIDEOINFO2)];
};
static_assert(sizeof(EncoderVideoRange) == 344);
static_assert(offsetof(EncoderVideoRange, VideoInfo) + offsetof(KS_MPEGVIDEOINFO2, bSequenceHeader) == 196);

extern const EncoderTransportRange kEncoderPsRange;
extern const EncoderTransportRange kEncoderTsRange;
extern const KSDATARANGE_AUDIO kEncoderAesRange;
extern const EncoderVideoRange kEncoderVesRange;
