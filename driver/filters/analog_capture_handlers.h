// The analog capture filter's property and event handlers, for its automation
// tables, tests and the fuzz target. Requests are a KSPROPERTY followed by
// u32 fields at fixed offsets; get handlers write the data buffer.
#pragma once

#include <cstdint>

#include "platform/ks/ks.h"

// PROPSETID_VIDCAP_VIDEOPROCAMP capability flag and the published decoder ids.
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL = 0x2;
inline constexpr ULONG KSPROPERTY_VIDEODECODER_CAPS = 0;
inline constexpr ULONG KSPROPERTY_VIDEODECODER_STANDARD = 1;
inline constexpr ULONG KSPROPERTY_VIDEODECODER_STATUS = 2;
inline constexpr ULONG KSPROPERTY_VIDEODECODER_STATUS2 = 5;

// KSPROPSETID_CaptureExtension ids.
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_AUDIO_STATUS = 9;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_AUDIO_VIRTUAL_MODE = 10;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_AUDIO_AGC = 11;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_AUDIO_BASS = 12;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_AUDIO_TREBLE = 13;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_DETECTED_STANDARD = 15;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_SAVE_PCI_STATE = 16;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_AUDIO_VOLUME = 21;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_DECODER_LEVEL = 22;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_DECODER_FLAG = 23;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_SCALER_OFFSETS = 24;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_SIGNAL_STATISTICS = 32;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_DEMOD_IF = 33;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_TUNER_IF = 34;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_PRESENT = 35;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_TUNER_KIND = 51;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_PCI_CONFIG = 52;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_POWER_SAVING = 53;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_POWER_OVERRIDE = 90;
inline constexpr ULONG KSPROPERTY_CAPTURE_EXTENSION_POWER_RESTORE = 91;

// PROPSETID_VIDCAP_VIDEOPROCAMP, ids 0..4.
NTSTATUS ProcAmpGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS ProcAmpSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS ProcAmpSupport(PIRP irp, PKSIDENTIFIER request, PVOID data);

// PROPSETID_VIDCAP_VIDEODECODER.
NTSTATUS DecoderCapsGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS DecoderStandardGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS DecoderStandardSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS DecoderStatusGet(PIRP irp, PKSIDENTIFIER request, PVOID data);

// KSPROPSETID_CaptureExtension: one pair for every id (the request's id
// chooses the behaviour).
NTSTATUS CaptureExtensionGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS CaptureExtensionSet(PIRP irp, PKSIDENTIFIER request, PVOID data);

// KSPROPSETID_CaptureRegisters: I2C transfers to a chip of the front end.
NTSTATUS CaptureRegistersGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS CaptureRegistersSet(PIRP irp, PKSIDENTIFIER request, PVOID data);

// The three GPIO sets.
NTSTATUS GpioPinGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GpioPinSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GpioMaskedGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GpioMaskedSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GpioControlGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GpioControlSet(PIRP irp, PKSIDENTIFIER request, PVOID data);

// KSEVENTSETID_CaptureExtension, event id 0.
NTSTATUS CaptureEventAdd(PIRP irp, PKSEVENTDATA eventData, PKSEVENT_ENTRY entry);
void CaptureEventRemove(PFILE_OBJECT file, PKSEVENT_ENTRY entry);
