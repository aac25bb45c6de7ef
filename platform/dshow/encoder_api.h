// The published encoder-configuration interfaces encoder filters carry: the
// codec API, the encoder API (and the video encoder's, which adds nothing),
// and the video-control encoder feature. Slot orders as published.
#pragma once

#include "platform/com/oaidl.h"
#include "platform/dshow/uuids.h"

// A declaration is enough here because IStream is only used through pointers.
struct IStream;

// The order of the virtual methods fixes the table slots. Moving, adding or removing one breaks
// callers that use the published layout.
struct ICodecAPI : public IUnknown {
  virtual HRESULT IsSupported(const GUID* api) = 0;
  virtual HRESULT IsModifiable(const GUID* api) = 0;
  // One call fills the minimum, the maximum and the step of a parameter's range.
  virtual HRESULT GetParameterRange(const GUID* api, VARIANT* minimum, VARIANT* maximum, VARIANT* step) = 0;
  virtual HRESULT GetParameterValues(const GUID* api, VARIANT** values, ULONG* count) = 0;
  virtual HRESULT GetDefaultValue(const GUID* api, VARIANT* value) = 0;
  virtual HRESULT GetValue(const GUID* api, VARIANT* value) = 0;
  virtual HRESULT SetValue(const GUID* api, VARIANT* value) = 0;
  virtual HRESULT RegisterForEvent(const GUID* api, LONG_PTR userData) = 0;
  virtual HRESULT UnregisterForEvent(const GUID* api) = 0;
  virtual HRESULT SetAllDefaults() = 0;
  // Besides setting the value, it answers an array of the GUIDs of the parameters that changed and
  // the array's length. The same pattern is used by the other WithNotify methods.
  virtual HRESULT SetValueWithNotify(const GUID* api, VARIANT* value, GUID** changed, ULONG* count) = 0;
  virtual HRESULT SetAllDefaultsWithNotify(GUID** changed, ULONG* count) = 0;
  virtual HRESULT GetAllSettings(IStream* stream) = 0;
  virtual HRESULT SetAllSettings(IStream* stream) = 0;
  virtual HRESULT SetAllSettingsWithNotify(IStream* stream, GUID** changed, ULONG* count) = 0;

 protected:
  // The destructor is protected and non-virtual. Objects behind these interfaces are released,
  // never deleted through them. The same holds for each interface below.
  ~ICodecAPI() = default;
};

// It has seven methods after IUnknown's. Slot two is IsAvailable where ICodecAPI has IsModifiable;
// the slots after it match ICodecAPI's first seven.
struct IEncoderAPI : public IUnknown {
  virtual HRESULT IsSupported(const GUID* api) = 0;
  virtual HRESULT IsAvailable(const GUID* api) = 0;
  virtual HRESULT GetParameterRange(const GUID* api, VARIANT* minimum, VARIANT* maximum, VARIANT* step) = 0;
  virtual HRESULT GetParameterValues(const GUID* api, VARIANT** values, ULONG* count) = 0;
  virtual HRESULT GetDefaultValue(const GUID* api, VARIANT* value) = 0;
  virtual HRESULT GetValue(const GUID* api, VARIANT* value) = 0;
  virtual HRESULT SetValue(const GUID* api, VARIANT* value) = 0;

 protected:
  ~IEncoderAPI() = default;
};

// It adds no methods, so its table has exactly IEncoderAPI's slots.
struct IVideoEncoder : public IEncoderAPI {
 protected:
  ~IVideoEncoder() = default;
};

// Derived from IDispatch, so these slots follow IDispatch's four. Properties appear as get_ and
// put_ pairs. The category and class id come both as BSTR strings and as GUIDs, the latter under
// the names with a double underscore.
struct IMSVidDevice : public IDispatch {
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT get_Status(LONG* status) = 0;
  virtual HRESULT put_Power(VARIANT_BOOL power) = 0;
  virtual HRESULT get_Power(VARIANT_BOOL* power) = 0;
  virtual HRESULT get_Category(BSTR* guid) = 0;
  virtual HRESULT get_ClassID(BSTR* clsid) = 0;
  virtual HRESULT get__Category(GUID* guid) = 0;
  virtual HRESULT get__ClassID(GUID* clsid) = 0;
  virtual HRESULT IsEqualDevice(IMSVidDevice* device, VARIANT_BOOL* equal) = 0;

 protected:
  ~IMSVidDevice() = default;
};

// It adds no methods to IMSVidDevice.
struct IMSVidFeature : public IMSVidDevice {
 protected:
  ~IMSVidFeature() = default;
};

// Its two slots follow the nine of IMSVidDevice. Each answers an encoder object as an IUnknown.
struct IMSVidEncoder : public IMSVidFeature {
  virtual HRESULT get_VideoEncoderInterface(IUnknown** encoder) = 0;
  virtual HRESULT get_AudioEncoderInterface(IUnknown** encoder) = 0;

 protected:
  ~IMSVidEncoder() = default;
};
