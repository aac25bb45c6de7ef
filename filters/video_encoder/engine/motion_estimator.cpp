/*
 * Decides, for each macroblock, between intra coding and one motion-compensated prediction, and
 * fills the picture's MMacroblockInfo records with that choice. MZeroMotionEstimator tries only
 * zero vectors. MSMMMotionEstimator starts each anchor block from a whole-picture search by
 * SMMotionEstimator, refines it with RefineSearch, and weighs frame prediction against field
 * prediction. For a B picture, PreparePicture must run first: it scales the backward anchor's
 * forward vectors into candidates stored in the B picture's own records, which EstimateMacroblock
 * then reads and overwrites. Searches rank positions by SAD, but the choices between candidates,
 * frame or field, and intra use squared error. CreateMotionEstimator picks between the two
 * estimators.
 */
#include "filters/video_encoder/engine/motion_estimator.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/macroblock_info.h"
#include "filters/video_encoder/engine/motion_search.h"
#include "filters/video_encoder/engine/motion_vectors.h"
#include "filters/video_encoder/engine/smm_motion_estimator.h"
#include "filters/video_encoder/kernels/cpu_info.h"
#include "filters/video_encoder/kernels/kernel_table.h"

namespace {

// The luma a motion search compares against: the reference's reconstruction
// when it has one, else its source.
const uint8_t* SearchLuma(const MFrame* reference) {
  return reference->reconstruction ? reference->reconstruction->planeY : reference->planeY;
}

// A picture comes back from its pool with the records of its last use, and
// which use that was depends on the order the filter's threads take and
// give back pictures. Every record is made afresh before it is written, so
// the candidates B pictures project from an anchor's records are always
// this anchor's own: a vector or field select left over would make the
// stream depend on that order.
void ResetRecord(MMacroblockInfo& mb) {
  std::memset(&mb, 0, sizeof(mb));
  mb.fwdSel2 = 1;
  mb.bwdSel2 = 1;
}

}  // namespace

void MMotionEstimator::EstimateAllMacroblocks(MFrame& picture) {
  // Neither estimator reads its predictors, so empty ones are passed, and macroblocks run in
  // raster order.
  const MPredictors zero = {};
  const int mbWidth = params_->mb_width;
  const int count = mbWidth * params_->mb_rows;
  for (int m = 0; m < count; ++m) EstimateMacroblock(picture, m, mbWidth, zero);
}

// --- MZeroMotionEstimator ------------------------------------------------------------

void MZeroMotionEstimator::AnalysePicture(MFrame& picture) {
  // No B macroblock is estimated here; the B branch of EstimateMacroblock runs only when called
  // per macroblock.
  if (picture.pictureType == kPictureB) return;
  EstimateAllMacroblocks(picture);
}

