/*
 * Builds, at compile time, the raw VBI formats and data ranges of the analog capture filter's VBI
 * pin, along with the lookups and size checks its pins and handlers use. Four templates (MCE or
 * standard, 625 or 525 lines) are picked from a standard, and SwitchVbiTemplate puts the chosen
 * one into the first of the VBI pin's three shared ranges. It finds the replacement by matching
 * the range's head, so the pin's range set decides the row and the template kind decides the
 * column. The other helpers map decoder status codes, procamp ids, frame intervals and image
 * geometry.
 */
#include "driver/filters/analog_capture_tables.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "platform/ks/ks_guids.h"

namespace {

constexpr uint32_t kVbiSamplingHz = 27000000;
constexpr uint32_t kVbiSamplesPerLine = 1440;
constexpr uint32_t kVbiStride = 1600;
constexpr uint32_t kVbiLineStart = 1022;
constexpr uint32_t kVbiLineEnd = 6356;
constexpr uint32_t kCaps625 = 0x1FF5F4;
constexpr uint32_t kCaps525 = 0xA03;

// Raw samples of every line at the field rate.
constexpr int32_t VbiBitsPerSecond(uint32_t lines, int64_t interval) {
  // The interval 400000 selects 50 fields per second and any other value 60; for the Mce625
  // template, 18 lines give 18*1440*8*50 = 10,368,000.
  return static_cast<int32_t>(lines * kVbiSamplesPerLine * 8 * (interval == 400000 ? 50 : 60));
}

constexpr VbiTemplate MakeVbi(uint32_t capsStandards, uint32_t vbiStandard, uint32_t startLine,
                              uint32_t endLine, int64_t interval, uint32_t bufferSize) {
  const LONG lines = static_cast<LONG>(endLine - startLine + 1);
  const int32_t bitsPerSecond = VbiBitsPerSecond(endLine - startLine + 1, interval);
  const SIZE size = {static_cast<LONG>(kVbiSamplesPerLine), lines};
  VbiTemplate t{};
  t.caps.guid = KSDATAFORMAT_SPECIFIER_VBI;
  t.caps.VideoStandard = capsStandards;
  t.caps.InputSize = size;
  t.caps.MinCroppingSize = size;
  t.caps.MaxCroppingSize = size;
  t.caps.CropGranularityX = 1;
  t.caps.CropGranularityY = 1;
  t.caps.CropAlignX = 1;
  t.caps.CropAlignY = 1;
  t.caps.MinOutputSize = size;
  t.caps.MaxOutputSize = size;
  t.caps.OutputGranularityX = 1;
  t.caps.OutputGranularityY = 1;
  t.caps.MinFrameInterval = interval;
  t.caps.MaxFrameInterval = interval;
  t.caps.MinBitsPerSecond = bitsPerSecond;
  t.caps.MaxBitsPerSecond = bitsPerSecond;
  t.info.StartLine = startLine;
  t.info.EndLine = endLine;
  t.info.SamplingFrequency = kVbiSamplingHz;
  t.info.MinLineStartTime = kVbiLineStart;
  t.info.MaxLineStartTime = kVbiLineStart;
  t.info.ActualLineStartTime = kVbiLineStart;
  t.info.ActualLineEndTime = kVbiLineEnd;
  t.info.VideoStandard = vbiStandard;
  t.info.SamplesPerLine = kVbiSamplesPerLine;
  t.info.StrideInBytes = kVbiStride;
  t.info.BufferSize = bufferSize;
  return t;
}

// Indexed by VbiTemplateKind's value, so this order must match that enum.
constexpr VbiTemplate kVbiTemplates[] = {
    MakeVbi(kCaps625, AnalogStandard::PalB, 6, 23, 400000, 28800),    // Mce625
    MakeVbi(kCaps525, AnalogStandard::NtscM, 10, 21, 333667, 28800),  // Mce525
    MakeVbi(kCaps625, AnalogStandard::PalB, 7, 23, 400000, 27200),    // Standard625
    MakeVbi(kCaps525, AnalogStandard::NtscM, 10, 21, 333667, 25600),  // Standard525
};

// SampleSize is the template's buffer size; the caps and header are copied whole from the
// template.
constexpr KS_DATARANGE_VIDEO_VBI MakeVbiRange(const VbiTemplate& t) {
  KS_DATARANGE_VIDEO_VBI r{};
  r.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO_VBI);
  r.DataRange.SampleSize = t.info.BufferSize;
  r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VBI;
  r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_RAW8;
  r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VBI;
  r.bFixedSizeSamples = 1;
  r.ConfigCaps = t.caps;
  r.VBIInfoHeader = t.info;
  return r;
}

