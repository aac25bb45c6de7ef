// The Layer I/II encoding engine (ISO/IEC 11172-3): one call of
// CEncoder::EncodeFrame turns one frame of 16-bit PCM into one MPEG-1 audio frame
// without CRC. Polyphase analysis (filterbank.cpp), scale factors, psychoacoustic
// model 2 (psycho_model2.cpp), bit allocation (bit_allocation.cpp), quantisation
// and frame formatting (encoder.cpp).
//
// The engine has no platform dependency: the filter over it owns an
// EncoderOwner, into which every frame writes its timing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "filters/audio_encoder/audio_kernels.h"
#include "filters/audio_encoder/audio_tables.h"

namespace audio_encoder {

// The fields of the owning filter that every frame writes (the filter reads them
// to time its output samples).
struct EncoderOwner {
  uint32_t SamplesPerFrame = 0;  // 384 (Layer I) or 1152 (Layer II)
  int64_t FrameDuration = 0;     // 100 ns units
};

// The record the filter passes to every EncodeFrame call.
struct EncodeFrameIo {
  uint32_t OutBytes = 0;            // out: length of the coded frame
  uint32_t OutCapacity = 0;         // in: the caller's output capacity (not consulted)
  uint32_t SampleRate = 48000;      // in: Hz
  uint32_t InBytes = 0;             // in: PCM bytes held for this series of calls
  uint32_t InBytesUsed = 0;         // in/out: bytes of them already consumed
  uint32_t Layer = 2;               // in: 1 or 2
  uint32_t Quality = 1;             // in: 1 High, 2 Good, 3 Medium, 4 Low (other values take the
                                    // paths their comparisons give)
  uint32_t BitRateIndex = 14;       // in: bitrate_index 1..14 of the layer
  uint32_t Channels = 2;            // in: 1 single channel (one value per sample), otherwise
                                    // interleaved stereo
  const uint8_t* InPtr = nullptr;   // in/out: next PCM sample (interleaved int16 when stereo)
  const uint8_t* OutPtr = nullptr;  // out: the engine's frame bytes, valid until the next call
  uint32_t StereoFlag = 1;          // in: 0 joint stereo may be used, otherwise plain stereo (a
                                    // dual-channel setting arrives as 1 and is written as stereo)
};

// Results of EncodeFrame.
enum : int32_t {
  kEncodeOk = 0,
  kEncodeNeedInput = 4,    // fewer than one frame of input: nothing consumed, nothing output
  kEncodeBadSettings = 5,  // layer, bit rate or rate outside the tables, or a bit rate too
                           // low to carry the frame's side information
};

struct FrameHeader {
  int32_t ID, layer, error_protection, bitrate_index, sampling_frequency, padding_bit, private_bit, mode,
      mode_extension, copyright, original, emphasis;
};

enum : int32_t { kModeStereo = 0, kModeJointStereo = 1, kModeSingleChannel = 3 };

struct FrameParams {
  int32_t actual_mode = 0;
  int32_t channels = 2;
  int32_t jsbound = 32;
  int32_t sblimit = 32;
  FrameHeader* header = nullptr;
  EncoderOwner* owner = nullptr;
};

// The per-frame working arrays (one EncodeFrame call; nothing survives it).
struct FrameArrays {
  alignas(16) int16_t PcmFrame[2][1152];
  alignas(16) double SubbandSamples[2][3][12][32];
  alignas(16) double JointSamples[3][12][32];
  alignas(16) uint32_t ScaleIndex[2][3][32];
  alignas(16) uint32_t JointScaleIndex[3][32];
  alignas(16) double Smr[2][32];
  alignas(16) uint32_t BitAlloc[2][32];
  alignas(16) uint32_t Scfsi[2][32];
  alignas(16) uint32_t QuantSamples[2][3][12][32];
};

// Which kernel forms the engine runs, fixed at construction.
struct KernelSelect {
  bool VectorFilterbank = true;  // single-precision filterbank kernels
  bool VectorDouble = true;      // double-precision window and partial sums, stereo half-sum
  bool VectorModel = true;       // psychoacoustic model 2 kernels
};

class CEncoder {
 public:
  // Returns null when the working storage cannot be allocated.
  static std::unique_ptr<CEncoder> Create(EncoderOwner* owner, KernelSelect select = {});
  explicit CEncoder(EncoderOwner* owner, KernelSelect select = {});
  virtual ~CEncoder();
  CEncoder(const CEncoder&) = delete;
  CEncoder& operator=(const CEncoder&) = delete;

  // Encodes one frame; see kEncode*. Any thread may call it; calls are serialised.
  int32_t EncodeFrame(EncodeFrameIo* io);

  // The next frame recomputes its slot figures and is not padded (the filter
  // calls this when streaming stops).
  void ResetPadding();

  // ---- Steps of a frame, also used by the tests -----------------------------
  static int32_t SampleRateIndex(uint32_t rateHz);  // 44100 -> 0, 48000 -> 1, 32000 -> 2, else -1
  int32_t PickAllocTable(int layerBitRateKbps, int channels, int sampleRateIndex);
  void SetupFrameParams(FrameHeader* header, FrameParams* params, int sampleRateIndex);
  uint32_t ReadPcm(FrameArrays* f, uint32_t valuesAvailable, uint32_t samplesPerFrame, uint32_t channels);
  void ScaleFactorCalcLayerI(const double (*samples)[3][12][32], uint32_t (*index)[3][32], int channels);
  void ScaleFactorCalcLayerII(const double (*samples)[3][12][32], uint32_t (*index)[3][32], int channels,
                              int sblimit);
  void CombineLRLayerI(FrameArrays* f);
  void CombineLRLayerII(FrameArrays* f, int sblimit);
  void TransmissionPattern(FrameArrays* f, const FrameParams& params);
  void QuantizeLayerI(FrameArrays* f, const FrameParams& params);
  void QuantizeLayerII(FrameArrays* f, const FrameParams& params);
  void WriteHeader(const FrameHeader& header);
  void WriteFrameLayerI(FrameArrays* f, const FrameParams& params);
  void WriteFrameLayerII(FrameArrays* f, const FrameParams& params);
  void PutBits(uint32_t value, int bits);

