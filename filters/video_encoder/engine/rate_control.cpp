#include "filters/video_encoder/engine/rate_control.h"

#include <algorithm>
#include <cstdlib>

#include "filters/video_encoder/engine/block_coding.h"
#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/macroblock_info.h"
#include "filters/video_encoder/kernels/kernel_table.h"

const MQualityRow kQualityTable[kQualityLevels] = {
    {13, 21, 13, 22, 13, 23, 265, 39, 50}, {12, 19, 12, 20, 11, 21, 265, 41, 33},
    {10, 17, 10, 18, 10, 19, 265, 44, 32}, {8, 15, 8, 16, 8, 17, 265, 46, 28},
    {7, 13, 7, 14, 7, 15, 265, 48, 25},    {6, 11, 6, 12, 6, 13, 265, 50, 22},
    {5, 9, 5, 10, 5, 11, 265, 55, 17},     {3, 7, 3, 8, 3, 9, 265, 74, 13},
    {1, 5, 1, 6, 2, 7, 265, 111, 9},       {1, 4, 1, 5, 2, 6, 265, 133, 7},
    {1, 3, 1, 3, 1, 4, 265, 148, 6},
};

namespace {

// Index 0, 1, 2 for I, P, B pictures.
int TypeIndex(const MFrame& picture) {
  return std::clamp(static_cast<int>(picture.pictureType), 1, 3) - 1;
}

void LevelPair(const MQualityRow& row, int typeIndex, int& qMin, int& qMax) {
  switch (typeIndex) {
    case 0:
      qMin = row.iMin;
      qMax = row.iMax;
      break;
    case 1:
      qMin = row.pMin;
      qMax = row.pMax;
      break;
    default:
      qMin = row.bMin;
      qMax = row.bMax;
      break;
  }
}

// Scale between 2 x qMin and 2 x qMax by the macroblock's share of the
// reference activity: a macroblock of mean activity gets qMin + qMax.
int SpreadByActivity(int qMin, int qMax, int64_t mbCount, int64_t activity, int64_t reference) {
  if (reference == 0) return 2 * qMin;
  const int64_t v = 2 * qMin + (qMax - qMin) * mbCount * activity / reference;
  if (v <= 2 * qMin) return 2 * qMin;
  if (v >= 2 * qMax) return 2 * qMax;
  return static_cast<int>(v);
}

}  // namespace

int MapQuantiser(const MFrame& picture, int q) {
  if (picture.qScaleType == 0) {
    if (q <= 1) return 2;
    if (q >= 63) return 62;
    return q & ~1;
  }
  if (q <= 0) return 1;
  return NonLinearScale(NonLinearScaleCode(std::min(q, 112)));
}

void MRateControl::SetVbvDelay(MFrame& picture) {
  picture.vbvDelay = 0xFFFF;
}

int64_t MRateControl::Activity(const MFrame& picture, int index) const {
  const int32_t a = picture.macroblocks[index].activity;
  if (a >= 0) return a;
  const int mbWidth = params_->mb_width;
  const int stride = picture.width;
  const uint8_t* block = picture.planeY + 16 * (index % mbWidth) + 16 * (index / mbWidth) * stride;
  return kernels_->Variance16x16(block, stride);
}

// --- MDummyRateControl -------------------------------------------------------

int MDummyRateControl::PreparePicture(MFrame& picture) {
  current_ = MapQuantiser(picture, q_[TypeIndex(picture)]);
  return current_;
}

// --- CProfRC -----------------------------------------------------------------

namespace {

constexpr int64_t kUnit = 1024;            // fixed-point unit of the decoder-buffer factor
constexpr int64_t kFactorMax = 8 * kUnit;  // a quantiser rises eightfold at most
// Bits the cheapest coded macroblock still takes (DC sizes and end-of-block
// codes of six blocks at the coarsest scale), and a skipped slice's.
constexpr int64_t kLeastIntraMacroblockBits = 48;
constexpr int64_t kSkippedSliceBits = 64;

}  // namespace

void CProfRC::Init() {
  const int64_t start = int64_t{MacroblockCount()} * 4'000'000;
  saved_[0] = saved_[1] = saved_[2] = start;
  // The decoder buffer of the sequence header: the rate it carries (units
  // of 400 bit/s, rounded up) and vbv_buffer_size x 16,384 bits; it starts
  // full, as a decoder of a variable-rate stream waits for that.
  const int64_t declaredRate = static_cast<int64_t>((params_->max_bit_rate + 399) / 400 * 400);
  vbvCapacity_ = int64_t{params_->vbv_buffer_size} * 16'384;
  vbvPerPicture_ = declaredRate * 1001 / std::max<int64_t>(1, params_->frame_rate_x1001);
  vbvFullness_ = vbvCapacity_;
  previousEnd_ = writer_->BitsWritten();
}