// The driver-wide sets: one 525-line range, then two 625-line ranges.
constexpr KS_DATARANGE_VIDEO_VBI kVbiRangesMce[3] = {
    MakeVbiRange(MakeVbi(kCaps525, AnalogStandard::NtscM, 10, 21, 333667, 28800)),
    MakeVbiRange(MakeVbi(kCaps625, AnalogStandard::PalB, 6, 22, 400000, 28800)),
    MakeVbiRange(MakeVbi(kCaps625, AnalogStandard::PalB, 6, 23, 400000, 28800)),
};
// The head of each set's first range differs from the other set's in SampleSize (28800 against
// 25600), which is what lets SwitchedVbiRange tell the sets apart.
constexpr KS_DATARANGE_VIDEO_VBI kVbiRangesStandard[3] = {
    MakeVbiRange(MakeVbi(kCaps525, AnalogStandard::NtscM, 10, 21, 333667, 25600)),
    MakeVbiRange(MakeVbi(kCaps625, AnalogStandard::PalB, 7, 22, 400000, 25600)),
    MakeVbiRange(MakeVbi(kCaps625, AnalogStandard::PalB, 7, 23, 400000, 27200)),
};

// A set's first range with a template's caps and info header; its head (the
// KSDATARANGE and the four words after it) stays the set's.
constexpr KS_DATARANGE_VIDEO_VBI WithTemplate(KS_DATARANGE_VIDEO_VBI range, const VbiTemplate& t) {
  // Only the parts after the head are replaced, so a range that has already been switched still
  // matches its set's head on a later switch.
  range.ConfigCaps = t.caps;
  range.VBIInfoHeader = t.info;
  return range;
}

// Every first range a template switch can put in place: per set, one per
// template (in VbiTemplateKind order).
constexpr KS_DATARANGE_VIDEO_VBI kSwitchedFirstRanges[2][4] = {
    {WithTemplate(kVbiRangesMce[0], kVbiTemplates[0]), WithTemplate(kVbiRangesMce[0], kVbiTemplates[1]),
     WithTemplate(kVbiRangesMce[0], kVbiTemplates[2]), WithTemplate(kVbiRangesMce[0], kVbiTemplates[3])},
    {WithTemplate(kVbiRangesStandard[0], kVbiTemplates[0]),
     WithTemplate(kVbiRangesStandard[0], kVbiTemplates[1]),
     WithTemplate(kVbiRangesStandard[0], kVbiTemplates[2]),
     WithTemplate(kVbiRangesStandard[0], kVbiTemplates[3])},
};

// Counts the bytes before ConfigCaps: the KSDATARANGE and the words after it that SwitchedVbiRange
// compares.
constexpr size_t kVbiRangeHead = offsetof(KS_DATARANGE_VIDEO_VBI, ConfigCaps);

// Looked up by the first column only.
constexpr DecoderStatusRow kDecoderStatus[] = {
    {1, true, 0x10, 625, 1, 1}, {2, true, 0x800, 525, 1, 1},   {3, true, 0x4, 625, 1, 1},
    {4, true, 0x1, 525, 1, 1},  {5, true, 0x40000, 625, 1, 1}, {6, false, 0, 625, 1, 0},
    {7, false, 0, 525, 1, 0},   {8, true, 0x1, 525, 1, 1},     {9, true, 0x10, 625, 1, 1},
    {10, true, 0, 750, 1, 1},   {11, true, 0, 1125, 1, 1},
};

// Maps procamp ids 0..4 to setting indices; for example, id 1 gives index 2.
constexpr int32_t kProcAmpSettingIndex[] = {0, 2, 3, 1, 4};

}  // namespace

uint32_t LinesOfPreferredStandard(uint32_t standard) {
  // A zero standard and one with more than one bit set (standard & (standard-1) nonzero) both give
  // 0.
  if (standard == 0 || (standard & (standard - 1)) != 0) return 0;
  if (standard & AnalogStandard::Lines525Mask) return 525;
  if (standard & AnalogStandard::Lines625Mask) return 625;
  return 0;
}

