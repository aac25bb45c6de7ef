// The filter-factory makers, one per filter kind: each copies its filter
// descriptor into the device's object bag, makes the reference GUID and the
// first medium of every pin unique per card and front end, creates the KS or
// BDA filter factory and writes the interface values user-mode components
// read (class id, friendly name, type, tuner instance; for the encoders
// their interface and capability subkeys).
#pragma once

#include <cstdint>

#include "driver/device/capture_device.h"
#include "platform/ks/bdasup.h"
#include "platform/ks/ks.h"

// Longest name prefix copied, and the longest friendly name in bytes.
inline constexpr uint32_t kNamePrefixLimit = 259;
inline constexpr uint32_t kFriendlyNameLimit = 260;
// The type every interface of the driver carries.
inline constexpr const char* kDuziType = "Zav7134 Capture";

// The kind masks that name a digital capture filter.
inline constexpr uint32_t kDigitalKindAtsc = 1;
inline constexpr uint32_t kDigitalKindDvbt = 2;
inline constexpr uint32_t kDigitalKindDvbc = 4;
inline constexpr uint32_t kDigitalKindDvbs = 8;
inline constexpr uint32_t kDigitalKindCable = 64;

NTSTATUS CreateFilterFactory(CCaptureDevice* card, PKSFILTERFACTORY* factory,
                             const KSFILTER_DESCRIPTOR** descriptorCopy, uint32_t frontEndIndex,
                             PKSDEVICE device, const KSFILTER_DESCRIPTOR* descriptor,
                             const BDA_FILTER_TEMPLATE* bdaTemplate);

NTSTATUS WriteInterfaceValues(CCaptureDevice* card, PKSFILTERFACTORY factory, PCUNICODE_STRING clsid,
                              PCUNICODE_STRING friendlyName, uint32_t tunerInstanceId);
NTSTATUS WriteEncoderInterfaceValues(CCaptureDevice* card, PKSFILTERFACTORY factory, PCUNICODE_STRING clsid,
                                     PCUNICODE_STRING interfaceName, PCUNICODE_STRING friendlyName);

// The factory's interface link of `category` (inactive ones included): 0
// and a copy the caller frees with PoolFree(link->Buffer); 9 without
// factory or category; 10 when the device, the list or the link is missing.
DrvStatus FindInterfaceLink(CCaptureDevice* card, PKSFILTERFACTORY factory, const GUID* category,
                            PUNICODE_STRING link);

NTSTATUS CreateAnalogTunerFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                  uint32_t frontEndIndex);
NTSTATUS CreateAtscTunerFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                uint32_t frontEndIndex);
NTSTATUS CreateDvbtTunerFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                uint32_t frontEndIndex);
NTSTATUS CreateDvbcTunerFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                uint32_t frontEndIndex);
NTSTATUS CreateDvbsTunerFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                uint32_t frontEndIndex);
NTSTATUS CreateAtscDcTunerFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                  uint32_t frontEndIndex);
NTSTATUS CreateTvAudioFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                              uint32_t frontEndIndex);
// From the descriptor the front end's crossbar model built; refused
// (0xC0000001) without a model or with an unusable one.
NTSTATUS CreateCrossbarFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                               uint32_t frontEndIndex);
NTSTATUS CreateDigitalCaptureFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                     uint32_t frontEndIndex, uint32_t kindMask);
NTSTATUS CreateAnalogCaptureFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                    uint32_t frontEndIndex, uint32_t hd,
                                    const KSFILTER_DESCRIPTOR* descriptor);
// The Main Device filter's descriptor comes from device start.
NTSTATUS CreateMainDeviceFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                 const KSFILTER_DESCRIPTOR* descriptor);
// One factory per stream kind the front end's encoder chip offers.
NTSTATUS CreateEncoderFactories(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                uint32_t frontEndIndex);
