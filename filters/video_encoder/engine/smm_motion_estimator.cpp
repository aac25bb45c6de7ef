/*
 * Estimates one motion vector per macroblock by growing regions out from a few well-matched seeds.
 * SetPictures point-samples the current and reference pictures to eighth and quarter scale and
 * cuts the current ones into 8 x 8 blocks. Search then, for the frame or for each field pairing,
 * matches sparse eighth-scale seeds, refines them at quarter scale, searches the 2 x 2 macroblocks
 * under the best block at full resolution, and lets Propagate spread accepted vectors to
 * neighbours through SAD-classed FIFO buckets. Three passes with looser thresholds reseed the
 * areas not yet reached, and a clean-up gives each still undecided macroblock a vector from its
 * decided neighbours. Init must run before SetPictures, and SetPictures before Search.
 */
#include "filters/video_encoder/engine/smm_motion_estimator.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "filters/video_encoder/engine/motion_vectors.h"
#include "filters/video_encoder/kernels/kernel_table.h"

namespace {

// 192 over 64 decimated samples is a mean difference of 3 per sample.
constexpr int kBlockZeroLimit = 3 * 8 * 8;  // a decimated block this close stays at its vector
// Also a mean of 3 per sample over 16 x 16; field searches halve it to 384 for their 16 x 8
// macroblocks.
constexpr int kMacroblockZeroLimit = 768;   // a macroblock this close takes the zero vector
// Also the upper edge of Push's middle bucket.
constexpr int kSeedLimit = 19200;           // seeds worse than this start nothing
// PrepareLevel shortens a level to whole rows that fit under this count.
constexpr int kMaxBlocks = 8640;            // per level
// Push drops entries past this count.
constexpr size_t kBucketCapacity = 1999;

// Rounds up to a multiple of 16, e.g. 90 becomes 96; used for plane strides.
int RoundUp16(int v) {
  return (v + 15) & ~15;
}

}  // namespace

