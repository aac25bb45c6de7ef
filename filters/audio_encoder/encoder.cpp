// Frame core of the Layer I/II encoder: settings, padding, PCM intake, scale
// factors, joint-stereo combination, scale factor selection, quantisation and
// the frame writer.
#include "filters/audio_encoder/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "filters/audio_encoder/analysis_window.h"
#include "filters/audio_encoder/encoder_state.h"

namespace audio_encoder {
namespace {

// Scale factor selection patterns [class of d1][class of d2].
const uint32_t kTransmissionPattern[5][5] = {
    {0x123, 0x122, 0x122, 0x133, 0x123}, {0x113, 0x111, 0x111, 0x444, 0x113},
    {0x111, 0x111, 0x111, 0x333, 0x113}, {0x222, 0x222, 0x222, 0x333, 0x123},
    {0x123, 0x122, 0x122, 0x133, 0x123},
};

int DifferenceClass(int d) {
  if (d <= -3) return 0;
  if (d < 0) return 1;
  if (d == 0) return 2;
  if (d < 3) return 3;
  return 4;
}

// Index of the smallest scale factor still above the peak (0 when none is).
// The factors fall with the index, so those above the peak are 0..J and a
// bisection finds J.
uint32_t ScaleIndexOf(double peak) {
  if (!(kScaleFactor[0] > peak)) return 0;
  int lo = 0, hi = 62;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (kScaleFactor[mid] > peak)
      lo = mid;
    else
      hi = mid - 1;
  }
  return static_cast<uint32_t>(lo);
}

// Largest magnitude of each subband over the 12 samples of a part.
void SubbandPeaks(const double (*part)[32], int subbands, double* peak) {
  for (int sb = 0; sb < subbands; ++sb) peak[sb] = 0.0;
  for (int b = 0; b < 12; ++b)
    for (int sb = 0; sb < subbands; ++sb) peak[sb] = std::max(peak[sb], std::fabs(part[b][sb]));
}

// A normalised sample lies in (-1, 1) because its scale factor exceeds the
// peak; rounding of the reciprocal may put it on the edge, and a value of 1 or
// more would overflow its code into the sign bit.
double ClampNormalised(double x) {
  constexpr double kBelowOne = 1.0 - 1e-12;
  return std::clamp(x, -kBelowOne, kBelowOne);
}

// The code of a normalised sample x: x A + B, moved up by 1 when negative,
// scaled by 2^bits and truncated, with the sign flag (1 for x A + B >= 0) in
// bit `bits`. Written without a branch on the sign, which is a coin toss per
// sample; adding 0.0 leaves a non-negative value as it is.
inline uint32_t QuantCode(double x, double a, double b, double scale, int bits) {
  x = x * a + b;
  const bool negative = x < 0.0;
  x += static_cast<double>(negative);
  return static_cast<uint32_t>(x * scale) | (static_cast<uint32_t>(!negative) << bits);
}

}  // namespace

