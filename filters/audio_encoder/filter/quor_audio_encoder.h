// The audio encoder filter's identities and its settings interface
// IQuorAudioEncoder (used by its property page).
#pragma once

#include "filters/common/com_base.h"

// {4B73CC70-F884-45BA-9F47-1A67F3EC2330}
inline constexpr CLSID CLSID_QuorAudioEncoder = {
    0x4B73CC70, 0xF884, 0x45BA, {0x9F, 0x47, 0x1A, 0x67, 0xF3, 0xEC, 0x23, 0x30}};
// {DBA8504A-1DC9-4ECF-87BE-D4145B998B10}
inline constexpr CLSID CLSID_QuorAudioEncoderPropPage = {
    0xDBA8504A, 0x1DC9, 0x4ECF, {0x87, 0xBE, 0xD4, 0x14, 0x5B, 0x99, 0x8B, 0x10}};
// {BEE1DC1A-05C4-4932-85D5-B761EE2217A3}
inline constexpr IID IID_IQuorAudioEncoder = {
    0xBEE1DC1A, 0x05C4, 0x4932, {0x85, 0xD5, 0xB7, 0x61, 0xEE, 0x22, 0x17, 0xA3}};

inline constexpr const char16_t kQuorAudioEncoderName[] = u"Quorvel MCE MPEG Audio Encoder";
inline constexpr const char16_t kQuorAudioEncoderPageName[] = u"Quorvel MCE MPEG Audio Encoder Property Page";

// Slots 3, 4 and 5 after IUnknown's three. bitRateCode is the 1-based
// position in 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 288, 320,
// 352, 384, 416, 448 kbit/s; layer 1 or 2; mode 1 Stereo, 2 Joint Stereo,
// 3 Dual Channel; quality 1 High .. 4 Low; sampleRate in Hz.
struct IQuorAudioEncoder : public IUnknown {
  virtual HRESULT GetEncoderSettings(int* layer, int* bitRateCode, int* mode, int* quality,
                                     int* sampleRate) = 0;
  virtual HRESULT SetEncoderSettings(int layer, int bitRateCode, int mode, int quality, int sampleRate) = 0;
  virtual HRESULT SetDefaultSettings() = 0;

 protected:
  ~IQuorAudioEncoder() = default;
};