// Returns 1, or -1 when allocation fails; a nonzero mode selects field mode and the fourth
// argument is ignored.
int SMMotionEstimator::Init(int w, int h, int meLevel, int, int mode) {
  // Field mode searches each field as a picture of every other line; its
  // macroblocks are 16 x 8 field samples, each frame macroblock holding one
  // of each parity.
  fieldMode = mode != 0;
  lineFactor = 1 + fieldMode;
  width = w;
  height = h;
  lineDistance = w * lineFactor;
  lines = h / lineFactor;
  mbWidth = w / 16;
  // Counts frame macroblock rows in both modes: 576 lines give 36 either way (288 << 1 / 16 or 576
  // / 16).
  mbRows = ((h / lineFactor) << fieldMode) / 16;
  macroblockCount = mbWidth * mbRows;
  blockSize = 16;
  blockLines = 16 / lineFactor;
  exhaustive_ = meLevel == 3;
  try {
    const auto count = static_cast<size_t>(macroblockCount);
    reliable.assign(count, 0);
    final.assign(count, 0);
    visited.assign(count, 0);
    cleared.assign(count, 0);
    sad.assign(count, 0);
    const int stride8 = RoundUp16(w / 8), lines8 = h / 8;
    const int stride4 = RoundUp16(w / 4), lines4 = h / 4;
    // Four planes end to end: current and reference at eighth scale, then at quarter scale. For
    // 720 x 576 the strides are 96 and 192, giving 2 x 96 x 72 + 2 x 192 x 144 + 64 = 69,184
    // bytes.
    planes_.assign(2 * static_cast<size_t>(stride8) * lines8 + 2 * static_cast<size_t>(stride4) * lines4 + 64,
                   0);
    uint8_t* p = planes_.data();
    cur8_ = p;
    ref8_ = cur8_ + static_cast<size_t>(stride8) * lines8;
    cur4_ = ref8_ + static_cast<size_t>(stride8) * lines8;
    ref4_ = cur4_ + static_cast<size_t>(stride4) * lines4;
    // The planes hold the picture's decimated copy, or in field mode the
    // two fields' copies one after the other.
    for (Level* level : levels_) {
      level[0] = Level{};
      level[0].shift = 3;
      level[0].planeStride = stride8;
      level[0].planeLines = lines >> 3;
      level[1] = Level{};
      level[1].shift = 2;
      level[1].planeStride = stride4;
      level[1].planeLines = lines >> 2;
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Until a pair of pictures arrives, a call to SetPictures without a reference changes nothing.
  haveCurrent_ = false;
  return 1;
}

namespace {

// Point sampling, with no averaging: keeps the top-left sample of each step x step area, and
// lineDistance steps over the other field's lines in field mode.
void Decimate(const uint8_t* picture, int width, int lines, int lineDistance, int shift, uint8_t* plane,
              int stride) {
  const int step = 1 << shift;
  for (int j = 0; j < lines / step; ++j)
    for (int i = 0; i < width / step; ++i)
      plane[j * stride + i] = picture[static_cast<ptrdiff_t>(j) * step * lineDistance + i * step];
}

}  // namespace

void SMMotionEstimator::SetPictures(const uint8_t* current, const uint8_t* reference) {
  const auto decimate = [this](const uint8_t* picture, uint8_t* plane8, uint8_t* plane4) {
    for (int parity = 0; parity <= fieldMode; ++parity) {
      // The bottom field starts one line, width samples, into the picture.
      const uint8_t* field = picture + static_cast<ptrdiff_t>(parity) * width;
      const Level* level = levels_[parity];
      Decimate(field, width, lines, lineDistance, 3, PlaneOf(plane8, level[0], parity), level[0].planeStride);
      Decimate(field, width, lines, lineDistance, 2, PlaneOf(plane4, level[1], parity), level[1].planeStride);
    }
  };
  if (reference) {
    decimate(reference, ref8_, ref4_);
    reference_ = reference;
  } else {
    if (!haveCurrent_) return;
    std::swap(cur8_, ref8_);
    std::swap(cur4_, ref4_);
    reference_ = current_;
  }
  decimate(current, cur8_, cur4_);
  current_ = current;
  haveCurrent_ = true;
  // The levels are cut again from the new current planes on every call.
  for (int parity = 0; parity <= fieldMode; ++parity) {
    Level* level = levels_[parity];
    PrepareLevel(level[0], PlaneOf(cur8_, level[0], parity));
    PrepareLevel(level[1], PlaneOf(cur4_, level[1], parity));
  }
}

void SMMotionEstimator::PrepareLevel(Level& level, const uint8_t* plane) {
  // A block is 8 decimated samples wide, so it covers 64 full samples at eighth scale and 32 at
  // quarter scale.
  const int step = 8 << level.shift;
  level.blocksPerRow = width / step;
  level.rows = lines / step;
  if (level.Count() > kMaxBlocks) level.rows = kMaxBlocks / std::max(1, level.blocksPerRow);
  const auto count = static_cast<size_t>(level.Count());
  level.x.resize(count);
  level.y.resize(count);
  level.samples.resize(count * 64);
  level.vx.assign(count, 0);
  level.vy.assign(count, 0);
  level.visited.assign(count, 0);
  // Each block's 64 samples are copied contiguously; x and y are kept in full-resolution units of
  // the frame or field.
  for (int r = 0; r < level.rows; ++r) {
    for (int c = 0; c < level.blocksPerRow; ++c) {
      const int b = r * level.blocksPerRow + c;
      level.x[b] = static_cast<int16_t>(c * step);
      level.y[b] = static_cast<int16_t>(r * step);
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
          level.samples[static_cast<size_t>(b) * 64 + j * 8 + i] =
              plane[(r * 8 + j) * level.planeStride + c * 8 + i];
    }
  }
}

// px and py are in decimated samples of the reference plane of referenceParity_.
int SMMotionEstimator::BlockSad(const Level& level, int block, int px, int py) const {
  const uint8_t* reference =
      PlaneOf(level.shift == 3 ? ref8_ : ref4_, level, referenceParity_) + py * level.planeStride + px;
  const uint8_t* samples = &level.samples[static_cast<size_t>(block) * 64];
  int sum = 0;
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) sum += std::abs(reference[j * level.planeStride + i] - samples[j * 8 + i]);
  return sum;
}

// vx and vy go in and come out in full samples. The window is ±rx by ±ry decimated samples around
// the block's position shifted by the vector, clamped to the plane, and the first smallest SAD in
// raster order wins. At quarter scale with rx 4 this covers ±16 samples in steps of 4.
int SMMotionEstimator::LevelSearch(const Level& level, int block, int rx, int ry, int& vx, int& vy) const {
  const int bx = level.x[block] >> level.shift;
  const int by = level.y[block] >> level.shift;
  const int cx = bx + (vx >> level.shift);
  const int cy = by + (vy >> level.shift);
  const int maxX = (width >> level.shift) - 8;
  const int maxY = (lines >> level.shift) - 8;
  int best = INT_MAX;
  int bestX = bx, bestY = by;
  for (int y = std::max(0, cy - ry); y <= std::min(maxY, cy + ry); ++y) {
    for (int x = std::max(0, cx - rx); x <= std::min(maxX, cx + rx); ++x) {
      const int s = BlockSad(level, block, x, y);
      if (s < best) {
        best = s;
        bestX = x;
        bestY = y;
      }
    }
  }
  // Reached only when clamping leaves the window empty; vx and vy then come back as passed.
  if (best == INT_MAX) return BlockSad(level, block, bx, by);  // window outside: keep the zero vector's cost
  vx = (bestX - bx) << level.shift;
  vy = (bestY - by) << level.shift;
  return best;
}

int SMMotionEstimator::MacroblockZeroSad(int mb) const {
  const int x = 16 * (mb % mbWidth);
  const int y = blockLines * (mb / mbWidth);
  // 65536 is above either zero limit, so such a macroblock is never decided at zero.
  if (x + 16 > width || y + blockLines > lines) return 65536;
  const ptrdiff_t offset = static_cast<ptrdiff_t>(y) * lineDistance + x;
  return kernels_->Sad16[0](ReferenceLines() + offset, CurrentLines() + offset, lineDistance, blockLines);
}

// Tests offsets from -range up to range - 1: range 2 gives dx and dy of -2 to +1, 16 positions.
// Positions outside the picture are skipped.
SMMotionEstimator::MacroblockResult SMMotionEstimator::MacroblockSearch(int mb, int vx, int vy, int rangeX,
                                                                        int rangeY) const {
  // Equal sad and mean, so callers never mark the result reliable (8192 < 2048 fails).
  if (rangeX == 0 || rangeY == 0) return {8192, 8192, vx, vy};
  const int x = 16 * (mb % mbWidth);
  const int y = blockLines * (mb / mbWidth);
  const Sad16Fn sad16 = kernels_->Sad16[0];
  const uint8_t* source = CurrentLines() + static_cast<ptrdiff_t>(y) * lineDistance + x;
  const uint8_t* reference = ReferenceLines();
  MacroblockResult result{INT_MAX, 0, vx, vy};
  int64_t total = 0;
  int count = 0;
  for (int dy = -rangeY; dy < rangeY; ++dy) {
    const int py = y + vy + dy;
    if (py < 0 || py > lines - blockLines) continue;
    for (int dx = -rangeX; dx < rangeX; ++dx) {
      const int px = x + vx + dx;
      if (px < 0 || px > width - 16) continue;
      const int s =
          sad16(reference + static_cast<ptrdiff_t>(py) * lineDistance + px, source, lineDistance, blockLines);
      total += s;
      ++count;
      if (s < result.sad) result = {s, 0, vx + dx, vy + dy};
    }
  }
  if (count == 0) return {65536, 65536, vx, vy};
  // Callers mark a result reliable when the best SAD is below a quarter of this mean, that is,
  // when the minimum stands out.
  result.meanSad = static_cast<int>(total / count);
  return result;
}

void SMMotionEstimator::Push(const Entry& e) {
  // Bucket 0 holds SADs up to 2560, bucket 1 up to 19200, bucket 2 the rest.
  const int bucket = e.sad <= 2560 ? 0 : (e.sad <= 19200 ? 1 : 2);
  if (buckets_[bucket].size() < kBucketCapacity) buckets_[bucket].push_back(e);
}

// Only the front of the lowest non-empty bucket is tested. Entries within a bucket are in arrival
// order, not sorted, so a front above the threshold ends the loop even when later entries are
// lower. Returns the bucket index or -1.
int SMMotionEstimator::FrontBelow(int threshold, Entry& e) const {
  for (int b = 0; b < 3; ++b) {
    if (buckets_[b].empty()) continue;
    if (buckets_[b].front().sad > threshold) return -1;
    e = buckets_[b].front();
    return b;
  }
  return -1;
}

void SMMotionEstimator::Decide(int mb, int vx, int vy, int s) {
  final[mb] = 1;
  vectorSet->vectors[mb] = {static_cast<int16_t>(vx), static_cast<int16_t>(vy)};
  sad[mb] = s;
}

// Tests the macroblock's top-left corner moved by the vector, and zeroes each component
// separately; a macroblock at x 0 with v.x -8 gets v.x 0.
void SMMotionEstimator::KeepInside(int mb) {
  const int x = 16 * (mb % mbWidth);
  const int y = blockLines * (mb / mbWidth);
  MVector16& v = vectorSet->vectors[mb];
  if (x + v.x < 0 || x + v.x >= width) v.x = 0;
  if (y + v.y < 0 || y + v.y >= lines) v.y = 0;
}

void SMMotionEstimator::SeedMacroblocks(int quarterBlock, int vx, int vy, int range) {
  const Level& level = levels_[currentParity_][1];
  // Macroblock coordinates of the quarter block's top-left corner; the 2 x 2 macroblocks from
  // there are tried.
  const int mx = level.x[quarterBlock] / 16;
  const int my = level.y[quarterBlock] / blockLines;
  Entry best{-1, INT_MAX, 0, 0};
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      if (mx + i >= mbWidth || my + j >= mbRows) continue;
      const int mb = (my + j) * mbWidth + mx + i;
      if (final[mb]) continue;
      const int z = MacroblockZeroSad(mb);
      Entry e{mb, z, 0, 0};
      if (z < (kMacroblockZeroLimit >> fieldMode)) {
        Decide(mb, 0, 0, z);
      } else {
        // The vertical range is halved for field lines.
        const MacroblockResult r = MacroblockSearch(mb, vx, vy, range, range / lineFactor);
        reliable[mb] = r.sad < r.meanSad / 4;
        vectorSet->vectors[mb] = {static_cast<int16_t>(r.vx), static_cast<int16_t>(r.vy)};
        sad[mb] = r.sad;
        e = {mb, r.sad, r.vx, r.vy};
      }
      if (e.sad < best.sad) best = e;
    }
  }
  // Only the best of the four is queued. The others keep their vector and SAD but stay undecided,
  // for propagation or the clean-up.
  if (best.mb >= 0) Push(best);
}

