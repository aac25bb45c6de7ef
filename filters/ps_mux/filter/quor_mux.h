// The multiplexer filter's identities and its settings interface IQuorMux,
// used by its property page.
#pragma once

#include "filters/common/com_base.h"

// {9D0B3CAB-36F3-4EDB-A2F4-ACB7C94CF9A6}
inline constexpr CLSID CLSID_QuorMuxFilter = {
    0x9D0B3CAB, 0x36F3, 0x4EDB, {0xA2, 0xF4, 0xAC, 0xB7, 0xC9, 0x4C, 0xF9, 0xA6}};
// {16B00CCF-FA40-4CC8-8921-84BC75514B73}
inline constexpr CLSID CLSID_QuorMuxProperty = {
    0x16B00CCF, 0xFA40, 0x4CC8, {0x89, 0x21, 0x84, 0xBC, 0x75, 0x51, 0x4B, 0x73}};
// {D8C8267A-9F04-418F-BF15-D7CB9640F8BB}
inline constexpr IID IID_IQuorMux = {
    0xD8C8267A, 0x9F04, 0x418F, {0xBF, 0x15, 0xD7, 0xCB, 0x96, 0x40, 0xF8, 0xBB}};

inline constexpr const char16_t kQuorMuxFilterName[] = u"Quorvel MCE MPEG-2 Multiplexer";
inline constexpr const char16_t kQuorMuxPropertyName[] = u"Quorvel MCE MPEG-2 Mux Properties";

enum : LONG {
  MUXPARAM_PACK_SIZE = 1,
  MUXPARAM_FORMAT = 2,
  MUXPARAM_PADDING = 3,
  MUXPARAM_STATE = 4,
  MUXPARAM_STREAMS = 5,  // 0 auto detect, 1 audio only, 2 video only, 3 both
};

struct IQuorMux : public IUnknown {
  // S_FALSE (nothing stored) unless the filter is stopped.
  virtual HRESULT SetParam(LONG type, LONG* value) = 0;
  virtual HRESULT GetParam(LONG type, LONG* value) = 0;

 protected:
  ~IQuorMux() = default;
};

// The encoder-API parameters the multiplexer answers for the video encoder.
// {49CC4C43-CA83-4AD4-A9AF-F3696AF666DF}
inline constexpr GUID ENCAPIPARAM_BITRATE = {
    0x49CC4C43, 0xCA83, 0x4AD4, {0xA9, 0xAF, 0xF3, 0x69, 0x6A, 0xF6, 0x66, 0xDF}};
// {703F16A9-3D48-44A1-B077-018DFF915D19}
inline constexpr GUID ENCAPIPARAM_PEAK_BITRATE = {
    0x703F16A9, 0x3D48, 0x44A1, {0xB0, 0x77, 0x01, 0x8D, 0xFF, 0x91, 0x5D, 0x19}};
// {EE5FB25C-C713-40D1-9D58-C0D7241E250F}
inline constexpr GUID ENCAPIPARAM_BITRATE_MODE = {
    0xEE5FB25C, 0xC713, 0x40D1, {0x9D, 0x58, 0xC0, 0xD7, 0x24, 0x1E, 0x25, 0x0F}};
// {57CBB9B8-116F-4951-B40C-C2A035ED8F17}
inline constexpr GUID AVEncCommonFormatConstraint = {
    0x57CBB9B8, 0x116F, 0x4951, {0xB4, 0x0C, 0xC2, 0xA0, 0x35, 0xED, 0x8F, 0x17}};
