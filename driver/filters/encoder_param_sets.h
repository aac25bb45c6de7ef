// The hardware encoder filters' parameter property sets: the published
// encoder-API sets and the private ones, each with the single property id 0,
// translated to and from the encoder chip's parameters. One automation table
// per filter kind; the audio-only filter refuses video parameters and the
// video-only filter audio ones. A changed value while the output pin runs
// asks the filter's worker to pause and re-run the running pins.
#pragma once

#include <cstdint>

#include "driver/frontend/encoder_chip.h"
#include "driver/os/status.h"
#include "platform/ks/ks.h"

class EncoderFilterSettings;

// Published encoder-API sets, as values.
inline constexpr GUID ENCAPIPARAM_BITRATE = {
    0x49CC4C43, 0xCA83, 0x4AD4, {0xA9, 0xAF, 0xF3, 0x69, 0x6A, 0xF6, 0x66, 0xDF}};
inline constexpr GUID ENCAPIPARAM_PEAK_BITRATE = {
    0x703F16A9, 0x3D48, 0x44A1, {0xB0, 0x77, 0x01, 0x8D, 0xFF, 0x91, 0x5D, 0x19}};
inline constexpr GUID ENCAPIPARAM_BITRATE_MODE = {
    0xEE5FB25C, 0xC713, 0x40D1, {0x9D, 0x58, 0xC0, 0xD7, 0x24, 0x1E, 0x25, 0x0F}};
inline constexpr GUID CODECAPI_AUDIO_ENCODER = {
    0xB9D19A3E, 0xF897, 0x429C, {0xBC, 0x46, 0x81, 0x38, 0xB7, 0x27, 0x2B, 0x2D}};
inline constexpr GUID CODECAPI_VIDEO_ENCODER = {
    0x7112E8E1, 0x3D03, 0x47EF, {0x8E, 0x60, 0x03, 0xF1, 0xCF, 0x53, 0x73, 0x01}};
inline constexpr GUID CODECAPI_SETALLDEFAULTS = {
    0x6C5E6A7C, 0xACF8, 0x4F55, {0xA9, 0x99, 0x1A, 0x62, 0x81, 0x09, 0x05, 0x1B}};
inline constexpr GUID CODECAPI_ALLSETTINGS = {
    0x6A577E92, 0x83E1, 0x4113, {0xAD, 0xC2, 0x4F, 0xCE, 0xC3, 0x2F, 0x83, 0xA1}};
inline constexpr GUID CODECAPI_CURRENTCHANGELIST = {
    0x62B12ACF, 0xF6B0, 0x47D9, {0x94, 0x56, 0x96, 0xF2, 0x2C, 0x4E, 0x0B, 0x9D}};

// ---------------------------------------------------------------------------
// Automation tables of the four encoder filters
// ---------------------------------------------------------------------------
// Program and transport stream: all fifteen sets; audio elementary stream:
// six; video elementary stream: twelve. Property sets only, no fast I/O.
extern const KSAUTOMATION_TABLE kEncoderPsAutomationTable;
extern const KSAUTOMATION_TABLE kEncoderTsAutomationTable;
extern const KSAUTOMATION_TABLE kEncoderAesAutomationTable;
extern const KSAUTOMATION_TABLE kEncoderVesAutomationTable;
// By EncoderStreamKind (1 PS, 2 TS, 4 AES, 8 VES); none for another value.
const KSAUTOMATION_TABLE* EncoderAutomationTable(uint32_t streamKind);

// Which side of the encoder a set belongs to: the audio-only filter refuses
// the video side, the video-only filter the audio side.
enum class EncoderParamSide : uint32_t { None, Video, Audio };

// One set as the handlers see it: its chip parameter (0 for none) and side.
struct EncoderParamSetInfo {
  const GUID* set;
  uint32_t parameter;
  EncoderParamSide side;
};
// The row of `set`, or none for a set these handlers do not serve.
const EncoderParamSetInfo* FindEncoderParamSet(const GUID& set);