std::unique_ptr<CEncoder> CEncoder::Create(EncoderOwner* owner, KernelSelect select) {
  try {
    return std::make_unique<CEncoder>(owner, select);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CEncoder::CEncoder(EncoderOwner* owner, KernelSelect select)
    : owner_(owner),
      filterKernels_(select.VectorFilterbank ? &VectorKernels() : &ScalarKernels()),
      doubleKernels_(select.VectorDouble ? &VectorKernels() : &ScalarKernels()),
      modelKernels_(select.VectorModel ? &VectorKernels() : &ScalarKernels()),
      filter_(new FilterState()),
      model_(new ModelState()) {
  std::memset(bits_.bytes, 0, sizeof(bits_.bytes));
  CreateAnalysisMatrix(&filter_->M[0][0]);
  CreateAnalysisMatrix(&filter_->Mf[0][0]);
  for (int i = 0; i < 32; ++i)
    for (int k = 0; k < 64; ++k) filter_->MPairs[i / 2][2 * k + i % 2] = filter_->M[i][k];
  for (int i = 0; i < 512; ++i) filter_->Cf[i] = static_cast<float>(kAnalysisWindow[i]);
  for (float& s : filter_->Scale) s = 32768.0f;
  model_->newIdx = 0;
  model_->oldIdx = 1;
  model_->oldestIdx = 0;
}

CEncoder::~CEncoder() {
  inputCursor_ = nullptr;
}

void CEncoder::ResetPadding() {
  std::lock_guard<std::mutex> guard(lock_);
  firstFrame_ = 1;
}

int32_t CEncoder::SampleRateIndex(uint32_t rateHz) {
  switch (rateHz) {
    case 44100:
      return 0;
    case 48000:
      return 1;
    case 32000:
      return 2;
    default:
      return -1;
  }
}

// Only what would index outside the tables or overspend the frame is refused;
// a channel count other than 1 codes stereo and any quality takes the paths its
// comparisons give.
bool CEncoder::SettingsValid(const EncodeFrameIo& io) const {
  if (io.Layer != 1 && io.Layer != 2) return false;
  if (io.BitRateIndex < 1 || io.BitRateIndex > 14) return false;
  const int rateIndex = SampleRateIndex(io.SampleRate);
  if (rateIndex < 0) return false;
  // The frame must at least hold its header and allocation fields; only Layer I
  // at 32 kbit/s in plain stereo at 44.1 or 48 kHz does not.
  const int layer = static_cast<int>(io.Layer);
  const int kbps = kBitRateKbps[layer - 1][io.BitRateIndex];
  const int spf = layer == 1 ? 384 : 1152;
  const int slotBits = layer == 1 ? 32 : 8;
  const int frameBits =
      static_cast<int>(spf / kSampleRateKhz[rateIndex] * (kbps / static_cast<double>(slotBits))) * slotBits;
  const int channels = io.Channels == 1 ? 1 : 2;
  const int jsbound = (channels == 2 && io.StereoFlag == 0) ? 4 : 32;
  int sideBits = 32;
  if (layer == 1) {
    sideBits += 4 * (jsbound * channels + (32 - jsbound));
  } else {
    const AllocTableRows rows =
        GetAllocTableRows(SelectAllocTable(kbps, channels, static_cast<int>(io.SampleRate)));
    for (int r = 0; r < rows.count; ++r)
      if (rows.rows[r].code == 0)
        sideBits += rows.rows[r].bits * (rows.rows[r].subband < jsbound ? channels : 1);
  }
  return sideBits <= frameBits;
}

int32_t CEncoder::PickAllocTable(int layerBitRateKbps, int channels, int sampleRateIndex) {
  static const int kRateHz[3] = {44100, 48000, 32000};
  const AllocTableRows rows =
      GetAllocTableRows(SelectAllocTable(layerBitRateKbps, channels, kRateHz[sampleRateIndex]));
  std::memset(allocTable_, 0, sizeof(allocTable_));
  for (int r = 0; r < rows.count; ++r) {
    const AllocRow& row = rows.rows[r];
    allocTable_[row.subband][row.code] = {row.steps, row.bits, row.group, row.quant};
  }
  return rows.sblimit;
}

void CEncoder::SetupFrameParams(FrameHeader* header, FrameParams* params, int sampleRateIndex) {
  params->header = header;
  params->owner = owner_;
  params->actual_mode = header->mode;
  params->channels = header->mode == kModeSingleChannel ? 1 : 2;
  if (header->layer == 2)
    params->sblimit =
        PickAllocTable(kBitRateKbps[1][header->bitrate_index], params->channels, sampleRateIndex);
  else
    params->sblimit = 32;
  params->jsbound = header->mode == kModeJointStereo ? JointStereoBound(header->layer, header->mode_extension)
                                                     : params->sblimit;
}

int CEncoder::Padding() {
  if (firstFrame_) {
    firstFrame_ = 0;
    return 0;
  }
  if (fracSlots_ == 0.0) return 0;
  if (slotLag_ <= fracSlots_ - 1.0) {
    slotLag_ += 1.0 - fracSlots_;
    return 1;
  }
  slotLag_ -= fracSlots_;
  return 0;
}

uint32_t CEncoder::ReadPcm(FrameArrays* f, uint32_t valuesAvailable, uint32_t samplesPerFrame,
                           uint32_t channels) {
  const uint32_t needed = samplesPerFrame * channels;
  const uint32_t count = std::min(valuesAvailable, needed);
  std::memcpy(pcmStaging_, inputCursor_, count * sizeof(int16_t));
  if (channels == 1) {
    std::memcpy(f->PcmFrame[0], pcmStaging_, count * sizeof(int16_t));
  } else {
    for (uint32_t i = 0; i < count / 2; ++i) {
      f->PcmFrame[0][i] = pcmStaging_[2 * i];
      f->PcmFrame[1][i] = pcmStaging_[2 * i + 1];
    }
  }
  return count;
}

void CEncoder::ScaleFactorCalcLayerI(const double (*samples)[3][12][32], uint32_t (*index)[3][32],
                                     int channels) {
  double peak[32];
  for (int ch = 0; ch < channels; ++ch) {
    SubbandPeaks(samples[ch][0], 32, peak);
    for (int sb = 0; sb < 32; ++sb) index[ch][0][sb] = ScaleIndexOf(peak[sb]);
  }
}

void CEncoder::ScaleFactorCalcLayerII(const double (*samples)[3][12][32], uint32_t (*index)[3][32],
                                      int channels, int sblimit) {
  double peak[32];
  for (int ch = 0; ch < channels; ++ch)
    for (int part = 0; part < 3; ++part) {
      SubbandPeaks(samples[ch][part], sblimit, peak);
      for (int sb = 0; sb < sblimit; ++sb) index[ch][part][sb] = ScaleIndexOf(peak[sb]);
      if (sblimit == 30) {
        filterKernels_->StorePair(62ull | (62ull << 32), &index[ch][part][30]);
      } else {
        for (int sb = sblimit; sb < 32; ++sb) index[ch][part][sb] = 62;
      }
    }
}

void CEncoder::CombineLRLayerI(FrameArrays* f) {
  for (int b = 0; b < 12; ++b)
    for (int sb = 0; sb < 32; ++sb)
      f->JointSamples[0][b][sb] = 0.5 * (f->SubbandSamples[0][0][b][sb] + f->SubbandSamples[1][0][b][sb]);
}

void CEncoder::CombineLRLayerII(FrameArrays* f, int sblimit) {
  // The half-sum covers all 32 subbands; those at or above sblimit are never
  // quantised, so this equals the combination below sblimit.
  (void)sblimit;
  alignas(16) static const double kHalf[2] = {0.5, 0.5};
  doubleKernels_->StereoHalfSum(kHalf, &f->JointSamples[0][0][0], &f->SubbandSamples[0][0][0][0],
                                &f->SubbandSamples[1][0][0][0], 3 * 12 * 32);
}

void CEncoder::TransmissionPattern(FrameArrays* f, const FrameParams& params) {
  for (int ch = 0; ch < params.channels; ++ch)
    for (int sb = 0; sb < params.sblimit; ++sb) {
      uint32_t& s0 = f->ScaleIndex[ch][0][sb];
      uint32_t& s1 = f->ScaleIndex[ch][1][sb];
      uint32_t& s2 = f->ScaleIndex[ch][2][sb];
      const int d1 = static_cast<int>(s0) - static_cast<int>(s1);
      const int d2 = static_cast<int>(s1) - static_cast<int>(s2);
      uint32_t& scfsi = f->Scfsi[ch][sb];
      switch (kTransmissionPattern[DifferenceClass(d1)][DifferenceClass(d2)]) {
        case 0x123:
          scfsi = 0;
          break;
        case 0x122:
          scfsi = 3;
          s2 = s1;
          break;
        case 0x133:
          scfsi = 3;
          s1 = s2;
          break;
        case 0x113:
          scfsi = 1;
          s1 = s0;
          break;
        case 0x111:
          scfsi = 2;
          s2 = s1 = s0;
          break;
        case 0x222:
          scfsi = 2;
          s2 = s0 = s1;
          break;
        case 0x333:
          scfsi = 2;
          s1 = s0 = s2;
          break;
        case 0x444:
          scfsi = 2;
          s0 = std::min(s0, s2);
          s2 = s1 = s0;
          break;
      }
    }
}

void CEncoder::QuantizeLayerI(FrameArrays* f, const FrameParams& params) {
  const LayerITables& t = GetLayerITables();
  for (int sb = 0; sb < 32; ++sb) {
    const bool joint = sb >= params.jsbound;
    const int chans = joint ? 1 : params.channels;
    for (int ch = 0; ch < chans; ++ch) {
      const uint32_t n = f->BitAlloc[ch][sb];
      if (n == 0) continue;
      const uint32_t idx = joint ? f->JointScaleIndex[0][sb] : f->ScaleIndex[ch][0][sb];
      for (int b = 0; b < 12; ++b) {
        const double sample = joint ? f->JointSamples[0][b][sb] : f->SubbandSamples[ch][0][b][sb];
        f->QuantSamples[ch][0][b][sb] = QuantCode(ClampNormalised(sample / kScaleFactor[idx]), t.A[n], t.B[n],
                                                  static_cast<double>(1u << n), n);
      }
    }
  }
}

void CEncoder::QuantizeLayerII(FrameArrays* f, const FrameParams& params) {
  for (int sb = 0; sb < params.sblimit; ++sb) {
    const bool joint = sb >= params.jsbound;
    const int chans = joint ? 1 : params.channels;
    for (int ch = 0; ch < chans; ++ch) {
      const uint32_t code = f->BitAlloc[ch][sb];
      if (code == 0) continue;
      const AllocEntry& e = allocTable_[sb][code];
      int n = 0;
      while ((1 << n) < e.steps) ++n;
      const double scale = static_cast<double>(1u << (n - 1));
      for (int part = 0; part < 3; ++part) {
        const uint32_t idx = joint ? f->JointScaleIndex[part][sb] : f->ScaleIndex[ch][part][sb];
        for (int b = 0; b < 12; ++b) {
          const double sample = joint ? f->JointSamples[part][b][sb] : f->SubbandSamples[ch][part][b][sb];
          const double x = quality_ == 1 ? sample / kScaleFactor[idx] : sample * kScaleFactorReciprocal[idx];
          f->QuantSamples[ch][part][b][sb] =
              QuantCode(ClampNormalised(x), kQuantA[e.quant], kQuantB[e.quant], scale, n - 1);
        }
      }
    }
  }
  if (params.sblimit == 30)
    for (int ch = 0; ch < params.channels; ++ch)
      for (int part = 0; part < 3; ++part)
        filterKernels_->ClearUpperSubbands(&f->QuantSamples[ch][part][0][0]);
}

void CEncoder::PutBits(uint32_t value, int n) {
  if (n <= 0) return;
  bits_.bitCount += static_cast<uint32_t>(n);
  const uint64_t v = value & ((uint64_t{1} << n) - 1u);
  // Valid settings never fill the buffer (the largest frame is 1728 bytes);
  // the checks keep any other input from writing past it.
  auto inside = [this] { return static_cast<uint32_t>(bits_.byteIndex) < bits_.capacity; };
  const int room = bits_.bitIndex;  // bits still free in the current byte
  if (n < room) {
    if (inside()) bits_.bytes[bits_.byteIndex] |= static_cast<uint8_t>(v << (room - n));
    bits_.bitIndex -= n;
    return;
  }
  // Complete the current byte, then whole bytes, then start the next one.
  n -= room;
  if (inside()) bits_.bytes[bits_.byteIndex] |= static_cast<uint8_t>(v >> n);
  ++bits_.byteIndex;
  ++frameByteCount_;
  while (n >= 8) {
    n -= 8;
    if (inside()) bits_.bytes[bits_.byteIndex] = static_cast<uint8_t>(v >> n);
    ++bits_.byteIndex;
    ++frameByteCount_;
  }
  if (inside()) bits_.bytes[bits_.byteIndex] = static_cast<uint8_t>(v << (8 - n));
  bits_.bitIndex = 8 - n;
}

void CEncoder::WriteHeader(const FrameHeader& h) {
  PutBits(0xFFF, 12);
  PutBits(static_cast<uint32_t>(h.ID), 1);
  PutBits(static_cast<uint32_t>(4 - h.layer), 2);
  PutBits(static_cast<uint32_t>(1 - h.error_protection), 1);
  PutBits(static_cast<uint32_t>(h.bitrate_index), 4);
  PutBits(static_cast<uint32_t>(h.sampling_frequency), 2);
  PutBits(static_cast<uint32_t>(h.padding_bit), 1);
  PutBits(static_cast<uint32_t>(h.private_bit), 1);
  PutBits(static_cast<uint32_t>(h.mode), 2);
  PutBits(static_cast<uint32_t>(h.mode_extension), 2);
  PutBits(static_cast<uint32_t>(h.copyright), 1);
  PutBits(static_cast<uint32_t>(h.original), 1);
  PutBits(static_cast<uint32_t>(h.emphasis), 2);
}

void CEncoder::WriteFrameLayerI(FrameArrays* f, const FrameParams& p) {
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < (sb < p.jsbound ? p.channels : 1); ++ch) PutBits(f->BitAlloc[ch][sb], 4);
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < p.channels; ++ch)
      if (f->BitAlloc[ch][sb]) PutBits(f->ScaleIndex[ch][0][sb], 6);
  QuantizeLayerI(f, p);
  for (int b = 0; b < 12; ++b)
    for (int sb = 0; sb < 32; ++sb)
      for (int ch = 0; ch < (sb < p.jsbound ? p.channels : 1); ++ch)
        if (const uint32_t n = f->BitAlloc[ch][sb])
          PutBits(f->QuantSamples[ch][0][b][sb], static_cast<int>(n) + 1);
}