const VbiTemplate& VbiTemplateOf(VbiTemplateKind kind) {
  // The kind is not range-checked here.
  return kVbiTemplates[static_cast<uint32_t>(kind)];
}

VbiTemplateKind VbiTemplateAtCreation(uint32_t standard, bool mce) {
  // A standard in neither line mask, 0 included, falls to a 625-line template here, while
  // VbiTemplateOnStandardSet sends it to a 525-line one because it tests the 625 mask instead.
  const bool lines525 = (standard & AnalogStandard::Lines525Mask) != 0;
  if (mce) return lines525 ? VbiTemplateKind::Mce525 : VbiTemplateKind::Mce625;
  return lines525 ? VbiTemplateKind::Standard525 : VbiTemplateKind::Standard625;
}

VbiTemplateKind VbiTemplateOnStandardSet(uint32_t standard, bool mce) {
  const bool lines625 = (standard & AnalogStandard::Lines625Mask) != 0;
  if (mce) return lines625 ? VbiTemplateKind::Mce625 : VbiTemplateKind::Mce525;
  return lines625 ? VbiTemplateKind::Standard625 : VbiTemplateKind::Standard525;
}

const KS_DATARANGE_VIDEO_VBI* SwitchedVbiRange(const KSDATARANGE* current, VbiTemplateKind kind) {
  // The FormatSize check turns away ranges that are not VBI before their head is compared.
  if (current == nullptr || current->FormatSize != sizeof(KS_DATARANGE_VIDEO_VBI)) return nullptr;
  for (const auto& set : kSwitchedFirstRanges) {
    const KS_DATARANGE_VIDEO_VBI& candidate = set[static_cast<uint32_t>(kind)];
    // Each set's switched ranges for the kind are tried in turn; the first whose head equals the
    // current range's gives the replacement, and a range from neither set gives none.
    if (std::memcmp(current, &candidate, kVbiRangeHead) == 0) return &candidate;
  }
  return nullptr;
}

const DecoderStatusRow* FindDecoderStatus(uint32_t code) {
  // Linear scan; a code that is not listed, such as 0 or 12, returns null.
  for (const DecoderStatusRow& row : kDecoderStatus) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

int32_t ProcAmpSettingIndex(uint32_t id) {
  // Ids of 5 and above give -1.
  return id < std::size(kProcAmpSettingIndex) ? kProcAmpSettingIndex[id] : -1;
}

FrameRateAnswer ResolveFrameRate(int64_t requested, uint32_t selectedStandard) {
  const bool standard625 = (selectedStandard & AnalogStandard::Lines625Mask) != 0;
  if (requested == FrameTime::Field60 || requested == FrameTime::Field50) {
    // Field requests are answered with the frame interval. With no selected standard, Field50
    // gives Frame50 and 25; once a 525-line standard is selected, Field50 gives Frame60 and 30.
    const bool fifty = (selectedStandard == 0 && requested == FrameTime::Field50) || standard625;
    return {true, true, fifty ? FrameTime::Frame50 : FrameTime::Frame60, fifty ? 25u : 30u};
  }
  if (requested == FrameTime::Frame60 || requested == FrameTime::Frame50) {
    // Frame requests follow only the selected standard, so Frame50 with no selection answers
    // Frame60 and 30.
    return {true, false, standard625 ? FrameTime::Frame50 : FrameTime::Frame60, standard625 ? 25u : 30u};
  }
  // Any other interval comes back unchanged, with both flags false.
  return {false, false, requested, 25};
}

bool VideoStride(uint32_t bitCount, int32_t width, uint32_t* stride) {
  if (bitCount == 0 || width <= 0) return false;
  // Rows are rounded up to 4 bytes; for example, 24 bits at width 641 give (15384+31)>>3 = 1926,
  // masked down to 1924.
  const uint64_t bytes = ((static_cast<uint64_t>(bitCount) * static_cast<uint64_t>(width) + 31) >> 3) & ~3ull;
  if (bytes == 0 || bytes > UINT32_MAX) return false;
  *stride = static_cast<uint32_t>(bytes);
  return true;
}

bool VideoImageSize(uint32_t bitCount, int32_t width, int32_t height, uint32_t* size) {
  uint32_t stride = 0;
  // INT32_MIN is refused; other negative (top-down) heights count by magnitude.
  if (height == INT32_MIN || !VideoStride(bitCount, width, &stride)) return false;
  const uint64_t lines = static_cast<uint64_t>(height < 0 ? -static_cast<int64_t>(height) : height);
  // The product is taken in 64 bits, so an image over 4 GiB is refused rather than wrapped; a
  // stride of 1924 with a height of -480 gives 923,520.
  const uint64_t bytes = static_cast<uint64_t>(stride) * lines;
  if (bytes > UINT32_MAX) return false;
  *size = static_cast<uint32_t>(bytes);
  return true;
}

const KS_DATARANGE_VIDEO_VBI* VbiRangeSet(bool mce) {
  return mce ? kVbiRangesMce : kVbiRangesStandard;
}

KSPIN_DESCRIPTOR_EX* FindVbiPin(const KSFILTER_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr || descriptor->PinDescriptors == nullptr) return nullptr;
  // A PinDescriptorSize of 0 means the descriptors are plain KSPIN_DESCRIPTOR_EX; otherwise the
  // walk steps by the declared size.
  const ULONG stride =
      descriptor->PinDescriptorSize != 0 ? descriptor->PinDescriptorSize : ULONG(sizeof(KSPIN_DESCRIPTOR_EX));
  for (ULONG i = 0; i < descriptor->PinDescriptorsCount; ++i) {
    auto* pin = reinterpret_cast<KSPIN_DESCRIPTOR_EX*>(
        reinterpret_cast<UCHAR*>(const_cast<KSPIN_DESCRIPTOR_EX*>(descriptor->PinDescriptors)) +
        size_t(i) * stride);
    const GUID* category = pin->PinDescriptor.Category;
    // The first pin with the VBI category wins; pins that have no category are skipped.
    if (category != nullptr && *category == PINNAME_VIDEO_VBI) return pin;
  }
  return nullptr;
}

