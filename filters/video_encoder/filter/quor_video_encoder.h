// The video encoder filter's identities and its settings interface
// IQuorVideoEncoderProp3 (with Prop and Prop2 before it), used by its
// property page and by the multiplexer, which sets the bit rate through it;
// the module's compensation switch for hosts that feed the filter faster or
// slower than real time.
#pragma once

#include "filters/common/com_base.h"

// {7CD169DD-D37A-4893-A170-CFC945E73450}
inline constexpr CLSID CLSID_QuorVideoEncoder = {
    0x7CD169DD, 0xD37A, 0x4893, {0xA1, 0x70, 0xCF, 0xC9, 0x45, 0xE7, 0x34, 0x50}};
// {D91DD588-752E-46ED-B565-B1E9DC62FF24}
inline constexpr CLSID CLSID_QuorVideoEncoderProperty = {
    0xD91DD588, 0x752E, 0x46ED, {0xB5, 0x65, 0xB1, 0xE9, 0xDC, 0x62, 0xFF, 0x24}};
// {FD66621C-FDF1-4F30-9922-7F88C5CEA017}: the filter object itself.
inline constexpr IID IID_TesselFilter = {
    0xFD66621C, 0xFDF1, 0x4F30, {0x99, 0x22, 0x7F, 0x88, 0xC5, 0xCE, 0xA0, 0x17}};
// {B047CC0D-10BC-4B7A-9B75-149A46CBBCD0}
inline constexpr IID IID_IQuorVideoEncoderProp = {
    0xB047CC0D, 0x10BC, 0x4B7A, {0x9B, 0x75, 0x14, 0x9A, 0x46, 0xCB, 0xBC, 0xD0}};
// {F6DB6E7F-D955-4941-B471-C720D5154F0A}
inline constexpr IID IID_IQuorVideoEncoderProp2 = {
    0xF6DB6E7F, 0xD955, 0x4941, {0xB4, 0x71, 0xC7, 0x20, 0xD5, 0x15, 0x4F, 0x0A}};
// {147A3F7A-3FDC-4CEB-A1A8-44EE51E0C99A}
inline constexpr IID IID_IQuorVideoEncoderProp3 = {
    0x147A3F7A, 0x3FDC, 0x4CEB, {0xA1, 0xA8, 0x44, 0xEE, 0x51, 0xE0, 0xC9, 0x9A}};

inline constexpr const char16_t kQuorVideoEncoderName[] = u"Quorvel MCE MPEG-2 Video Encoder";
inline constexpr const char16_t kQuorVideoEncoderPageName[] = u"QuorVideoEncoderProperty";

// Bit rates cross the interface in units of 1024 bit/s. Settings written
// here apply when streaming next starts.
struct IQuorVideoEncoderProp : public IUnknown {
  virtual HRESULT GetPictureSize(LONG* width, LONG* height) = 0;
  // frameRateIndex 0..7 is frame_rate_code - 1; aspectIndex is
  // aspect_ratio_information - 1.
  virtual HRESULT SetEncodeParams(LONG* mpeg1, LONG* sequenceHeaderPerGop, LONG* bitRateK, LONG* gopN,
                                  LONG* gopM, LONG* frameRateIndex, LONG* aspectIndex, LONG* videoFormat) = 0;
  virtual HRESULT GetEncodeParams(LONG* mpeg1, LONG* sequenceHeaderPerGop, LONG* bitRateK, LONG* gopN,
                                  LONG* gopM, LONG* frameRateIndex, LONG* aspectIndex, LONG* videoFormat) = 0;
  virtual HRESULT GetReservedValue(LONG* value) = 0;
  virtual HRESULT GetForcedIntraCount(LONG* value) = 0;

 protected:
  ~IQuorVideoEncoderProp() = default;
};

struct IQuorVideoEncoderProp2 : public IQuorVideoEncoderProp {
  // S_FALSE (nothing written) while the source decides.
  virtual HRESULT GetTopFieldFirst(LONG* value) = 0;
  virtual HRESULT SetTopFieldFirst(LONG* value) = 0;
  virtual HRESULT GetProgressive(LONG* value) = 0;
  virtual HRESULT SetProgressive(LONG value) = 0;

 protected:
  ~IQuorVideoEncoderProp2() = default;
};

struct IQuorVideoEncoderProp3 : public IQuorVideoEncoderProp2 {
  virtual HRESULT GetMaxBitRate(LONG* value) = 0;
  virtual HRESULT SetMaxBitRate(LONG value) = 0;
  virtual HRESULT GetConstantBitRate(LONG* value) = 0;
  virtual HRESULT SetConstantBitRate(LONG value) = 0;

 protected:
  ~IQuorVideoEncoderProp3() = default;
};

// Whether the next start of streaming of a video encoder filter made by the
// module runs the compensation thread (on by default), which fills pictures
// a live source delivers late on the wall clock. A host feeding the filter
// from a clock of its own turns it off. The module exports the switch as a
// function under this name (GetProcAddress): the filter answers no interface
// for it, and a host that loads the module cannot name the filter's class.
// E_POINTER for no filter, E_NOINTERFACE for an object that is no video
// encoder filter of this module, else S_OK.
inline constexpr char kVideoCompensationExport[] = "TvbSetVideoCompensation";
using TvbSetVideoCompensationFunction = HRESULT (*)(IUnknown* filter, BOOL on);