void CEncoder::WriteFrameLayerII(FrameArrays* f, const FrameParams& p) {
  for (int sb = 0; sb < p.sblimit; ++sb)
    for (int ch = 0; ch < (sb < p.jsbound ? p.channels : 1); ++ch)
      PutBits(f->BitAlloc[ch][sb], allocTable_[sb][0].bits);
  for (int sb = 0; sb < p.sblimit; ++sb)
    for (int ch = 0; ch < p.channels; ++ch)
      if (f->BitAlloc[ch][sb]) PutBits(f->Scfsi[ch][sb], 2);
  for (int sb = 0; sb < p.sblimit; ++sb)
    for (int ch = 0; ch < p.channels; ++ch) {
      if (!f->BitAlloc[ch][sb]) continue;
      switch (f->Scfsi[ch][sb]) {
        case 0:
          PutBits(f->ScaleIndex[ch][0][sb], 6);
          PutBits(f->ScaleIndex[ch][1][sb], 6);
          PutBits(f->ScaleIndex[ch][2][sb], 6);
          break;
        case 1:
        case 3:
          PutBits(f->ScaleIndex[ch][0][sb], 6);
          PutBits(f->ScaleIndex[ch][2][sb], 6);
          break;
        default:
          PutBits(f->ScaleIndex[ch][0][sb], 6);
          break;
      }
    }
  QuantizeLayerII(f, p);
  for (int part = 0; part < 3; ++part)
    for (int g = 0; g < 12; g += 3)
      for (int sb = 0; sb < p.sblimit; ++sb)
        for (int ch = 0; ch < (sb < p.jsbound ? p.channels : 1); ++ch) {
          const uint32_t code = f->BitAlloc[ch][sb];
          if (!code) continue;
          const AllocEntry& e = allocTable_[sb][code];
          const uint32_t c0 = f->QuantSamples[ch][part][g][sb];
          const uint32_t c1 = f->QuantSamples[ch][part][g + 1][sb];
          const uint32_t c2 = f->QuantSamples[ch][part][g + 2][sb];
          if (e.group == 3) {
            PutBits(c0, e.bits);
            PutBits(c1, e.bits);
            PutBits(c2, e.bits);
          } else {
            const uint32_t steps = static_cast<uint32_t>(e.steps);
            PutBits(c0 + c1 * steps + c2 * steps * steps, e.bits);
          }
        }
}

