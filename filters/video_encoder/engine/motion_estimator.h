// Motion estimators: fill in, for every macroblock of a picture, the mode
// decision the picture coder codes (intra or predicted, direction, frame or
// field prediction, vectors and field selects).
//
// The pipeline calls PreparePicture once per picture (B pictures after the
// pipeline has set the B position); the picture coder calls
// EstimateMacroblock just before coding each macroblock, with the motion
// vector predictors of the bitstream.
#pragma once

#include <cstdint>
#include <memory>

#include "filters/video_encoder/engine/encoder_parameters.h"
#include "filters/video_encoder/kernels/cpu_info.h"

class MFrame;
class SMMotionEstimator;
class CSetMotionVectors;

// Motion vector predictors of a slice: [vector r][direction s (0 forward,
// 1 backward)][component t (0 horizontal, 1 vertical)], half samples, field
// vectors with their vertical component in frame units.
using MPredictors = int[2][2][2];

// Every estimator calls its kernels through the processor description it is
// built with (the process's own unless a caller injects another profile).
class MMotionEstimator {
 public:
  explicit MMotionEstimator(const MEncoderParameters* params, const MCpuInfo& cpu = GetCpuInfo())
      : params_(params), cpu_(&cpu) {}
  virtual ~MMotionEstimator() = default;
  MMotionEstimator(const MMotionEstimator&) = delete;
  MMotionEstimator& operator=(const MMotionEstimator&) = delete;

  virtual void AnalysePicture(MFrame& picture) = 0;
  // Every macroblock without predictors.
  virtual void EstimateAllMacroblocks(MFrame& picture);
  virtual void EstimateMacroblock(MFrame& picture, int index, int mbWidth, const MPredictors& pmv) = 0;
  virtual void PreparePicture(MFrame&) {}

  // 1, 2, ... for the successive B pictures of a group (set before PreparePicture).
  int bPosition = 0;

 protected:
  const MKernelTable& Kernels() const { return cpu_->Kernels(); }

  const MEncoderParameters* params_;
  const MCpuInfo* cpu_;
};

// Weighs zero vectors against intra coding only.
class MZeroMotionEstimator : public MMotionEstimator {
 public:
  using MMotionEstimator::MMotionEstimator;
  void AnalysePicture(MFrame& picture) override;
  void EstimateMacroblock(MFrame& picture, int index, int mbWidth, const MPredictors& pmv) override;
};

// The real estimator: a whole-picture predictive search per anchor picture
// (SMMotionEstimator) refined per macroblock; B pictures start from
// candidates projected from the backward anchor's vectors.
class MSMMMotionEstimator : public MMotionEstimator {
 public:
  explicit MSMMMotionEstimator(const MEncoderParameters* params, const MCpuInfo& cpu = GetCpuInfo());
  ~MSMMMotionEstimator() override;
  void AnalysePicture(MFrame& picture) override;
  void EstimateMacroblock(MFrame& picture, int index, int mbWidth, const MPredictors& pmv) override;
  void PreparePicture(MFrame& picture) override;

 private:
  std::unique_ptr<SMMotionEstimator> engine_;
  std::unique_ptr<CSetMotionVectors> vectors_;
};

// The estimator the pipeline builds for the parameters: the zero estimator
// for me_level 0 or pictures below 128 samples in either direction.
std::unique_ptr<MMotionEstimator> CreateMotionEstimator(const MEncoderParameters* params,
                                                        const MCpuInfo& cpu = GetCpuInfo());
