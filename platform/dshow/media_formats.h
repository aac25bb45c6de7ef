// Format blocks that cross the boundary between filters, with the platform's
// x64 sizes: audio (WAVEFORMATEX, MPEG1WAVEFORMAT) and video (BITMAPINFOHEADER,
// VIDEOINFOHEADER, VIDEOINFOHEADER2, MPEG1VIDEOINFO, MPEG2VIDEOINFO).
#pragma once

#include "platform/win32/win_types.h"

// Declares the byte-exact format records carried in a media type's format block, with the tag and
// flag values that go with them. The audio records are packed to one byte. The video records keep
// natural alignment. A static_assert pins each record's size, so adding, removing or reordering a
// field fails the build instead of shifting later offsets. The MPEG video records end in a
// one-element array for a sequence header of variable length.
inline constexpr WORD WAVE_FORMAT_PCM = 0x0001;
inline constexpr WORD WAVE_FORMAT_MPEG = 0x0050;

#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  // cbSize counts the bytes that follow the base record; for MPEG1WAVEFORMAT that is 40 - 18 = 22.
  WORD cbSize;
};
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
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(MPEG1WAVEFORMAT) == 40);

inline constexpr WORD ACM_MPEG_LAYER1 = 0x0001;
inline constexpr WORD ACM_MPEG_LAYER2 = 0x0002;
inline constexpr WORD ACM_MPEG_LAYER3 = 0x0004;
inline constexpr WORD ACM_MPEG_STEREO = 0x0001;
inline constexpr WORD ACM_MPEG_JOINTSTEREO = 0x0002;
inline constexpr WORD ACM_MPEG_DUALCHANNEL = 0x0004;
inline constexpr WORD ACM_MPEG_SINGLECHANNEL = 0x0008;
inline constexpr WORD ACM_MPEG_PRIVATEBIT = 0x0001;
inline constexpr WORD ACM_MPEG_COPYRIGHT = 0x0002;
inline constexpr WORD ACM_MPEG_ORIGINALHOME = 0x0004;
inline constexpr WORD ACM_MPEG_PROTECTIONBIT = 0x0008;
inline constexpr WORD ACM_MPEG_ID_MPEG1 = 0x0010;

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};
// Two RECTs take 32 bytes and the two DWORDs bring it to 40. AvgTimePerFrame sits at 40 and
// bmiHeader at 48, for a total of 88.
static_assert(sizeof(VIDEOINFOHEADER) == 88);

struct VIDEOINFOHEADER2 {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  DWORD dwInterlaceFlags;
  DWORD dwCopyProtectFlags;
  DWORD dwPictAspectRatioX;
  DWORD dwPictAspectRatioY;
  DWORD dwControlFlags;
  DWORD dwReserved2;
  BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER2) == 112);

struct MPEG1VIDEOINFO {
  VIDEOINFOHEADER hdr;
  DWORD dwStartTimeCode;
  DWORD cbSequenceHeader;
  // The sequence header starts at offset 96, so a block carrying n header bytes needs 96 + n
  // bytes; 104 is only that offset plus one byte and tail padding.
  BYTE bSequenceHeader[1];
};
static_assert(sizeof(MPEG1VIDEOINFO) == 104);

struct MPEG2VIDEOINFO {
  VIDEOINFOHEADER2 hdr;
  DWORD dwStartTimeCode;
  DWORD cbSequenceHeader;
  DWORD dwProfile;
  DWORD dwLevel;
  DWORD dwFlags;
  // The sequence header starts at offset 132; 136 is that offset plus the one declared DWORD.
  DWORD dwSequenceHeader[1];
};
static_assert(sizeof(MPEG2VIDEOINFO) == 136);

inline constexpr DWORD AMINTERLACE_IsInterlaced = 0x00000001;
inline constexpr DWORD AMINTERLACE_1FieldPerSample = 0x00000002;
inline constexpr DWORD AM_VIDEO_FLAG_FIELD1FIRST = 0x0004;
inline constexpr DWORD AM_VIDEO_FLAG_REPEAT_FIELD = 0x0040;