int32_t CEncoder::PrepareFrame(const EncodeFrameIo& io, FrameHeader* header, FrameParams* params, int* adb) {
  if (!SettingsValid(io)) return kEncodeBadSettings;
  const int rateIndex = SampleRateIndex(io.SampleRate);
  const int layer = static_cast<int>(io.Layer);
  quality_ = static_cast<int32_t>(io.Quality);
  bits_.byteIndex = 0;
  bits_.bitIndex = 8;
  bits_.bitCount = 0;
  bits_.bytes[0] = 0;
  frameByteCount_ = 0;

  *header = FrameHeader{};
  header->ID = 1;
  header->layer = layer;
  header->bitrate_index = static_cast<int32_t>(io.BitRateIndex);
  header->sampling_frequency = rateIndex;
  // A dual-channel setting arrives as StereoFlag 1 and goes as plain stereo.
  header->mode = io.Channels == 1 ? kModeSingleChannel : io.StereoFlag == 0 ? kModeJointStereo : kModeStereo;
  SetupFrameParams(header, params, rateIndex);

  bitsPerSlot_ = layer == 1 ? 32 : 8;
  StoreFrameTiming(layer, rateIndex);
  const double rateKhz = kSampleRateKhz[rateIndex];

  // The slot figures belong to one layer, bit rate and rate: a change of any of
  // them restarts the padding as a first frame does, so that every frame's
  // length matches the bit rate its header names.
  const int kbps = kBitRateKbps[layer - 1][io.BitRateIndex];
  if (layer != slotLayer_ || kbps != slotBitRate_ || rateIndex != slotRate_) firstFrame_ = 1;
  if (firstFrame_) {
    slotsPerFrame_ = (samplesPerFrame_ / rateKhz) * (kbps / static_cast<double>(bitsPerSlot_));
    wholeSlots_ = static_cast<int32_t>(slotsPerFrame_);
    fracSlots_ = slotsPerFrame_ - wholeSlots_;
    slotLag_ = -fracSlots_;
    slotLayer_ = layer;
    slotBitRate_ = kbps;
    slotRate_ = rateIndex;
  }
  header->padding_bit = Padding();
  *adb = (wholeSlots_ + header->padding_bit) * static_cast<int>(bitsPerSlot_);
  return kEncodeOk;
}

