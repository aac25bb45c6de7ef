// Media structures of kernel streaming: property descriptions for support
// requests, video, VBI and audio formats and ranges, and the extended stream
// headers of video and VBI frames. Platform names and x64 layouts.
#pragma once

#include "platform/ks/ks.h"

// ---------------------------------------------------------------------------
// Support requests (KSPROPERTY_TYPE_BASICSUPPORT / DEFAULTVALUES answers)
// ---------------------------------------------------------------------------
struct KSPROPERTY_DESCRIPTION {
  // Answer header for a support request. DescriptionSize gives the total bytes of the answer, and
  // MembersListCount gives how many member lists follow this header.
  ULONG AccessFlags;
  ULONG DescriptionSize;
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  ULONG Reserved;
};
// 40 = two ULONGs (8), a 24-byte KSIDENTIFIER, and two more ULONGs (8).
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

struct KSPROPERTY_MEMBERSHEADER {
  // Holds one of the KSPROPERTY_MEMBER_ kinds below. MembersSize is the size of one member, and
  // MembersCount members follow the header.
  ULONG MembersFlags;
  ULONG MembersSize;
  ULONG MembersCount;
  ULONG Flags;
};
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);
// These kinds are whole values, not bits: 3 is a kind of its own, not ranges combined with stepped
// ranges.
inline constexpr ULONG KSPROPERTY_MEMBER_RANGES = 0x00000001;
inline constexpr ULONG KSPROPERTY_MEMBER_STEPPEDRANGES = 0x00000002;
inline constexpr ULONG KSPROPERTY_MEMBER_VALUES = 0x00000003;
// Goes in Flags, not MembersFlags, and marks a list that gives default values.
inline constexpr ULONG KSPROPERTY_MEMBER_FLAG_DEFAULT = 0x00000001;

struct KSPROPERTY_BOUNDS_LONG {
  LONG SignedMinimum;
  LONG SignedMaximum;
};
struct KSPROPERTY_STEPPING_LONG {
  ULONG SteppingDelta;
  ULONG Reserved;
  // 16 bytes: the delta, the reserved word, then the signed minimum and maximum.
  KSPROPERTY_BOUNDS_LONG Bounds;
};
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

// Variant types named in PropTypeSet.Id.
inline constexpr ULONG VT_I4 = 3;
inline constexpr ULONG VT_UI4 = 19;

// ---------------------------------------------------------------------------
// Pin and connection properties kernel streaming answers itself
// ---------------------------------------------------------------------------
enum KSPROPERTY_PIN {
  // The values are the platform's property ids within the pin set, so they must keep their
  // numbers.
  KSPROPERTY_PIN_CINSTANCES = 0,
  KSPROPERTY_PIN_CTYPES = 1,
  KSPROPERTY_PIN_DATAFLOW = 2,
  KSPROPERTY_PIN_DATARANGES = 3,
  KSPROPERTY_PIN_DATAINTERSECTION = 4,
  KSPROPERTY_PIN_INTERFACES = 5,
  KSPROPERTY_PIN_MEDIUMS = 6,
  KSPROPERTY_PIN_COMMUNICATION = 7,
  KSPROPERTY_PIN_NECESSARYINSTANCES = 9,
  KSPROPERTY_PIN_CATEGORY = 11,
  KSPROPERTY_PIN_NAME = 12,
};
struct KSPIN_CINSTANCES {
  // PossibleCount is how many instances the pin allows, and CurrentCount how many are open now.
  ULONG PossibleCount;
  ULONG CurrentCount;
};
enum KSPROPERTY_CONNECTION {
  KSPROPERTY_CONNECTION_STATE = 0,
  KSPROPERTY_CONNECTION_PRIORITY = 1,
  // The test reads a pin's current format through this id with a GET.
  KSPROPERTY_CONNECTION_DATAFORMAT = 2,
  KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3,
  KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX = 6,
};
enum KSPROPERTY_STREAM {
  KSPROPERTY_STREAM_MASTERCLOCK = 3,
};
enum KSPROPERTY_TOPOLOGY {
  KSPROPERTY_TOPOLOGY_CATEGORIES = 0,
  KSPROPERTY_TOPOLOGY_NODES = 1,
  KSPROPERTY_TOPOLOGY_CONNECTIONS = 2,
};

