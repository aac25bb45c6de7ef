// Rate control: the quantiser scale of every picture and macroblock.
//
// The pipeline builds one per streaming start by rate_control_mode and drives
// it around each picture (SetVbvDelay, BeginPicture, PreparePicture, the
// coder's PictureQuantiser / NeedsActivity / MacroblockQuantiser calls,
// EndPicture, AfterPicture). All calls come from the pipeline's worker thread.
#pragma once

#include <cstdint>

#include "filters/video_encoder/engine/bit_writer.h"
#include "filters/video_encoder/engine/encoder_parameters.h"
#include "filters/video_encoder/engine/engine_sync.h"
#include "filters/video_encoder/kernels/kernel_table.h"

class MFrame;

// One row of the quality table: quantiser levels (a macroblock scale is twice
// a level) per picture type and the coefficients of the bit model.
struct MQualityRow {
  int iMin, iMax, pMin, pMax, bMin, bMax;
  int k6, k7, k8;
};
inline constexpr int kQualityLevels = 11;
extern const MQualityRow kQualityTable[kQualityLevels];

// The scale a quantiser value q becomes under the picture's q_scale_type:
// linear 2..62 (even), non-linear one of the 31 scales of ISO/IEC 13818-2.
int MapQuantiser(const MFrame& picture, int q);

class MRateControl {
 public:
  // `kernels` (the variance of a macroblock the coder left without an
  // activity) must outlive the object.
  MRateControl(const MEncoderParameters* params, MBitWriter* writer,
               const MKernelTable& kernels = GetKernels())
      : params_(params), writer_(writer), kernels_(&kernels) {}
  virtual ~MRateControl() = default;
  MRateControl(const MRateControl&) = delete;
  MRateControl& operator=(const MRateControl&) = delete;

  virtual void Init() = 0;
  virtual void StartGop(int pCount, int bCount) = 0;
  virtual void BeginPicture(MFrame& picture) = 0;
  virtual int PreparePicture(MFrame& picture) = 0;
  // Quantiser scale of the slice headers.
  virtual int PictureQuantiser(MFrame& picture) = 0;
  virtual void EndPicture(MFrame& picture) = 0;
  // Scale of macroblock `index`; may set the picture's skip flag.
  virtual int MacroblockQuantiser(MFrame& picture, int index) = 0;
  virtual void SetVbvDelay(MFrame& picture);  // 0xFFFF: variable bit rate
  virtual void AfterPicture(MFrame&) {}
  virtual bool NeedsActivity() const = 0;

  void SetMode(int mode) { mode_ = mode; }
  int GetMode() const { return mode_; }

 protected:
  int MacroblockCount() const { return params_->mb_width * params_->mb_rows; }
  // The macroblock's activity, or its luma variance when the coder left none.
  int64_t Activity(const MFrame& picture, int index) const;

  const MEncoderParameters* params_;
  MBitWriter* writer_;
  const MKernelTable* kernels_;
  int mode_ = 0;
};

// Fixed quantisers per picture type.
class MDummyRateControl : public MRateControl {
 public:
  MDummyRateControl(const MEncoderParameters* params, MBitWriter* writer, int qI, int qP, int qB,
                    const MKernelTable& kernels = GetKernels())
      : MRateControl(params, writer, kernels), q_{qI, qP, qB} {}
  void Init() override {}
  void StartGop(int, int) override {}
  void BeginPicture(MFrame&) override {}
  int PreparePicture(MFrame& picture) override;
  int PictureQuantiser(MFrame&) override { return current_; }
  void EndPicture(MFrame&) override {}
  int MacroblockQuantiser(MFrame&, int) override { return current_; }
  bool NeedsActivity() const override { return false; }

 private:
  int q_[3];
  int current_ = 2;
};

// A bit budget per GOP, a quality level re-chosen at every I picture,
// quantisers spread by macroblock activity, and emergency limits against
// buffer overflow.
//
// On top of those limits the decoder buffer the sequence header declares is
// run at its rate and size: a picture may not take more than the buffer will
// hold when it is decoded. Its quantiser rises as its projected size nears
// that, and at the limit it takes the coarsest scale and the remaining slices
// of a P or B picture are skipped.
class CProfRC : public MRateControl {
 public:
  using MRateControl::MRateControl;
  void Init() override;
  void StartGop(int pCount, int bCount) override;
  void BeginPicture(MFrame& picture) override;
  int PreparePicture(MFrame& picture) override;
  int PictureQuantiser(MFrame&) override { return qMin_ + qMax_; }
  void EndPicture(MFrame& picture) override;
  int MacroblockQuantiser(MFrame& picture, int index) override;
  bool NeedsActivity() const override { return true; }

  // Quality row whose predicted picture size is nearest to `target`.
  int ChooseLevel(int64_t activity, int64_t target) const;
  // The bit model's picture size at quality row `level`.
  int64_t PredictedBits(int level, int64_t activity) const;

  int QualityLevel() const { return quality_; }
  int64_t ITarget() const { return iTarget_; }
  int EmergencyCount() const { return emergency_; }
  int64_t Carry() const { return carry_; }
  // Bits the decoder buffer holds when the next picture is due.
  int64_t DecoderBufferFullness() const { return vbvFullness_; }

 private:
  // Scale `q` of macroblock `index`, with `used` bits of the picture spent
  // before it, raised so that the picture stays within the decoder buffer.
  int KeepDecoderBuffer(MFrame& picture, int index, int64_t used, int q) const;

  int64_t activitySum_ = 0;
  int64_t reference_ = 0;
  int64_t saved_[3] = {};
  int64_t pictureStart_ = 0;
  uint32_t typeBits_[3] = {};  // last I, P, B sizes (0 = none yet)
  int qMin_ = 0;
  int qMax_ = 0;
  int quality_ = 6;
  int64_t iTarget_ = 0;
  int64_t carry_ = 0;
  int emergency_ = 0;
  uint32_t recent_[6] = {};
  MCriticalSection activityLock_;  // the activity sum

  // Decoder buffer: capacity, bits arriving per picture period, fullness at
  // the next picture's decoding time, end of the previous picture.
  int64_t vbvCapacity_ = 0;
  int64_t vbvPerPicture_ = 0;
  int64_t vbvFullness_ = 0;
  int64_t previousEnd_ = 0;
};

// A fixed quality level, quantisers spread by activity, no budget.
class MConstQualityRateControl : public MRateControl {
 public:
  using MRateControl::MRateControl;
  void Init() override;
  void StartGop(int, int) override {}
  void BeginPicture(MFrame&) override {}
  int PreparePicture(MFrame&) override {
    activitySum_ = 0;
    return 0;
  }
  int PictureQuantiser(MFrame&) override { return 2; }
  void EndPicture(MFrame& picture) override;
  int MacroblockQuantiser(MFrame& picture, int index) override;
  bool NeedsActivity() const override { return true; }

 private:
  int64_t activitySum_ = 0;
  int64_t saved_[3] = {};
  int quality_ = 0;
};

// Compares luma histograms of successive pictures: 1 a cut, 2 a large change
// without a cut, 0 neither.
class CSceneChangeDetector {
 public:
  CSceneChangeDetector(int width, int height);
  virtual ~CSceneChangeDetector() = default;
  virtual int Detect(const MFrame& picture);

 private:
  uint32_t histogram_[2][256] = {};
  int current_ = 0;
  int64_t ratioFloor_ = 256;
  int64_t changeFloor_ = 2560;
  int64_t sumThreshold_;
  int64_t runningSum_;
  int64_t runningRatio_ = 256;
};