NTSTATUS SwitchVbiTemplate(const KSFILTER_DESCRIPTOR* descriptor, VbiTemplateKind kind) {
  // Refused above PASSIVE_LEVEL before the pin is searched.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
  KSPIN_DESCRIPTOR_EX* pin = FindVbiPin(descriptor);
  // Only a VBI pin carrying exactly three ranges (one of the two sets) is switched.
  if (pin == nullptr || pin->PinDescriptor.DataRangesCount != 3 || pin->PinDescriptor.DataRanges == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // Every filter of every card reads this list (the factories copy the pins,
  // not their ranges), some of them while this runs: the first range is
  // replaced whole in one pointer store, so a reader finds the old range or
  // the new one and never a mix of the two.
  auto* ranges = const_cast<PKSDATARANGE*>(pin->PinDescriptor.DataRanges);
  const KS_DATARANGE_VIDEO_VBI* next = SwitchedVbiRange(ranges[0], kind);
  // A first range that matches neither set leaves the list untouched.
  if (next == nullptr) return STATUS_UNSUCCESSFUL;
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ranges[0]),
                             const_cast<KSDATARANGE*>(&next->DataRange));
  return STATUS_SUCCESS;
}

namespace {
bool OnGrid(int64_t value, int64_t minimum, int64_t maximum, int64_t granularity) {
  if (value < minimum || value > maximum) return false;
  // With no positive granularity, only the minimum is on the grid.
  if (granularity <= 0) return value == minimum;
  return (value - minimum) % granularity == 0;
}
}  // namespace

bool OutputSizeOnGrid(const KS_VIDEO_STREAM_CONFIG_CAPS& caps, int32_t right, int32_t bottom) {
  // A negative bottom (top-down) is checked by its magnitude; the VBI caps, where minimum equals
  // maximum, admit only 1440 wide and their own line count.
  const int64_t height = bottom < 0 ? -int64_t(bottom) : int64_t(bottom);
  return OnGrid(right, caps.MinOutputSize.cx, caps.MaxOutputSize.cx, caps.OutputGranularityX) &&
         OnGrid(height, caps.MinOutputSize.cy, caps.MaxOutputSize.cy, caps.OutputGranularityY);
}