void MZeroMotionEstimator::EstimateMacroblock(MFrame& picture, int index, int mbWidth, const MPredictors&) {
  MMacroblockInfo& mb = picture.macroblocks[index];
  ResetRecord(mb);
  if (picture.pictureType == kPictureI || (!picture.forwardReference && !picture.backwardReference)) {
    mb.flags = MbIntra;
    return;
  }
  const MKernelTable& k = Kernels();
  const int stride = picture.width;
  // Offset of the macroblock's top-left luma sample, used for both source and reference planes;
  // e.g. index 47 with mbWidth 45 is row 1, column 2: 16*stride + 32.
  const ptrdiff_t offset = static_cast<ptrdiff_t>(16 * (index / mbWidth)) * stride + 16 * (index % mbWidth);
  const uint8_t* source = picture.planeY + offset;
  const int activity = k.Variance16x16(source, stride);
  int error = 0;
  if (picture.pictureType == kPictureP) {
    if (!picture.forwardReference) {
      mb.flags = MbIntra;
      return;
    }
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
      // Bidirectional error with zero vectors for both references.
      const int si = BiSqDiff16(f, b, source, stride, 0, 0, 0, 0, 16);
      // Ties go to forward, then backward, so the bidirectional mode wins only when it is strictly
      // better than both.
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
  // Intra when the error exceeds two thirds of the variance: activity 300 and error 201 give 600 <
  // 603. The 64-bit products keep large sums from overflowing.
  if (2 * static_cast<int64_t>(activity) < 3 * static_cast<int64_t>(error)) {
    mb.flags = MbIntra;
    return;
  }
  mb.bestError = error;
}

// --- MSMMMotionEstimator --------------------------------------------------------------

namespace motion_search {

int SearchContext::SadAt(int hx, int hy) const {
  // hx and hy are absolute half-sample positions, and halving them gives the integer sample the
  // kernel starts from; e.g. (65, 40) starts at column 32, row 20.
  return kernels->Sad16[MakeHalfPelKind(hx, hy)](reference + (hy >> 1) * stride + (hx >> 1), source, stride,
                                                 rows);
}

bool SearchContext::TryFull(int x, int y) {
  // x and y are full samples, but the bounds are in half samples; an outside position costs no
  // SAD.
  if (!Inside(2 * x, 2 * y)) return false;
  const int s = SadAt(2 * x, 2 * y);
  // Only a strict improvement moves the best, so on a tie the earlier position is kept.
  if (s >= bestSad) return false;
  bestSad = s;
  bestX = x;
  bestY = y;
  return true;
}

namespace {

// Steps of two full samples, ordered so that even directions lie on an axis, odd ones on a
// diagonal, and neighbours in the array are neighbours around the ring.
constexpr int kRing2[8][2] = {{0, 2}, {-2, 2}, {-2, 0}, {-2, -2}, {0, -2}, {2, -2}, {2, 0}, {2, 2}};
// Unit steps, used for the last full-sample ring and, after doubling, for the half-sample ring.
constexpr int kRing1[8][2] = {{0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}};

}  // namespace

void RefineSearch(SearchContext& c, bool fresh, bool halfSample) {
  // A fresh search measures its own start. Otherwise bestSad must already hold the start's SAD. A
  // start outside the bounds gets INT32_MAX, so any inside position beats it.
  if (fresh) c.bestSad = c.Inside(2 * c.bestX, 2 * c.bestY) ? c.SadAt(2 * c.bestX, 2 * c.bestY) : INT32_MAX;
  // The first round: all eight directions around the start.
  const int startX = c.bestX, startY = c.bestY;
  int won = -1;
  for (int d = 0; d < 8; ++d) {
    // Each success has already beaten all earlier ones, so the last direction to succeed is the
    // best of the eight.
    if (c.TryFull(startX + kRing2[d][0], startY + kRing2[d][1])) won = d;
  }
  // At most two more rounds, each run only while the previous round moved the centre.
  for (int round = 1; round < 3 && won >= 0; ++round) {
    const int centreX = c.bestX, centreY = c.bestY;
    const int spread = (won & 1) ? 2 : 1;  // diagonal winners try five directions, axis winners three
    int next = -1;
    for (int k = -spread; k <= spread; ++k) {
      // Directions wrap modulo 8; e.g. a diagonal winner 1 tries 7, 0, 1, 2, 3.
      const int d = (won + k + 8) & 7;
      if (c.TryFull(centreX + kRing2[d][0], centreY + kRing2[d][1])) next = d;
    }
    won = next;
  }
  const int centreX = c.bestX, centreY = c.bestY;
  for (const auto& o : kRing1) c.TryFull(centreX + o[0], centreY + o[1]);
  // From here on bestX and bestY are in half samples, whether or not the half-sample ring runs.
  c.bestX *= 2;
  c.bestY *= 2;
  if (!halfSample) return;
  const int halfX = c.bestX, halfY = c.bestY;
  // The half-sample ring is compared against the full-sample SAD and keeps only strict
  // improvements.
  for (const auto& o : kRing1) {
    const int hx = halfX + o[0], hy = halfY + o[1];
    if (!c.Inside(hx, hy)) continue;
    const int s = c.SadAt(hx, hy);
    if (s < c.bestSad) {
      c.bestSad = s;
      c.bestX = hx;
      c.bestY = hy;
    }
  }
}

}  // namespace motion_search

namespace {

using motion_search::RefineSearch;
using motion_search::SearchContext;

// Squared error of a 16-wide block at a half-sample position.
int ErrorAt(const MKernelTable& k, const uint8_t* reference, const uint8_t* source, int stride, int rows,
            int hx, int hy) {
  // Same addressing as SearchContext::SadAt, but it sums squared differences; every mode decision
  // uses this measure.
  return k.SqDiff16[MakeHalfPelKind(hx, hy)](reference + (hy >> 1) * stride + (hx >> 1), source, stride,
                                             rows);
}

struct Window {
  int xlo, xhi, ylo, yhi;  // full samples, block positions
};

Window SearchWindow(int x, int y, int rangeX, int rangeY, int width, int height) {
  // Lowest and highest top-left positions whose offset lies in [-range, range-1] and whose block
  // stays in the picture; e.g. x 0, range 16 and width 720 give 0..15.
  return {std::max(0, x - rangeX), std::min(width - 16, x + rangeX - 1), std::max(0, y - rangeY),
          std::min(height - 16, y + rangeY - 1)};
}

}  // namespace

MSMMMotionEstimator::MSMMMotionEstimator(const MEncoderParameters* params, const MCpuInfo& cpu)
    : MMotionEstimator(params, cpu),
      engine_(std::make_unique<SMMotionEstimator>(cpu.Kernels())),
      vectors_(std::make_unique<CSetMotionVectors>()) {
  // Without its storage the estimator still works, from zero candidates.
  if (engine_->Init(params->coded_width, params->coded_height, params->me_level, 0, 0) < 0) engine_.reset();
  // A failed Init or Allocate both drop the engine, so a set engine_ means that both succeeded.
  if (!vectors_->Allocate(params->mb_width, params->mb_height, 1)) engine_.reset();
}

MSMMMotionEstimator::~MSMMMotionEstimator() = default;

void MSMMMotionEstimator::AnalysePicture(MFrame& picture) {
  const bool search = (picture.pictureType == kPictureI && picture.forwardReference) ||
                      (picture.pictureType == kPictureP && picture.forwardReference);
  if (search && engine_) {
    engine_->SetPictures(picture.planeY, SearchLuma(picture.forwardReference));
    engine_->Search(*vectors_);
  }
  int maxX = 0, maxY = 0;
  if (engine_) vectors_->MaxComponents(maxX, maxY);
  // Adds 14 as headroom before the range limit, because refinement can move a vector beyond the
  // engine's largest.
  if (params_->me_refine) {
    maxX += 14;
    maxY += 14;
  }
  // The forward range caps the result, and a negative value becomes zero before the conversion.
  maxX = std::min(maxX, static_cast<int>(params_->p_search.forward_h_range) - 1);
  maxY = std::min(maxY, static_cast<int>(params_->p_search.forward_v_range) - 1);
  picture.SetFCodes(static_cast<uint32_t>(std::max(maxX, 0)), static_cast<uint32_t>(std::max(maxY, 0)), 0, 0,
                    params_->mpeg1);
}

void MSMMMotionEstimator::PreparePicture(MFrame& picture) {
  if (picture.pictureType != kPictureB) {
    AnalysePicture(picture);
    return;
  }
  const MFrame* anchor = picture.backwardReference;
  const int mbWidth = params_->mb_width;
  const int mbCount = mbWidth * params_->mb_rows;
  // The zeroed records are the baseline that each offer must beat.
  for (int m = 0; m < mbCount; ++m) ResetRecord(picture.macroblocks[m]);
  if (!anchor) return;
  // Forward ranges scale by b/a and backward ranges by (a-b)/a; e.g. range 64, a 3 and b 1 give
  // forward 21 and backward 42, each plus 6 when refining.
  const int a = std::max(params_->M, 1);
  const int b = std::clamp(bPosition, 1, a);
  const int rangeX = static_cast<int>(anchor->motion.forward_h_range);
  const int rangeY = static_cast<int>(anchor->motion.forward_v_range);
  const int margin = params_->me_refine ? 6 : 0;
  picture.SetFCodes(static_cast<uint32_t>(b * rangeX / a + margin),
                    static_cast<uint32_t>(b * rangeY / a + margin),
                    static_cast<uint32_t>(rangeX * (a - b) / a + margin),
                    static_cast<uint32_t>(rangeY * (a - b) / a + margin), params_->mpeg1);

  const int width = picture.width;
  const int height = params_->coded_height;
  const int mbHeight = params_->mb_rows;
  const bool frameOnly = picture.framePredFrameDct != 0;
  const uint8_t* forward = picture.forwardReference ? SearchLuma(picture.forwardReference) : nullptr;
  const uint8_t* backward = SearchLuma(anchor);
  const int backX = static_cast<int>(picture.motion.backward_h_range);
  const int backY = static_cast<int>(picture.motion.backward_v_range);

  // Error of a candidate for target macroblock (tc, tr): frame, or field j
  // from reference field `select`.
  const auto error = [&](const uint8_t* reference, int tc, int tr, int j, int select, int vx, int vy) {
    // vx and vy are half samples relative to the target macroblock, so 32*tc is its column in half
    // samples.
    const uint8_t* source = picture.planeY + static_cast<ptrdiff_t>(16 * tr) * width + 16 * tc;
    if (frameOnly) return ErrorAt(Kernels(), reference, source, width, 16, 32 * tc + vx, 32 * tr + vy);
    // Field error: reference field select against source field j, each read every other line for 8
    // rows. Vertical values move to field half samples, where the macroblock top is 16*tr and vy
    // is halved.
    return ErrorAt(Kernels(), reference + select * width, source + j * width, 2 * width, 8, 32 * tc + vx,
                   16 * tr + vy / 2);
  };
  const auto offer = [&](const uint8_t* reference, MMacroblockInfo& target, int tc, int tr, int j,
                         bool isForward, int vx, int vy, int select) {
    int16_t* stored = isForward ? (j ? target.fwdVec2 : target.fwdVec) : (j ? target.bwdVec2 : target.bwdVec);
    uint8_t& storedSelect =
        isForward ? (j ? target.fwdSel2 : target.fwdSel) : (j ? target.bwdSel2 : target.bwdSel);
    if (stored[0] == vx && stored[1] == vy && storedSelect == select) return;
    // The stored vector, zero at first, is measured at its own select. A candidate replaces it
    // only when strictly better, so when several anchor blocks land on one target the best of them
    // is kept.
    if (error(reference, tc, tr, j, select, vx, vy) >=
        error(reference, tc, tr, j, storedSelect, stored[0], stored[1]))
      return;
    stored[0] = static_cast<int16_t>(vx);
    stored[1] = static_cast<int16_t>(vy);
    storedSelect = static_cast<uint8_t>(select);
  };

  // For an anchor vector v, u = b*v/a becomes this picture's forward vector and u - v its backward
  // one, and the block lands at the anchor position plus v - u.
  for (int m = 0; m < mbCount; ++m) {
    const MMacroblockInfo& source = anchor->macroblocks[m];
    const int column = m % mbWidth, row = m / mbWidth;
    for (int j = 0; j < (frameOnly ? 1 : 2); ++j) {
      const int vx = j ? source.fwdVec2[0] : source.fwdVec[0];
      const int vy = j ? source.fwdVec2[1] : source.fwdVec[1];
      const int select = (j ? source.fwdSel2 : source.fwdSel) & 1;
      // E.g. vx -12, a 3, b 1: ux is -4, the block lands (-12 + 4)/2 = 4 samples left of its
      // anchor column, and the backward vector is 8.
      int ux = b * vx / a, uy = b * vy / a;
      const int tx = column * 16 + (vx - ux) / 2;
      const int ty = row * 16 + (vy - uy) / 2;
      if (tx < 0 || ty < 0 || tx >= width || ty >= height) continue;
      const int tc = tx / 16, tr = ty / 16;
      // A position inside the picture can still fall past the macroblock columns or rows counted
      // by mbWidth and mbHeight.
      if (tc >= mbWidth || tr >= mbHeight) continue;
      const auto clip = [&](int& cx, int& cy) {
        // Clips a vector so that the referenced 16x16 block starts between 0 and (count-1)*16
        // samples in each direction.
        cx = std::clamp(cx, -32 * tc, 32 * (mbWidth - 1 - tc));
        cy = std::clamp(cy, -32 * tr, 32 * (mbHeight - 1 - tr));
      };
      clip(ux, uy);
      MMacroblockInfo& target = picture.macroblocks[tr * mbWidth + tc];
      if (forward) offer(forward, target, tc, tr, j, true, ux, uy, select);
      // The backward vector is limited to this picture's backward range before the grid clip.
      int wx = std::clamp(ux - vx, -2 * backX, 2 * backX - 1);
      int wy = std::clamp(uy - vy, -2 * backY, 2 * backY - 1);
      clip(wx, wy);
      // Backward candidates are offered even without a forward reference, using the select of the
      // anchor's field.
      offer(backward, target, tc, tr, j, false, wx, wy, select);
    }
  }
}

void MSMMMotionEstimator::EstimateMacroblock(MFrame& picture, int index, int mbWidth, const MPredictors&) {
  MMacroblockInfo& mb = picture.macroblocks[index];
  const int x = 16 * (index % mbWidth);
  const int y = 16 * (index / mbWidth);
  const int width = picture.width;
  const int height = params_->coded_height;
  const uint8_t* source = picture.planeY + static_cast<ptrdiff_t>(y) * width + x;
  const bool wide = params_->me_refine != 0;
  const bool frameOnly = picture.framePredFrameDct != 0;
  const bool severalProcessors = cpu_->HasSeveralProcessors();
  const int type = picture.pictureType;

  const bool noReference = !picture.forwardReference && !(type == kPictureB && picture.backwardReference);
  if ((type == kPictureI && !(picture.forwardReference && params_->M >= 2)) || noReference) {
    ResetRecord(mb);
    mb.flags = MbIntra;
    return;
  }

  int error = 0;
  uint16_t direction = MbForward;
  int16_t vectors[2][2] = {};
  // Same-parity fields by default; the P procedure always predicts field j from field j.
  uint8_t selects[2] = {0, 1};
  uint16_t motionType = MbFramePrediction;

  if (type != kPictureB) {
    // P procedure (also for I pictures followed by B pictures: their vectors
    // seed the B candidates).
    ResetRecord(mb);
    const MotionSearchSet& set = picture.motion;
    const int rangeX = static_cast<int>(set.forward_h_range), rangeY = static_cast<int>(set.forward_v_range);
    const Window window = SearchWindow(x, y, rangeX, rangeY, width, height);
    const uint8_t* reference = SearchLuma(picture.forwardReference);
    int cx = 0, cy = 0, engineSad = INT32_MAX;
    if (engine_) {
      // The engine's full-sample vector is clamped to the range, then to the window, so the start
      // block lies in the picture.
      cx = std::clamp<int>(vectors_->vectors[index].x, -rangeX, rangeX - 1);
      cy = std::clamp<int>(vectors_->vectors[index].y, -rangeY, rangeY - 1);
      cx = std::clamp(x + cx, window.xlo, window.xhi) - x;
      cy = std::clamp(y + cy, window.ylo, window.yhi) - y;
      // Its SAD becomes the start's bestSad, which is why RefineSearch is told the start is not
      // fresh.
      engineSad = engine_->sad[index];
    }
    // Bounds in half samples: rx or ry full samples around the start plus one half sample, kept
    // within the window; e.g. start 32 and rx 1 give 61..67.
    const int rx = wide ? 7 : 1, ry = wide ? 7 : 3;
    SearchContext frame{&Kernels(),
                        reference,
                        source,
                        width,
                        16,
                        std::max(2 * (x + cx - rx) - 1, 2 * window.xlo),
                        std::min(2 * (x + cx + rx) + 1, 2 * window.xhi),
                        std::max(2 * (y + cy - ry) - 1, 2 * window.ylo),
                        std::min(2 * (y + cy + ry) + 1, 2 * window.yhi),
                        x + cx,
                        y + cy,
                        engineSad};
    // Frame-only pictures without wide refinement use the engine's vector as it is, at full-sample
    // precision.
    const bool searchFrame = wide || !frameOnly;
    if (searchFrame) {
      // The half-sample ring always runs for frame-only pictures, and otherwise only when several
      // processors are reported.
      RefineSearch(frame, !engine_, frameOnly ? true : severalProcessors);
    } else {
      frame.bestX = 2 * (x + cx);
      frame.bestY = 2 * (y + cy);
    }
    // The SAD search picks the position; the squared error recomputed there is what gets compared
    // with the fields and with activity.
    const int frameError = ErrorAt(Kernels(), reference, source, width, 16, frame.bestX, frame.bestY);
    vectors[0][0] = static_cast<int16_t>(frame.bestX - 2 * x);
    vectors[0][1] = static_cast<int16_t>(frame.bestY - 2 * y);
    error = frameError;
    if (!frameOnly) {
      int fieldError = 0;
      int16_t fieldVectors[2][2];
      for (int j = 0; j < 2; ++j) {
        // The field search starts at the frame start's row counted in field lines, and the window
        // rows are halved.
        const int fy = (y + cy) >> 1;
        SearchContext field{&Kernels(),
                            reference + j * width,
                            source + j * width,
                            2 * width,
                            8,
                            std::max(2 * (x + cx - rx) - 1, 2 * window.xlo),
                            std::min(2 * (x + cx + rx) + 1, 2 * window.xhi),
                            std::max(2 * (fy - ry) - 1, 2 * (window.ylo >> 1)),
                            std::min(2 * (fy + ry) + 1, 2 * (window.yhi >> 1)),
                            x + cx,
                            fy,
                            0};
        RefineSearch(field, true, severalProcessors);
        fieldError +=
            ErrorAt(Kernels(), field.reference, field.source, 2 * width, 8, field.bestX, field.bestY);
        fieldVectors[j][0] = static_cast<int16_t>(field.bestX - 2 * x);
        // bestY is in field half samples, where the macroblock top equals y, so the difference is
        // doubled into frame units.
        fieldVectors[j][1] = static_cast<int16_t>(2 * (field.bestY - y));
      }
      // Field prediction needs a strictly smaller sum of both fields' errors.
      if (fieldError < frameError) {
        error = fieldError;
        motionType = MbFieldPrediction;
        std::memcpy(vectors, fieldVectors, sizeof(vectors));
      }
    }
    if (type == kPictureI) {
      mb.flags = MbIntra;
      mb.fwdVec[0] = vectors[0][0];
      mb.fwdVec[1] = vectors[0][1];
      if (motionType == MbFieldPrediction) {
        mb.fwdVec2[0] = vectors[1][0];
        mb.fwdVec2[1] = vectors[1][1];
      }
      return;
    }
  } else {
    // B procedure: one direction, from the projected candidates.
    const bool forward = picture.forwardReference && (picture.bParity == 1 || !picture.backwardReference);
    direction = forward ? MbForward : MbBackward;
    const MFrame* anchor = forward ? picture.forwardReference : picture.backwardReference;
    const uint8_t* reference = SearchLuma(anchor);
    const MotionSearchSet& set = picture.motion;
    const int rangeX = static_cast<int>(forward ? set.forward_h_range : set.backward_h_range);
    const int rangeY = static_cast<int>(forward ? set.forward_v_range : set.backward_v_range);
    const Window window = SearchWindow(x, y, rangeX, rangeY, width, height);
    // These are the candidates PreparePicture projected into this same record, so it must run
    // before any B macroblock; they are read before the reset below.
    const int16_t* candidate = forward ? mb.fwdVec : mb.bwdVec;
    const int16_t* candidate2 = forward ? mb.fwdVec2 : mb.bwdVec2;
    selects[0] = (forward ? mb.fwdSel : mb.bwdSel) & 1;
    selects[1] = (forward ? mb.fwdSel2 : mb.bwdSel2) & 1;
    const auto search = [&](const uint8_t* ref, const uint8_t* src, int stride, int rows, int hx, int hy,
                            int yScale, int& outX, int& outY) {
      // hx, hy: half-sample position of the candidate (vertical in the
      // search's own line units); yScale 2 for fields.
      if (!wide) {
        outX = hx;
        outY = hy;
        return;
      }
      // The candidate rounds down to full samples and is clamped to the window, whose rows are
      // divided by yScale for fields.
      const int ox = std::clamp(hx >> 1, window.xlo, window.xhi);
      const int oy = std::clamp(hy >> 1, window.ylo / yScale, window.yhi / yScale);
      SearchContext c{&Kernels(),
                      ref,
                      src,
                      stride,
                      rows,
                      std::max(2 * ox - 7, 2 * window.xlo),
                      std::min(2 * ox + 7, 2 * window.xhi),
                      std::max(2 * oy - 7, 2 * (window.ylo / yScale)),
                      std::min(2 * oy + 7, 2 * (window.yhi / yScale)),
                      ox,
                      oy,
                      0};
      // Full-sample steps only, so refined B vectors are whole samples.
      RefineSearch(c, true, false);
      outX = c.bestX;
      outY = c.bestY;
    };
    int fx = 0, fy = 0;
    search(reference, source, width, 16, 2 * x + candidate[0], 2 * y + candidate[1], 1, fx, fy);
    const int frameError = ErrorAt(Kernels(), reference, source, width, 16, fx, fy);
    vectors[0][0] = static_cast<int16_t>(fx - 2 * x);
    vectors[0][1] = static_cast<int16_t>(fy - 2 * y);
    error = frameError;
    if (frameOnly) {
      // For forward frame-only blocks, the zero vector wins a tie with the searched one.
      if (forward && ErrorAt(Kernels(), reference, source, width, 16, 2 * x, 2 * y) <= error) {
        error = ErrorAt(Kernels(), reference, source, width, 16, 2 * x, 2 * y);
        vectors[0][0] = vectors[0][1] = 0;
      }
    } else {
      int fieldError = 0;
      int16_t fieldVectors[2][2];
      for (int j = 0; j < 2; ++j) {
        const int16_t* c = j ? candidate2 : candidate;
        const uint8_t* ref = reference + selects[j] * width;
        int hx = 0, hy = 0;
        // Field j is predicted from the reference field selects[j]. The candidate's vertical part
        // is halved into field units, with y as the macroblock top in field half samples.
        search(ref, source + j * width, 2 * width, 8, 2 * x + c[0], y + c[1] / 2, 2, hx, hy);
        fieldError += ErrorAt(Kernels(), ref, source + j * width, 2 * width, 8, hx, hy);
        fieldVectors[j][0] = static_cast<int16_t>(hx - 2 * x);
        fieldVectors[j][1] = static_cast<int16_t>(2 * (hy - y));
      }
      // Unlike the P procedure, a tie goes to field prediction.
      if (!(frameError < fieldError)) {
        error = fieldError;
        motionType = MbFieldPrediction;
        std::memcpy(vectors, fieldVectors, sizeof(vectors));
      }
    }
  }

  const int activity = Kernels().Variance16x16(source, width);
  // The reset drops the B candidates and any values left from the P procedure before the final
  // record is written.
  ResetRecord(mb);
  // Intra only when the error exceeds two thirds of the variance and is at least 2304, a mean
  // squared difference of 9 over the 256 samples; e.g. activity 100 with error 2000 stays inter.
  if (3 * static_cast<int64_t>(error) > 2 * static_cast<int64_t>(activity) && error >= 2304) {
    mb.flags = MbIntra;
    return;
  }
  mb.flags = direction | motionType;
  mb.bestError = error;
  int16_t* first = direction == MbForward ? mb.fwdVec : mb.bwdVec;
  int16_t* second = direction == MbForward ? mb.fwdVec2 : mb.bwdVec2;
  first[0] = vectors[0][0];
  first[1] = vectors[0][1];
  // Field selects are written only for field prediction; frame prediction leaves 0 and 1 from the
  // reset.
  if (motionType == MbFieldPrediction) {
    second[0] = vectors[1][0];
    second[1] = vectors[1][1];
    if (direction == MbForward) {
      mb.fwdSel = selects[0];
      mb.fwdSel2 = selects[1];
    } else {
      mb.bwdSel = selects[0];
      mb.bwdSel2 = selects[1];
    }
  }
}

std::unique_ptr<MMotionEstimator> CreateMotionEstimator(const MEncoderParameters* params,
                                                        const MCpuInfo& cpu) {
  // With me_level 0 or below, or a coded size under 128 in either dimension, only zero vectors are
  // tried.
  if (params->me_level <= 0 || params->coded_width < 128 || params->coded_height < 128) {
    return std::make_unique<MZeroMotionEstimator>(params, cpu);
  }
  return std::make_unique<MSMMMotionEstimator>(params, cpu);
}