void CProfRC::StartGop(int pCount, int bCount) {
  // Sizes of the last P and B pictures against the last I picture (x 1024),
  // in 32-bit unsigned arithmetic.
  uint32_t rP = 512;
  uint32_t rB = 256;
  if (typeBits_[0] != 0) {
    rP = typeBits_[1] * 1024u / typeBits_[0];
    rB = typeBits_[2] * 1024u / typeBits_[0];
  }
  const uint64_t budget =
      static_cast<uint64_t>(pCount + bCount + 1) * params_->bit_rate * 1001 / params_->frame_rate_x1001;
  iTarget_ = static_cast<int64_t>(budget * 1024) / (int64_t{rP} * pCount + int64_t{rB} * bCount + 1024);
  if (carry_ > 0) iTarget_ += carry_;
  typeBits_[0] = typeBits_[1] = typeBits_[2] = 0;
}

void CProfRC::BeginPicture(MFrame& picture) {
  pictureStart_ = writer_->BitsWritten();
  if (picture.pictureType != 1 && emergency_ > 0) {
    picture.skipFlag = 1;
    --emergency_;
  }
}

int64_t CProfRC::PredictedBits(int level, int64_t activity) const {
  const int64_t mbCount = MacroblockCount();
  const MQualityRow& row = kQualityTable[level];
  // The offset is a signed 32-bit product: beyond 1,095 macroblocks it wraps
  // negative, and the prediction grows with the activity from there.
  const auto w = static_cast<int32_t>(static_cast<uint32_t>(row.k6) * static_cast<uint32_t>(mbCount) * 7400u);
  return static_cast<int32_t>(std::max<int64_t>(0, (activity - w) / (row.k8 * mbCount)) + row.k7 * mbCount);
}

int CProfRC::ChooseLevel(int64_t activity, int64_t target) const {
  int best = 0;
  int64_t bestDistance = INT64_MAX;
  for (int level = 0; level < kQualityLevels; ++level) {
    const int64_t distance = std::llabs(target - PredictedBits(level, activity));
    if (distance < bestDistance) {
      bestDistance = distance;
      best = level;
    }
  }
  return best;
}

int CProfRC::PreparePicture(MFrame& picture) {
  {
    MAutoLock lock(activityLock_);
    activitySum_ = 0;
  }
  const int type = TypeIndex(picture);
  reference_ = saved_[type];
  if (type == 0) {
    const int level = ChooseLevel(reference_, iTarget_);
    quality_ = (level + quality_ + 1) / 2;
  }
  LevelPair(kQualityTable[quality_], type, qMin_, qMax_);
  return 0;
}

int CProfRC::KeepDecoderBuffer(MFrame& picture, int index, int64_t used, int q) const {
  const int64_t mbCount = MacroblockCount();
  // What this picture, with the headers before it, may take so that it is
  // wholly in the buffer when it is decoded, less a quarter picture period of
  // arrivals kept for the next one.
  const int64_t spent = (pictureStart_ - previousEnd_) + used;
  const int64_t room = vbvFullness_ - vbvPerPicture_ / 4;
  // The quantiser rises with the picture's projected size beyond that.
  if (index >= params_->mb_width && room > 0) {
    const int64_t projected = spent * mbCount / index;
    if (projected > room) {
      const int64_t factor = std::min(kFactorMax, kUnit * projected / room);
      q = static_cast<int>(std::min<int64_t>(112, (q * factor + kUnit / 2) / kUnit));
    }
  }
  // At the limit: the coarsest scale, and the rest of a P or B picture
  // skipped.
  if (spent + (mbCount - index) * kLeastIntraMacroblockBits >= room) q = 112;
  const int64_t rows = params_->mb_rows - index / params_->mb_width;
  if (picture.pictureType != 1 && spent + rows * kSkippedSliceBits >= room) {
    picture.skipFlag = 1;
    q = 112;
  }
  return q;
}

