// Media structures of the classic WDM TV components: the TV tuner, crossbar
// and TV-audio property requests (each carries its data in the same layout
// as the request), the analog video standards and the physical connector
// types. Platform names and x64 layouts.
#pragma once

#include "platform/ks/ks.h"

// ---------------------------------------------------------------------------
// Analog video standards (KS_AnalogVideoStandard bits)
// ---------------------------------------------------------------------------
enum KS_AnalogVideoStandard : ULONG {
  // Standard values are single bits, so a mask such as a mode's StandardsSupported can hold
  // several of them. For example, NTSC_M | PAL_B gives 0x11. Zero means no standard, and
  // 0x00000008 is left unassigned.
  KS_AnalogVideo_None = 0x00000000,
  KS_AnalogVideo_NTSC_M = 0x00000001,
  KS_AnalogVideo_NTSC_M_J = 0x00000002,
  KS_AnalogVideo_NTSC_433 = 0x00000004,
  KS_AnalogVideo_PAL_B = 0x00000010,
  KS_AnalogVideo_PAL_D = 0x00000020,
  KS_AnalogVideo_PAL_G = 0x00000040,
  KS_AnalogVideo_PAL_H = 0x00000080,
  KS_AnalogVideo_PAL_I = 0x00000100,
  KS_AnalogVideo_PAL_M = 0x00000200,
  KS_AnalogVideo_PAL_N = 0x00000400,
  KS_AnalogVideo_PAL_60 = 0x00000800,
  KS_AnalogVideo_SECAM_B = 0x00001000,
  KS_AnalogVideo_SECAM_D = 0x00002000,
  KS_AnalogVideo_SECAM_G = 0x00004000,
  KS_AnalogVideo_SECAM_H = 0x00008000,
  KS_AnalogVideo_SECAM_K = 0x00010000,
  KS_AnalogVideo_SECAM_K1 = 0x00020000,
  KS_AnalogVideo_SECAM_L = 0x00040000,
  KS_AnalogVideo_SECAM_L1 = 0x00080000,
  KS_AnalogVideo_PAL_N_COMBO = 0x00100000,
};

// ---------------------------------------------------------------------------
// PROPSETID_TUNER
// ---------------------------------------------------------------------------
enum KSPROPERTY_TUNER {
  // Each id selects one item of the tuner property set, and its request travels in the _S struct
  // named after it below.
  KSPROPERTY_TUNER_CAPS = 0,
  KSPROPERTY_TUNER_MODE_CAPS = 1,
  KSPROPERTY_TUNER_MODE = 2,
  KSPROPERTY_TUNER_STANDARD = 3,
  KSPROPERTY_TUNER_FREQUENCY = 4,
  KSPROPERTY_TUNER_INPUT = 5,
  KSPROPERTY_TUNER_STATUS = 6,
};

// Modes are bit flags, so a tuner's ModesSupported can combine them. For example, TV plus FM radio
// gives 0x0003.
enum KSPROPERTY_TUNER_MODES : ULONG {
  KSPROPERTY_TUNER_MODE_TV = 0x0001,
  KSPROPERTY_TUNER_MODE_FM_RADIO = 0x0002,
  KSPROPERTY_TUNER_MODE_AM_RADIO = 0x0004,
  KSPROPERTY_TUNER_MODE_DSS = 0x0008,
  KSPROPERTY_TUNER_MODE_ATSC = 0x0010,
};

// Unlike the neighbouring enums, these values are sequential rather than bits. COARSE is 3, which
// does not mean EXACT | FINE.
enum KS_TUNER_TUNING_FLAGS : ULONG {
  KS_TUNER_TUNING_EXACT = 1,
  KS_TUNER_TUNING_FINE = 2,
  KS_TUNER_TUNING_COARSE = 3,
};