void SMMotionEstimator::Propagate(int threshold) {
  Level& quarter = levels_[currentParity_][1];
  Entry e;
  int bucket;
  // The entry keeps its place in its bucket until its neighbours are pushed.
  while ((bucket = FrontBelow(threshold, e)) >= 0) {
    // Seed entries arrive undecided; they are decided when taken from the queue.
    if (!final[e.mb]) Decide(e.mb, e.vx, e.vy, e.sad);
    const int column = e.mb % mbWidth;
    const int row = e.mb / mbWidth;
    // The quarter block holding this macroblock: 32 lines per quarter row, so frame macroblock row
    // 5 gives 5 x 16 / 32 = 2.
    const int qx = column / 2, qy = row * blockLines / 32;
    if (qx < quarter.blocksPerRow && qy < quarter.rows) quarter.visited[qy * quarter.blocksPerRow + qx] = 1;
    const int neighbours[4][2] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}};  // above, right, below, left
    for (const auto& n : neighbours) {
      const int c = column + n[0], r = row + n[1];
      if (c < 0 || c >= mbWidth || r < 0 || r >= mbRows) continue;
      const int mb = r * mbWidth + c;
      if (final[mb]) continue;
      // The entry's vector is the neighbour's prediction before it is tested.
      vectorSet->vectors[mb] = {static_cast<int16_t>(e.vx), static_cast<int16_t>(e.vy)};
      visited[mb] = 1;
      const int z = MacroblockZeroSad(mb);
      if (z < (kMacroblockZeroLimit >> fieldMode)) {
        Decide(mb, 0, 0, z);
        Push({mb, z, 0, 0});
        continue;
      }
      // Window -2 to +1 around the entry's vector in each direction.
      const MacroblockResult result = MacroblockSearch(mb, e.vx, e.vy, 2, 2);
      reliable[mb] = result.sad < result.meanSad / 4;
      if (result.sad < threshold) {
        Decide(mb, result.vx, result.vy, result.sad);
        Push({mb, result.sad, result.vx, result.vy});
      } else {
        // A neighbour that fails stays undecided with a zero vector, and another entry can still
        // reach it later.
        vectorSet->vectors[mb] = {0, 0};
      }
    }
    buckets_[bucket].pop_front();
  }
}