// ---------------------------------------------------------------------------
// Video
// ---------------------------------------------------------------------------
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
struct SIZE {
  LONG cx;
  LONG cy;
};
using REFERENCE_TIME = LONGLONG;
using DWORD = uint32_t;
using WORD = uint16_t;
using BYTE = uint8_t;

struct KS_BITMAPINFOHEADER {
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
// 40 = three 4-byte fields, two WORDs, then six 4-byte fields.
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40);

struct KS_VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  // REFERENCE_TIME counts 100 ns units, so 333333 gives about 30 frames per second.
  REFERENCE_TIME AvgTimePerFrame;
  KS_BITMAPINFOHEADER bmiHeader;
};
// 88 = two RECTs (32), two DWORDs (8), the 8-byte frame time, and the 40-byte bitmap header.
static_assert(sizeof(KS_VIDEOINFOHEADER) == 88);

struct KS_VIDEOINFOHEADER2 {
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
  KS_BITMAPINFOHEADER bmiHeader;
};
// 112 = the 48 bytes before bmiHeader in KS_VIDEOINFOHEADER, plus six DWORDs (24), plus the
// 40-byte bitmap header.
static_assert(sizeof(KS_VIDEOINFOHEADER2) == 112);

struct KS_VIDEO_STREAM_CONFIG_CAPS {
  GUID guid;
  ULONG VideoStandard;
  SIZE InputSize;
  SIZE MinCroppingSize;
  SIZE MaxCroppingSize;
  int CropGranularityX;
  int CropGranularityY;
  int CropAlignX;
  int CropAlignY;
  SIZE MinOutputSize;
  SIZE MaxOutputSize;
  int OutputGranularityX;
  int OutputGranularityY;
  int StretchTapsX;
  int StretchTapsY;
  int ShrinkTapsX;
  int ShrinkTapsY;
  // The 100 bytes before this field are padded to 104, so the LONGLONGs are 8-aligned. With the
  // last two LONGs the size reaches 128.
  LONGLONG MinFrameInterval;
  LONGLONG MaxFrameInterval;
  LONG MinBitsPerSecond;
  LONG MaxBitsPerSecond;
};
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128);

using BOOL = int32_t;

struct KS_DATARANGE_VIDEO {
  KSDATARANGE DataRange;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG StreamDescriptionFlags;
  ULONG MemoryAllocationFlags;
  KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
  KS_VIDEOINFOHEADER VideoInfoHeader;
};
// 296 = a 64-byte KSDATARANGE, four 4-byte fields, 128 bytes of caps, and the 88-byte video
// header.
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296);

struct KS_DATARANGE_VIDEO2 {
  KSDATARANGE DataRange;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG StreamDescriptionFlags;
  ULONG MemoryAllocationFlags;
  KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
  KS_VIDEOINFOHEADER2 VideoInfoHeader;
};
static_assert(sizeof(KS_DATARANGE_VIDEO2) == 320);

struct KS_DATAFORMAT_VIDEOINFOHEADER {
  KSDATAFORMAT DataFormat;
  KS_VIDEOINFOHEADER VideoInfoHeader;
};
// 152 = the 64-byte KSDATAFORMAT plus the 88-byte video header.
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152);

struct KS_DATAFORMAT_VIDEOINFOHEADER2 {
  KSDATAFORMAT DataFormat;
  KS_VIDEOINFOHEADER2 VideoInfoHeader2;
};
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER2) == 176);