// Strategy values are bit flags. A Strategy of 0x03 would report both PLL and signal-strength
// tuning.
enum KS_TUNER_STRATEGY : ULONG {
  KS_TUNER_STRATEGY_PLL = 0x01,
  KS_TUNER_STRATEGY_SIGNAL_STRENGTH = 0x02,
  KS_TUNER_STRATEGY_DRIVER_TUNES = 0x04,
};

struct KSPROPERTY_TUNER_CAPS_S {
  KSPROPERTY Property;
  ULONG ModesSupported;
  KSPIN_MEDIUM VideoMedium;
  KSPIN_MEDIUM TVAudioMedium;
  KSPIN_MEDIUM RadioAudioMedium;
};
// On x64 a KSPROPERTY and a KSPIN_MEDIUM are each 24 bytes and 8-byte aligned. The size is 24 + 4
// for ModesSupported, padded to 32, plus 3 × 24 = 104.
static_assert(sizeof(KSPROPERTY_TUNER_CAPS_S) == 104);

struct KSPROPERTY_TUNER_MODE_CAPS_S {
  KSPROPERTY Property;
  ULONG Mode;
  ULONG StandardsSupported;
  ULONG MinFrequency;
  ULONG MaxFrequency;
  ULONG TuningGranularity;
  ULONG NumberOfInputs;
  ULONG SettlingTime;
  ULONG Strategy;
};
// 24 + 8 × 4 ULONGs = 56, so no padding is needed.
static_assert(sizeof(KSPROPERTY_TUNER_MODE_CAPS_S) == 56);

struct KSPROPERTY_TUNER_MODE_S {
  KSPROPERTY Property;
  ULONG Mode;
};
// 24 + 4 = 28, rounded up to 32 by the 8-byte alignment of KSPROPERTY. The same sum gives 32 for
// the other single-ULONG requests.
static_assert(sizeof(KSPROPERTY_TUNER_MODE_S) == 32);

struct KSPROPERTY_TUNER_STANDARD_S {
  KSPROPERTY Property;
  ULONG Standard;
};
static_assert(sizeof(KSPROPERTY_TUNER_STANDARD_S) == 32);

struct KSPROPERTY_TUNER_FREQUENCY_S {
  KSPROPERTY Property;
  ULONG Frequency;
  ULONG LastFrequency;
  ULONG TuningFlags;
  ULONG VideoSubChannel;
  ULONG AudioSubChannel;
  ULONG Channel;
  ULONG Country;
};
// 24 + 7 × 4 = 52, padded to 56.
static_assert(sizeof(KSPROPERTY_TUNER_FREQUENCY_S) == 56);

struct KSPROPERTY_TUNER_INPUT_S {
  KSPROPERTY Property;
  ULONG InputIndex;
};
static_assert(sizeof(KSPROPERTY_TUNER_INPUT_S) == 32);

struct KSPROPERTY_TUNER_STATUS_S {
  KSPROPERTY Property;
  ULONG CurrentFrequency;
  ULONG PLLOffset;
  ULONG SignalStrength;
  ULONG Busy;
};
// 24 + 4 × 4 = 40, with no padding.
static_assert(sizeof(KSPROPERTY_TUNER_STATUS_S) == 40);

// ---------------------------------------------------------------------------
// PROPSETID_VIDCAP_CROSSBAR
// ---------------------------------------------------------------------------
enum KSPROPERTY_VIDCAP_CROSSBAR {
  KSPROPERTY_CROSSBAR_CAPS = 0,
  KSPROPERTY_CROSSBAR_PININFO = 1,
  KSPROPERTY_CROSSBAR_CAN_ROUTE = 2,
  KSPROPERTY_CROSSBAR_ROUTE = 3,
};

struct KSPROPERTY_CROSSBAR_CAPS_S {
  KSPROPERTY Property;
  ULONG NumberOfInputs;
  ULONG NumberOfOutputs;
};
// 24 + 2 × 4 = 32.
static_assert(sizeof(KSPROPERTY_CROSSBAR_CAPS_S) == 32);