int SMMotionEstimator::Search(CSetMotionVectors& set) {
  if (!fieldMode) {
    SearchPicture(set);
  } else {
    const int selected = set.SelectSet(0);
    // Set n pairs current field n >> 1 with reference field n & 1: top from top, top from bottom,
    // bottom from top, bottom from bottom.
    for (int n = 0; n < 4 && n < set.SetCount(); ++n) {
      set.SelectSet(n);
      currentParity_ = n >> 1;
      referenceParity_ = n & 1;
      SearchPicture(set);
    }
    currentParity_ = referenceParity_ = 0;
    // The set selected before the search is selected again when SelectSet(0) returned one.
    if (selected >= 0) set.SelectSet(selected);
  }
  ClearMmxState();  // after the SIMD kernels, before any floating-point code
  return 1;
}

void SMMotionEstimator::SearchPicture(CSetMotionVectors& set) {
  vectorSet = &set;
  set.Clear();
  // The set is left cleared when pictures are missing or the set has fewer entries than there are
  // macroblocks.
  if (!haveCurrent_ || !reference_ || set.width * set.height < macroblockCount) return;
  std::fill(reliable.begin(), reliable.end(), 0);
  std::fill(final.begin(), final.end(), 0);
  std::fill(visited.begin(), visited.end(), 0);
  std::fill(cleared.begin(), cleared.end(), 0);
  std::fill(sad.begin(), sad.end(), 0);
  for (auto& bucket : buckets_) bucket.clear();
  for (Level& level : levels_[currentParity_]) {
    std::fill(level.vx.begin(), level.vx.end(), 0);
    std::fill(level.vy.begin(), level.vy.end(), 0);
    std::fill(level.visited.begin(), level.visited.end(), 0);
  }

  Level& eighth = levels_[currentParity_][0];
  Level& quarter = levels_[currentParity_][1];
  const int mbRange = exhaustive_ ? 4 : 2;
  // In quarter-scale samples: ±18 by ±14 is ±72 by ±56 full samples; field mode halves the
  // vertical range to 7.
  const int laterX = exhaustive_ ? 18 : 12;
  const int laterY = (exhaustive_ ? 14 : 12) / lineFactor;
  // Field macroblocks have half the lines, so field thresholds are 1280, 1280 and 7680.
  const int thresholds[3] = {2560 >> fieldMode, 2560 >> fieldMode, 15360 >> fieldMode};

  std::vector<int> seeds;
  const int eighthCount = eighth.Count();
  if (eighthCount > 0) {
    // About 22 seeds spread evenly by index: 99 eighth-scale blocks give k = 5 and seeds 0, 5,
    // ..., 95, twenty in all.
    const int k = (eighthCount + 21) / 22;
    for (int b = 0; b < eighthCount; b += k) seeds.push_back(b);
  }

  for (int pass = 1; pass <= 3; ++pass) {
    for (const int seed : seeds) {
      int quarterBlock = seed;
      int vx = 0, vy = 0;
      int minimum;
      // Seeds are eighth-scale block indices in pass 1 and quarter-scale indices in the later
      // passes.
      if (pass == 1) {
        const int bx = eighth.x[seed] >> 3, by = eighth.y[seed] >> 3;
        const int z = BlockSad(eighth, seed, bx, by);
        minimum = z;
        if (z >= kBlockZeroLimit) {
          // In field mode 1 / 2 is 0, so the eighth-scale field search is horizontal only, ±8
          // samples.
          minimum = LevelSearch(eighth, seed, 1, 1 / lineFactor, vx, vy);
          if (z < minimum) {
            vx = vy = 0;
            minimum = z;
          }
        }
        eighth.vx[seed] = static_cast<int16_t>(vx);
        eighth.vy[seed] = static_cast<int16_t>(vy);
        if (minimum >= kSeedLimit) continue;
        // Continue with the best of the four quarter-scale blocks under it.
        int bestMinimum = INT_MAX;
        // A 64-sample eighth block covers 2 x 2 quarter blocks of 32 samples.
        const int qx0 = eighth.x[seed] / 32, qy0 = eighth.y[seed] / 32;
        for (int j = 0; j < 2; ++j) {
          for (int i = 0; i < 2; ++i) {
            if (qx0 + i >= quarter.blocksPerRow || qy0 + j >= quarter.rows) continue;
            const int q = (qy0 + j) * quarter.blocksPerRow + qx0 + i;
            quarter.visited[q] = 1;
            int qvx = 0, qvy = 0;
            const int z4 = BlockSad(quarter, q, quarter.x[q] >> 2, quarter.y[q] >> 2);
            int m4 = z4;
            if (z4 >= kBlockZeroLimit) {
              qvx = vx;
              qvy = vy;
              // ±4 quarter samples (±16 full) around the eighth-scale vector; if that loses to the
              // zero vector, the search is repeated around zero.
              m4 = LevelSearch(quarter, q, 4, 4 / lineFactor, qvx, qvy);
              if (z4 < m4) {
                qvx = qvy = 0;
                m4 = LevelSearch(quarter, q, 4, 4 / lineFactor, qvx, qvy);
              }
            }
            quarter.vx[q] = static_cast<int16_t>(qvx);
            quarter.vy[q] = static_cast<int16_t>(qvy);
            if (m4 < bestMinimum) {
              bestMinimum = m4;
              quarterBlock = q;
            }
          }
        }
        // None of the four quarter blocks exist, because of row capping at the picture edge.
        if (bestMinimum == INT_MAX) continue;
        minimum = bestMinimum;
        vx = quarter.vx[quarterBlock];
        vy = quarter.vy[quarterBlock];
      } else {
        // Starts from the block's stored vector, which is zero unless an earlier pass searched
        // that block.
        vx = quarter.vx[seed];
        vy = quarter.vy[seed];
        const int z = BlockSad(quarter, seed, (quarter.x[seed] + vx) >> 2, (quarter.y[seed] + vy) >> 2);
        minimum = z;
        if (z >= kBlockZeroLimit) {
          minimum = LevelSearch(quarter, seed, laterX, laterY, vx, vy);
          if (z < minimum) {
            vx = vy = 0;
            minimum = z;
          }
        }
        quarter.vx[seed] = static_cast<int16_t>(vx);
        quarter.vy[seed] = static_cast<int16_t>(vy);
      }
      if (minimum < kSeedLimit) SeedMacroblocks(quarterBlock, vx, vy, mbRange);
    }
    Propagate(thresholds[pass - 1]);
    if (pass == 3) break;

    // New quarter-scale seeds among the blocks propagation has not reached,
    // spread over the picture while many remain.
    std::vector<int> unvisited;
    for (int q = 0; q < quarter.Count(); ++q)
      if (!quarter.visited[q]) unvisited.push_back(q);
    const size_t remaining = unvisited.size();
    seeds.clear();
    for (const int q : unvisited) {
      if (seeds.size() >= 11) break;
      bool accept = true;
      // With more than 11 candidates left, each one must be more than 32 samples from every
      // accepted seed on some axis, which excludes adjacent blocks. With 22 or fewer left, a block
      // in another row and column also passes; with 11 or fewer, every block is taken.
      if (remaining > 11 && !seeds.empty()) {
        for (const int s : seeds) {
          const int dx = std::abs(quarter.x[q] - quarter.x[s]);
          const int dy = std::abs(quarter.y[q] - quarter.y[s]);
          const bool apart = dx > 32 || dy > 32;
          const bool diagonal = remaining <= 22 && dx != 0 && dy != 0;
          if (!apart && !diagonal) {
            accept = false;
            break;
          }
        }
      }
      if (accept) seeds.push_back(q);
    }
    if (seeds.empty()) break;
  }
  // 65536 is above any 16 x 16 SAD (at most 65,280), so every queued entry spreads, and each
  // neighbour with a search position inside the picture is decided.
  Propagate(65536);

  // Clean-up: vectors stay inside the picture; every macroblock still open
  // starts from the weighted mean of its decided neighbours.
  for (int mb = 0; mb < macroblockCount; ++mb) KeepInside(mb);
  // Raster order: macroblocks decided here become final, so later ones can use the ones above and
  // to the left of them.
  for (int mb = 0; mb < macroblockCount; ++mb) {
    if (final[mb]) continue;
    const int column = mb % mbWidth, row = mb / mbWidth;
    int sumX = 0, sumY = 0, weights = 0;
    const int neighbours[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};  // above, left, right, below
    for (const auto& n : neighbours) {
      const int c = column + n[0], r = row + n[1];
      if (c < 0 || c >= mbWidth || r < 0 || r >= mbRows) continue;
      const int nb = r * mbWidth + c;
      if (!final[nb]) continue;
      // Reliable neighbours count fourfold: above (8, 0) reliable and left (0, 4) unreliable give
      // (32, 4) / 5, a mean of (6, 0) after truncation.
      const int w = reliable[nb] ? 4 : 1;
      sumX += w * vectorSet->vectors[nb].x;
      sumY += w * vectorSet->vectors[nb].y;
      weights += w;
    }
    int meanX = vectorSet->vectors[mb].x, meanY = vectorSet->vectors[mb].y;
    if (weights) {
      meanX = sumX / weights;
      meanY = sumY / weights;
    }
    // Range 1 tests only the offsets -1 and 0 on each axis, four positions.
    MacroblockResult result = MacroblockSearch(mb, meanX, meanY, 1, 1);
    // Zero is tried only when the search moved away from a nonzero mean, and it replaces the
    // result only when its SAD is strictly lower.
    if ((result.vx != meanX || result.vy != meanY) && (meanX != 0 || meanY != 0)) {
      const MacroblockResult zero = MacroblockSearch(mb, 0, 0, 1, 1);
      if (zero.sad < result.sad) result = zero;
    }
    Decide(mb, result.vx, result.vy, result.sad);
    reliable[mb] = result.sad < result.meanSad / 4;
    // When no position fits in the picture, the mean vector comes back unchanged, so it is clamped
    // again here.
    KeepInside(mb);
  }
}
