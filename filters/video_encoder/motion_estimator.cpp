#include "filters/video_encoder/motion_estimator.h"

#include <cstring>

#include "filters/video_encoder/frame.h"
#include "filters/video_encoder/kernel_table.h"
#include "filters/video_encoder/macroblock_info.h"

namespace {

// The luma a motion search compares against: the reference's reconstruction
// when it has one, else its source.
const uint8_t* SearchLuma(const MFrame* reference) {
  // A non-null reconstruction is preferred, so the comparison is made against what the decoder
  // will hold.
  return reference->reconstruction ? reference->reconstruction->planeY : reference->planeY;
}

// The whole record is zeroed first, so bestError stays 0 for intra macroblocks. Only fwdSel2 and
// bwdSel2 are then set to 1.
void ResetRecord(MMacroblockInfo& mb) {
  std::memset(&mb, 0, sizeof(mb));
  mb.fwdSel2 = 1;
  mb.bwdSel2 = 1;
}

}  // namespace

void MMotionEstimator::EstimateAllMacroblocks(MFrame& picture) {
  const MPredictors zero = {};
  const int mbWidth = params_->mb_width;
  const int count = mbWidth * params_->mb_rows;
  for (int m = 0; m < count; ++m) EstimateMacroblock(picture, m, mbWidth, zero);
}

// --- MZeroMotionEstimator ------------------------------------------------------------

void MZeroMotionEstimator::AnalysePicture(MFrame& picture) {
  if (picture.pictureType == kPictureB) return;
  EstimateAllMacroblocks(picture);
}

void MZeroMotionEstimator::EstimateMacroblock(MFrame& picture, int index, int mbWidth, const MPredictors&) {
  MMacroblockInfo& mb = picture.macroblocks[index];
  ResetRecord(mb);
  if (picture.pictureType == kPictureI) {
    mb.flags = MbIntra;
    return;
  }
  const MKernelTable& k = GetKernels();
  const int stride = picture.width;
  // Example: with mbWidth 20, index 45 is macroblock row 2, column 5, giving an offset of 32 *
  // stride + 80. The stride is picture.width, so the luma rows must be packed.
  const ptrdiff_t offset = static_cast<ptrdiff_t>(16 * (index / mbWidth)) * stride + 16 * (index % mbWidth);
  const uint8_t* source = picture.planeY + offset;
  const int activity = k.Variance16x16(source, stride);
  int error = 0;
  if (picture.pictureType == kPictureP) {
    error = k.SqDiff16[0](SearchLuma(picture.forwardReference) + offset, source, stride, 16);
    mb.flags = MbFramePrediction;  // zero vector, no motion compensation
  } else {
    const MFrame* forward = picture.forwardReference;
    const MFrame* backward = picture.backwardReference;
    if (!backward) {
      error = k.SqDiff16[0](SearchLuma(forward) + offset, source, stride, 16);
      mb.flags = MbForward | MbFramePrediction;
    } else if (!forward) {
      error = k.SqDiff16[0](SearchLuma(backward) + offset, source, stride, 16);
      mb.flags = MbBackward | MbFramePrediction;
    } else {
      const uint8_t* f = SearchLuma(forward) + offset;
      const uint8_t* b = SearchLuma(backward) + offset;
      const int sf = k.SqDiff16[0](f, source, stride, 16);
      const int sb = k.SqDiff16[0](b, source, stride, 16);
      // All four half-pel offsets are 0, so this is the mean of the co-located forward and
      // backward blocks.
      const int si = BiSqDiff16(f, b, source, stride, 0, 0, 0, 0, 16);
      // The <= comparisons make ties prefer forward, then backward, over bidirectional.
      if (sf <= sb && sf <= si) {
        error = sf;
        mb.flags = MbForward | MbFramePrediction;
      } else if (sb <= si) {
        error = sb;
        mb.flags = MbBackward | MbFramePrediction;
      } else {
        error = si;
        mb.flags = MbForward | MbBackward | MbFramePrediction;
      }
    }
  }
  // Intra is chosen when error > 2/3 of activity. For example, activity 300 with error 201 gives
  // 600 < 603, which is intra, while error 200 keeps prediction. The 64-bit products cannot
  // overflow int.
  if (2 * static_cast<int64_t>(activity) < 3 * static_cast<int64_t>(error)) {
    mb.flags = MbIntra;
    return;
  }
  mb.bestError = error;
}

std::unique_ptr<MMotionEstimator> CreateMotionEstimator(const MEncoderParameters* params) {
  return std::make_unique<MZeroMotionEstimator>(params);
}