  // Filterbank (filterbank.cpp).
  static void CreateAnalysisMatrix(double* m);  // 32 x 64
  static void CreateAnalysisMatrix(float* m);
  void WindowSubbandDouble(const int16_t** readPos, double* z, int channel);
  void FilterSubbandDouble(const double* z, double* s);
  void WindowSubbandFloat(const int16_t** readPos, float* z, int channel);
  void FilterSubbandFloat(const float* z, double* s);
  // Window step and filter step of one granule in one pass (the frame core's
  // form; the same result as the two steps above).
  void AnalyseGranuleDouble(const int16_t** readPos, int channel, double* s);
  void AnalyseGranuleFloat(const int16_t** readPos, int channel, double* s);

  // Bit allocation (bit_allocation.cpp).
  void MainBitAllocationLayerI(const double (*smr)[32], uint32_t (*bitAlloc)[32], int* adb,
                               FrameParams* params);
  void MainBitAllocationLayerII(const double (*smr)[32], const uint32_t (*scfsi)[32],
                                uint32_t (*bitAlloc)[32], int* adb, FrameParams* params);
  static int JointStereoBound(int layer, int modeExtension);
  int BitsForNoNoiseLayerI(const double (*smr)[32], const FrameParams& params);
  int BitsForNoNoiseLayerII(const double (*smr)[32], const uint32_t (*scfsi)[32], const FrameParams& params);
  int BitAllocationLayerI(const double (*smr)[32], uint32_t (*bitAlloc)[32], int* adb,
                          const FrameParams& params);
  int BitAllocationLayerII(const double (*smr)[32], const uint32_t (*scfsi)[32], uint32_t (*bitAlloc)[32],
                           int* adb, const FrameParams& params);
  struct SortRecord {
    int32_t key, channel, subband;
  };
  static void QuickSortRecords(SortRecord* records, int left, int right);

  // Psychoacoustic model 2 (psycho_model2.cpp). Returns false when the rate or
  // the layer has no model (the ratios are then left as they are).
  bool PsychoModel2(const int16_t* pcm, int16_t* history, int channel, int layer, double* ratios,
                    double rateHz);

  // ---- Observers for the tests and the filter ------------------------------
  const AllocEntry (&AllocTable() const)[32][16] { return allocTable_; }
  uint32_t BitsWritten() const { return bits_.bitCount; }
  const uint8_t* FrameBytes() const { return bits_.bytes; }
  uint32_t FrameByteCount() const { return frameByteCount_; }
  // The model's partitions after its set-up (0 before the first call).
  int PsyPartitionCount() const;
  int PsyPartitionLines(int partition) const;
  // Sets up the encoder as EncodeFrame would for these settings without coding
  // (lets a test write a frame of its own through the steps above).
  int32_t PrepareFrame(const EncodeFrameIo& io, FrameHeader* header, FrameParams* params, int* adb);

 private:
  struct ModelState;
  struct FilterState;

  int32_t EncodeFrameLocked(EncodeFrameIo* io);
  bool SettingsValid(const EncodeFrameIo& io) const;
  // Samples per frame and frame duration of these settings, into the owner.
  void StoreFrameTiming(int layer, int rateIndex);
  int Padding();
  void ModelSetup(int rateIndex, int layer, double rateHz);
  void WindowForFft(const int16_t** pcm, int16_t* history);
  void Fft1024();
  void Unpredictability(int channel, int newIdx, int oldIdx, int oldestIdx);
  void GroupPartitions();
  void RequiredSnr();

  std::mutex lock_;
  const uint8_t* inputCursor_ = nullptr;
  struct {
    uint32_t capacity = 4096;
    int32_t byteIndex = 0;
    int32_t bitIndex = 8;
    uint32_t bitCount = 0;
    alignas(16) uint8_t bytes[4096];
  } bits_;
  AllocEntry allocTable_[32][16]{};
  FrameParams params_;
  EncoderOwner* owner_;
  int32_t firstFrame_ = 1;
  double slotLag_ = 0.0;
  uint16_t frameByteCount_ = 0;
  int32_t quality_ = 1;
  double slotsPerFrame_ = 0.0;
  double fracSlots_ = 0.0;
  uint32_t bitsPerSlot_ = 8;
  uint32_t samplesPerFrame_ = 1152;
  int32_t wholeSlots_ = 0;
  // What the slot figures were computed for; a change recomputes them.
  int32_t slotLayer_ = 0, slotBitRate_ = 0, slotRate_ = 0;
  const int16_t* windowInput_[2] = {nullptr, nullptr};
  alignas(16) int16_t pcmStaging_[2304]{};
  alignas(16) int16_t PsyHistory[2][1056]{};
  [[maybe_unused]] int32_t psySelector_ = 2;  // psychoacoustic model 2 is the only model
  const AudioKernels* filterKernels_;
  const AudioKernels* doubleKernels_;
  const AudioKernels* modelKernels_;
  std::unique_ptr<FilterState> filter_;
  std::unique_ptr<ModelState> model_;
};

}  // namespace audio_encoder