struct KSPROPERTY_CROSSBAR_PININFO_S {
  KSPROPERTY Property;
  KSPIN_DATAFLOW Direction;
  ULONG Index;
  // Holds a PhysicalConnectorType value describing the pin's connector.
  ULONG PinType;
  ULONG RelatedPinIndex;
  KSPIN_MEDIUM Medium;
};
// 24 + four 4-byte fields = 40, and the 8-aligned Medium adds 24 for 64 in total.
static_assert(sizeof(KSPROPERTY_CROSSBAR_PININFO_S) == 64);

struct KSPROPERTY_CROSSBAR_ROUTE_S {
  KSPROPERTY Property;
  ULONG IndexInputPin;
  ULONG IndexOutputPin;
  ULONG CanRoute;
};
// 24 + 3 × 4 = 36, padded to 40.
static_assert(sizeof(KSPROPERTY_CROSSBAR_ROUTE_S) == 40);

// Physical connector types of crossbar pins.
enum PhysicalConnectorType : ULONG {
  // Video connectors count up from 1 and audio connectors from 0x1000, so the value alone tells a
  // video pin from an audio pin.
  PhysConn_Video_Tuner = 1,
  PhysConn_Video_Composite = 2,
  PhysConn_Video_SVideo = 3,
  PhysConn_Video_RGB = 4,
  PhysConn_Video_YRYBY = 5,
  PhysConn_Video_SerialDigital = 6,
  PhysConn_Video_ParallelDigital = 7,
  PhysConn_Video_SCSI = 8,
  PhysConn_Video_AUX = 9,
  PhysConn_Video_1394 = 10,
  PhysConn_Video_USB = 11,
  PhysConn_Video_VideoDecoder = 12,
  PhysConn_Video_VideoEncoder = 13,
  PhysConn_Video_SCART = 14,
  PhysConn_Audio_Tuner = 0x1000,
  PhysConn_Audio_Line = 0x1001,
  PhysConn_Audio_Mic = 0x1002,
  PhysConn_Audio_AESDigital = 0x1003,
  PhysConn_Audio_SPDIFDigital = 0x1004,
  PhysConn_Audio_SCSI = 0x1005,
  PhysConn_Audio_AUX = 0x1006,
  PhysConn_Audio_1394 = 0x1007,
  PhysConn_Audio_USB = 0x1008,
  PhysConn_Audio_AudioDecoder = 0x1009,
};

// ---------------------------------------------------------------------------
// PROPSETID_VIDCAP_TVAUDIO
// ---------------------------------------------------------------------------
enum KSPROPERTY_VIDCAP_TVAUDIO {
  KSPROPERTY_TVAUDIO_CAPS = 0,
  KSPROPERTY_TVAUDIO_MODE = 1,
  KSPROPERTY_TVAUDIO_CURRENTLY_AVAILABLE_MODES = 2,
};

// Mode bits; each preset bit sits eight places above its mode.
enum KS_TVAUDIO_MODE : ULONG {
  // Mono and stereo use the low nibble and the language choices the next one, so a mode can
  // combine them. For example, STEREO | LANG_A gives 0x12.
  KS_TVAUDIO_MODE_MONO = 0x0001,
  KS_TVAUDIO_MODE_STEREO = 0x0002,
  KS_TVAUDIO_MODE_LANG_A = 0x0010,
  KS_TVAUDIO_MODE_LANG_B = 0x0020,
  KS_TVAUDIO_MODE_LANG_C = 0x0040,
};

struct KSPROPERTY_TVAUDIO_CAPS_S {
  KSPROPERTY Property;
  ULONG Capabilities;
  KSPIN_MEDIUM InputMedium;
  KSPIN_MEDIUM OutputMedium;
};
// 24 + 4 = 28, padded to 32, plus two 24-byte media = 80.
static_assert(sizeof(KSPROPERTY_TVAUDIO_CAPS_S) == 80);

struct KSPROPERTY_TVAUDIO_S {
  KSPROPERTY Property;
  ULONG Mode;
};
static_assert(sizeof(KSPROPERTY_TVAUDIO_S) == 32);