void CEncoder::StoreFrameTiming(int layer, int rateIndex) {
  samplesPerFrame_ = layer == 1 ? 384 : 1152;
  const int64_t rateHz = static_cast<int64_t>(kSampleRateKhz[rateIndex] * 1000.0);
  if (owner_) {
    owner_->SamplesPerFrame = samplesPerFrame_;
    owner_->FrameDuration = (static_cast<int64_t>(samplesPerFrame_) * 10000000 + rateHz / 2) / rateHz;
  }
}

int32_t CEncoder::EncodeFrame(EncodeFrameIo* io) {
  std::lock_guard<std::mutex> guard(lock_);
  return EncodeFrameLocked(io);
}

int32_t CEncoder::EncodeFrameLocked(EncodeFrameIo* io) {
  if (!SettingsValid(*io)) return kEncodeBadSettings;
  // The owner learns the frame timing of these settings on every call, one
  // with too little input as well.
  StoreFrameTiming(static_cast<int>(io->Layer), SampleRateIndex(io->SampleRate));
  // Check the input before the padding moves on, so that a call that writes no
  // frame leaves the padding sequence and the histories as they were. A
  // consumed count above the held count means nothing is left, not a huge
  // unsigned remainder.
  const uint32_t spf = io->Layer == 1 ? 384 : 1152;
  const uint32_t channels = io->Channels == 1 ? 1 : 2;
  const uint32_t available = io->InBytesUsed <= io->InBytes ? (io->InBytes - io->InBytesUsed) / 2 : 0;
  if (available < spf * channels || io->InPtr == nullptr) return kEncodeNeedInput;

  FrameHeader header;
  int adb = 0;
  PrepareFrame(*io, &header, &params_, &adb);
  FrameParams& p = params_;
  inputCursor_ = io->InPtr;

  // The frame's working arrays live on the stack for this call only. What a
  // frame may read before writing is cleared: the ratios (0 when no model
  // runs), the side information, and the PCM rows (Layer I's model reads 64
  // zeros behind the 384 samples); the subband samples and their codes are
  // always written before they are read.
  FrameArrays frame;
  FrameArrays* f = &frame;
  std::memset(f->PcmFrame, 0, sizeof(f->PcmFrame));
  std::memset(f->ScaleIndex, 0, sizeof(f->ScaleIndex));
  std::memset(f->JointScaleIndex, 0, sizeof(f->JointScaleIndex));
  std::memset(f->Smr, 0, sizeof(f->Smr));
  std::memset(f->BitAlloc, 0, sizeof(f->BitAlloc));
  std::memset(f->Scfsi, 0, sizeof(f->Scfsi));
  const uint32_t read = ReadPcm(f, available, spf, channels);
  windowInput_[0] = f->PcmFrame[0];
  windowInput_[1] = f->PcmFrame[1];
  const double rateHz = std::trunc(kSampleRateKhz[header.sampling_frequency] * 1000.0);

  if (header.layer == 1) {
    for (int b = 0; b < 12; ++b)
      for (int ch = 0; ch < p.channels; ++ch)
        AnalyseGranuleDouble(&windowInput_[ch], ch, f->SubbandSamples[ch][0][b]);
    ScaleFactorCalcLayerI(f->SubbandSamples, f->ScaleIndex, p.channels);
    if (p.actual_mode == kModeJointStereo) {
      CombineLRLayerI(f);
      ScaleFactorCalcLayerI(&f->JointSamples, &f->JointScaleIndex, 1);
    }
    if (quality_ < 3)
      for (int ch = 0; ch < p.channels; ++ch)
        PsychoModel2(f->PcmFrame[ch], PsyHistory[ch], ch, 1, f->Smr[ch], rateHz);
    MainBitAllocationLayerI(f->Smr, f->BitAlloc, &adb, &p);
    WriteHeader(header);
    WriteFrameLayerI(f, p);
  } else {
    const bool precise = quality_ == 1 || quality_ == 2;
    for (int part = 0; part < 3; ++part)
      for (int b = 0; b < 12; ++b)
        for (int ch = 0; ch < p.channels; ++ch) {
          if (precise)
            AnalyseGranuleDouble(&windowInput_[ch], ch, f->SubbandSamples[ch][part][b]);
          else
            AnalyseGranuleFloat(&windowInput_[ch], ch, f->SubbandSamples[ch][part][b]);
        }
    ScaleFactorCalcLayerII(f->SubbandSamples, f->ScaleIndex, p.channels, p.sblimit);
    if (p.actual_mode == kModeJointStereo) {
      CombineLRLayerII(f, p.sblimit);
      ScaleFactorCalcLayerII(&f->JointSamples, &f->JointScaleIndex, 1, p.sblimit);
    }
    if (quality_ < 4)
      for (int ch = 0; ch < p.channels; ++ch)
        PsychoModel2(f->PcmFrame[ch], PsyHistory[ch], ch, 2, f->Smr[ch], rateHz);
    TransmissionPattern(f, p);
    MainBitAllocationLayerII(f->Smr, f->Scfsi, f->BitAlloc, &adb, &p);
    WriteHeader(header);
    WriteFrameLayerII(f, p);
  }
  while (adb > 0) {
    const int n = std::min(adb, 32);
    PutBits(0, n);
    adb -= n;
  }

  io->OutBytes = frameByteCount_;
  io->OutPtr = bits_.bytes;
  io->InPtr += 2 * read;
  io->InBytesUsed += 2 * read;
  return kEncodeOk;
}

}  // namespace audio_encoder