// ---------------------------------------------------------------------------
// Value mappings
// ---------------------------------------------------------------------------
// Bit-rate mode (0 constant, 1 variable mean, 2 variable peak-limited) and
// the chip's flag of parameter 50 (1, 2, 4). False / 0 for another value.
bool BitRateModeFromChip(uint32_t chipFlag, uint32_t* mode);
uint32_t ChipFlagOfBitRateMode(uint32_t mode);

struct EncoderPictureSize {
  uint32_t width;
  uint32_t height;
};
static_assert(sizeof(EncoderPictureSize) == 8);
// Decoder standard codes of the 525-line systems (2, 4, 7).
bool Is525LineStandard(uint32_t decoderStandard);
// The chip's flag of parameter 53 (1, 2, 4, 8) as a size at the given line
// system; false for another flag.
bool PictureSizeOfChipFlag(uint32_t chipFlag, bool lines525, EncoderPictureSize* size);
// The flag of a size; either system's height is taken. 0 for another size.
uint32_t ChipFlagOfPictureSize(EncoderPictureSize size);

// Whether `value` passes a parameter's description: a range takes its
// bounds and, with a step, any value between them a whole number of steps
// above the minimum; a list one of its values; a flag set any value sharing
// a flag with the supported set.
bool ValidateEncoderValue(const EncoderParameterInfo& info, uint32_t value);

// ---------------------------------------------------------------------------
// The capability record
// ---------------------------------------------------------------------------
// The fixed answer of KSPROPSETID_EncoderCapabilities: two video blocks
// (625 and 525 lines) and the audio capabilities. No chip is asked.
inline constexpr uint32_t kEncoderCapabilityRecordSize = 11784;
inline constexpr uint32_t kEncoderCapabilityBlockSize = 520;
void WriteEncoderCapabilityRecord(uint8_t* out);

// ---------------------------------------------------------------------------
// Chip access and restart (NTSTATUS; 0xC0000001 for a missing card, front
// end or encoder and for any chip failure)
// ---------------------------------------------------------------------------
NTSTATUS ReadEncoderParameter(PIRP irp, EncoderFilterSettings* settings, uint32_t id, uint32_t size,
                              uint32_t* out);
NTSTATUS WriteEncoderParameter(PIRP irp, EncoderFilterSettings* settings, uint32_t id, uint32_t value);
// A list parameter is read in two calls; the caller frees info->first.list
// (PoolFree) when the answer is a list.
NTSTATUS ReadEncoderParameterInfo(PIRP irp, EncoderFilterSettings* settings, uint32_t id,
                                  EncoderParameterInfo* info);
// Sets the filter worker's restart event when a pin is registered; 0xC0000001
// without filter, context or worker.
NTSTATUS RequestEncoderRestart(PIRP irp);

// ---------------------------------------------------------------------------
// Property handlers (kernel-streaming form)
// ---------------------------------------------------------------------------
// Parameters 51, 52, 56, 103, 150, 151 and 152, by the request's set.
NTSTATUS EncoderParamGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS EncoderParamSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS EncoderParamSupport(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS EncoderBitRateModeGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS EncoderBitRateModeSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS EncoderBitRateModeSupport(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS EncoderPictureSizeGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS EncoderPictureSizeSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS EncoderPictureSizeSupport(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS EncoderSwitchSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS EncoderSwitchSupport(PIRP irp, PKSIDENTIFIER request, PVOID data);
// CODECAPI_AUDIO_ENCODER / CODECAPI_VIDEO_ENCODER: 1.
NTSTATUS EncoderCodecApiIsEncoder(PIRP irp, PKSIDENTIFIER request, PVOID data);
// CODECAPI_SETALLDEFAULTS, _ALLSETTINGS, _CURRENTCHANGELIST: not supported.
NTSTATUS EncoderCodecApiRefused(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS EncoderCapabilitiesGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