// The extended header after a video frame's KSSTREAM_HEADER.
struct KS_FRAME_INFO {
  // Holds the size of this extended header.
  ULONG ExtendedHeaderSize;
  DWORD dwFrameFlags;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  HANDLE hDirectDraw;
  HANDLE hSurfaceHandle;
  RECT DirectDrawRect;
  LONG lSurfacePitch;
  ULONG Reserved2;
  ULONGLONG FrameCompletionNumber;
};
// 72 = 24 bytes of counters, two 8-byte handles, a 16-byte RECT, two 4-byte fields, and the 8-byte
// completion number.
static_assert(sizeof(KS_FRAME_INFO) == 72);

// ---------------------------------------------------------------------------
// VBI
// ---------------------------------------------------------------------------
struct KS_VBIINFOHEADER {
  ULONG StartLine;
  ULONG EndLine;
  ULONG SamplingFrequency;
  ULONG MinLineStartTime;
  ULONG MaxLineStartTime;
  ULONG ActualLineStartTime;
  ULONG ActualLineEndTime;
  ULONG VideoStandard;
  ULONG SamplesPerLine;
  ULONG StrideInBytes;
  ULONG BufferSize;
};
// Eleven ULONGs, 44 bytes.
static_assert(sizeof(KS_VBIINFOHEADER) == 44);

struct KS_DATARANGE_VIDEO_VBI {
  KSDATARANGE DataRange;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG StreamDescriptionFlags;
  ULONG MemoryAllocationFlags;
  KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
  KS_VBIINFOHEADER VBIInfoHeader;
};
// 208 bytes before VBIInfoHeader plus its 44 is 252, padded to 256 because the struct is
// 8-aligned.
static_assert(sizeof(KS_DATARANGE_VIDEO_VBI) == 256);

struct KS_TVTUNER_CHANGE_INFO {
  DWORD dwFlags;
  DWORD dwCountryCode;
  DWORD dwAnalogVideoStandard;
  DWORD dwChannel;
};
static_assert(sizeof(KS_TVTUNER_CHANGE_INFO) == 16);

struct KS_VBI_FRAME_INFO {
  ULONG ExtendedHeaderSize;
  DWORD dwFrameFlags;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  DWORD dwSamplingFrequency;
  KS_TVTUNER_CHANGE_INFO TvTunerChangeInfo;
  KS_VBIINFOHEADER VBIInfoHeader;
};
// 4 + 4 + 8 + 8 + 4 + 16 + 44 = 88, with no padding.
static_assert(sizeof(KS_VBI_FRAME_INFO) == 88);

// KS_VBI_FRAME_INFO.dwFrameFlags.
inline constexpr DWORD KS_VBI_FLAG_FIELD1 = 0x0001;
inline constexpr DWORD KS_VBI_FLAG_FIELD2 = 0x0002;
inline constexpr DWORD KS_VBI_FLAG_TVTUNER_CHANGE = 0x0010;
inline constexpr DWORD KS_VBI_FLAG_VBIINFOHEADER_CHANGE = 0x0020;

// KS_TVTUNER_CHANGE_INFO.dwFlags.
inline constexpr DWORD KS_TVTUNER_CHANGE_BEGIN_TUNE = 0x0001;
inline constexpr DWORD KS_TVTUNER_CHANGE_END_TUNE = 0x0002;

// ---------------------------------------------------------------------------
// Audio
// ---------------------------------------------------------------------------
struct KSDATARANGE_AUDIO {
  KSDATARANGE DataRange;
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
};
// 64 + 20 = 84, padded to 88 by the 8-byte alignment the KSDATARANGE brings in.
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

#pragma pack(push, 1)
// Packed to 1 so its size is 18, as the static_assert requires. At natural alignment the two
// trailing WORDs would pad it to 20.
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

struct KSDATAFORMAT_WAVEFORMATEX {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEX WaveFormatEx;
};
// The wave header starts right after the 64-byte KSDATAFORMAT, with no gap.
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64);
