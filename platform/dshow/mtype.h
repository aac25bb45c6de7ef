// Media types: the record's helpers (the format block and the pUnk it may
// hold belong to it) and CMediaType, the base classes' owning form.
#pragma once

#include "platform/dshow/strmif.h"
#include "platform/win32/windows.h"

void FreeMediaType(AM_MEDIA_TYPE& mt);
void DeleteMediaType(AM_MEDIA_TYPE* mt);
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source);
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);

class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const GUID* majorType);
  CMediaType(const AM_MEDIA_TYPE& source, HRESULT* phr = nullptr);
  CMediaType(const CMediaType& source, HRESULT* phr = nullptr);
  ~CMediaType();
  CMediaType& operator=(const CMediaType& source);
  CMediaType& operator=(const AM_MEDIA_TYPE& source);
  bool operator==(const CMediaType& other) const;
  bool operator!=(const CMediaType& other) const { return !(*this == other); }

  HRESULT Set(const CMediaType& source);
  HRESULT Set(const AM_MEDIA_TYPE& source);
  BOOL IsValid() const { return majortype != GUID_NULL; }
  const GUID* Type() const { return &majortype; }
  void SetType(const GUID* type) { majortype = *type; }
  const GUID* Subtype() const { return &subtype; }
  void SetSubtype(const GUID* type) { subtype = *type; }
  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }
  ULONG GetSampleSize() const { return bFixedSizeSamples ? lSampleSize : 0; }
  void SetSampleSize(ULONG size);
  void SetVariableSize() { bFixedSizeSamples = FALSE; }
  void SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }
  const GUID* FormatType() const { return &formattype; }
  void SetFormatType(const GUID* type) { formattype = *type; }
  BYTE* Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  // A zeroed format block of that size (the old one is freed); null on failure.
  BYTE* AllocFormatBuffer(ULONG length);
  // Grows or shrinks it, keeping its bytes.
  BYTE* ReallocFormatBuffer(ULONG length);
  BOOL SetFormat(const BYTE* format, ULONG length);
  void ResetFormatBuffer();
  void InitMediaType();
  // Matches a partial type: null GUIDs are wildcards.
  BOOL MatchesPartial(const CMediaType* partial) const;
  BOOL IsPartiallySpecified() const;
};