int CProfRC::MacroblockQuantiser(MFrame& picture, int index) {
  const int64_t a = Activity(picture, index);
  int q = SpreadByActivity(qMin_, qMax_, MacroblockCount(), a, reference_);
  const auto used = static_cast<uint32_t>(writer_->BitsWritten() - pictureStart_);
  if (picture.pictureType == 1) {
    if (used > 716'800) q = 42;
    if (used >= 768'000) {
      q = 56;
      emergency_ = 1;
    }
  } else {
    if (used > 614'400) q = 48;
    if (used >= 665'600) {
      q = 56;
      picture.skipFlag = 1;
      emergency_ = 1;
    }
  }
  q = KeepDecoderBuffer(picture, index, used, q);
  {
    MAutoLock lock(activityLock_);
    activitySum_ += a;
  }
  return MapQuantiser(picture, q);
}

void CProfRC::EndPicture(MFrame& picture) {
  const int type = TypeIndex(picture);
  saved_[type] = activitySum_;
  const auto bits = static_cast<uint32_t>(writer_->BitsWritten() - pictureStart_);
  typeBits_[type] = typeBits_[type] == 0 ? bits : (typeBits_[type] + bits) / 2;
  if (type == 0) carry_ = (iTarget_ + carry_ - int64_t{bits}) / 2;
  carry_ = std::clamp<int64_t>(carry_, -int64_t{bits}, 4 * int64_t{bits});
  int64_t sum = 0;
  for (int i = 0; i < 5; ++i) {
    recent_[i] = recent_[i + 1];
    sum += recent_[i];
  }
  recent_[5] = bits;
  sum += bits;
  if (sum > 3'621'888) emergency_ = sum < 4'608'000 ? 1 : (sum >= 5'529'600 ? 3 : 2);

  // The whole picture with the headers before it leaves the decoder buffer
  // when it is due; a picture period of arrivals follows.
  const int64_t end = writer_->BitsWritten();
  const int64_t total = end - previousEnd_;
  previousEnd_ = end;
  vbvFullness_ = std::min(vbvCapacity_, vbvFullness_ - total + vbvPerPicture_);
}

// --- MConstQualityRateControl -------------------------------------------------

void MConstQualityRateControl::Init() {
  const int64_t start = int64_t{MacroblockCount()} * 4'000'000;
  saved_[0] = saved_[1] = saved_[2] = start;
  // The table has rows 0..10 only; a level beyond them would be read past
  // its end.
  quality_ = std::clamp(params_->quality_level, 0, kQualityLevels - 1);
}

int MConstQualityRateControl::MacroblockQuantiser(MFrame& picture, int index) {
  const int type = TypeIndex(picture);
  int qMin = 0;
  int qMax = 0;
  LevelPair(kQualityTable[quality_], type, qMin, qMax);
  const int64_t a = Activity(picture, index);
  activitySum_ += a;
  return MapQuantiser(picture, SpreadByActivity(qMin, qMax, MacroblockCount(), a, saved_[type]));
}

void MConstQualityRateControl::EndPicture(MFrame& picture) {
  saved_[TypeIndex(picture)] = activitySum_;
}

// --- CSceneChangeDetector -----------------------------------------------------

CSceneChangeDetector::CSceneChangeDetector(int width, int height)
    : sumThreshold_(int64_t{width} * height / 256), runningSum_(int64_t{width} * height / 512) {}

int CSceneChangeDetector::Detect(const MFrame& picture) {
  uint32_t* hist = histogram_[current_];
  const uint32_t* previous = histogram_[current_ ^ 1];
  std::fill(hist, hist + 256, 0u);
  const int width = picture.width;
  const int height = picture.height;
  for (int y = 0; y + 8 <= height; y += 8) {
    const uint8_t* line = picture.planeY + static_cast<ptrdiff_t>(y) * width;
    for (int x = 0; x < width; x += 8) ++hist[line[x]];
  }
  int64_t sum = 0;
  for (int b = 10; b <= 245; ++b) sum += std::llabs(int64_t{hist[b]} - int64_t{previous[b]});

  int64_t r1;
  if (runningSum_ == 0) {
    r1 = sum == 0 ? 0 : ratioFloor_;
  } else {
    r1 = std::llabs(sum - runningSum_) * 1024 / runningSum_;
  }
  int64_t r2;
  if (runningRatio_ == 0) {
    r2 = r1 == 0 ? 0 : changeFloor_;
  } else {
    r2 = std::llabs(r1 - runningRatio_) * 1024 / runningRatio_;
  }
  int result = 0;
  if (sum > sumThreshold_) result = (r1 >= ratioFloor_ && r2 >= changeFloor_) ? 1 : 2;
  runningSum_ = (sum + 3 * runningSum_) / 4;
  runningRatio_ = (r1 + 3 * runningRatio_) / 4;
  current_ ^= 1;
  return result;
}
