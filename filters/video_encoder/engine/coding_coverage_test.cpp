// A syntax coverage stream for the independent decoder: written directly
// with the engine's header writers and macroblock-layer coders, it carries
// every B-14 and B-15 (run, level) pair and escapes of both kinds, every DC
// size of luma and chroma, every macroblock type of I, P and B pictures,
// every coded block pattern, motion codes of every size at several f_codes,
// frame and field prediction and DCT, skipped macroblocks, macroblock
// escapes and slice_vertical_position_extension (a 2816-line picture).
// ffmpeg must decode it without a message; the intra pictures must decode to
// the samples the coded levels stand for, so a mistyped code that still
// parses is caught as well.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filters/video_encoder/engine/block_coding.h"
#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/generic_stream.h"
#include "filters/video_encoder/engine/macroblock_info.h"
#include "filters/video_encoder/engine/mpeg_tables.h"
#include "filters/video_encoder/engine/quantizer.h"
#include "filters/video_encoder/engine/vlc_tables.h"
#include "filters/video_encoder/kernels/kernel_forms.h"

namespace {

namespace fs = std::filesystem;

std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "popen failed";
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, n);
  const int s = pclose(pipe);
  if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return output;
}

constexpr int kWidth = 576;    // 36 macroblocks: increments up to 35 need an escape
constexpr int kHeight = 2816;  // 176 rows: rows from 128 on need the slice extension
constexpr int kMbWidth = kWidth / 16;
constexpr int kMbRows = kHeight / 16;

using Block = std::array<int16_t, 64>;

// Places (run, level) pairs into intra blocks in scan order. A pair with a
// large level gets a block of its own; small ones share blocks within an
// amplitude budget, so that the decoded samples stay clear of 0 and 255 and
// every level can be read back from them.
std::vector<Block> PackPairs(const std::vector<std::pair<int, int>>& pairs, const uint8_t* scan,
                             const uint16_t* matrix) {
  std::vector<Block> blocks;
  Block block{};
  int position = 1;
  int budget = 0;
  for (const auto& [run, level] : pairs) {
    const int weight = std::abs(level) * 16;  // w x level at the scale of 8 (q / 16 = 1 / 2)
    const bool alone = std::abs(level) > 8;
    if (position + run >= 64 || alone ||
        budget + weight * matrix[scan[std::min(63, position + run)]] / 32 > 4800) {
      if (position > 1) blocks.push_back(block);
      block = Block{};
      position = 1;
      budget = 0;
    }
    position += run;
    block[scan[position]] = static_cast<int16_t>(level);
    budget += weight * matrix[scan[position]] / 32;
    ++position;
    if (alone) {
      blocks.push_back(block);
      block = Block{};
      position = 1;
      budget = 0;
    }
  }
  if (position > 1) blocks.push_back(block);
  return blocks;
}

// Every pair of a table with alternating signs, then escapes: runs beyond
// the table, levels beyond it, and the extremes.
std::vector<std::pair<int, int>> AllPairs(int table, bool mpeg1) {
  std::vector<std::pair<int, int>> pairs;
  int sign = 1;
  for (const auto& e : table ? vlc::DctTableOne() : vlc::DctTableZero()) {
    pairs.emplace_back(e.run, sign * e.level);
    sign = -sign;
  }
  const int extreme = mpeg1 ? 255 : 2047;
  for (const auto& p : std::vector<std::pair<int, int>>{{0, 41},
                                                        {1, -19},
                                                        {2, 6},
                                                        {31, 2},
                                                        {32, 1},
                                                        {62, -1},
                                                        {0, 127},
                                                        {0, -128},
                                                        {3, 200},
                                                        {0, extreme},
                                                        {0, -extreme}})
    pairs.push_back(p);
  return pairs;
}

class CoverageStream {
 public:
  CoverageStream() {
    params_.horizontal_size = kWidth;
    params_.vertical_size = kHeight;
    params_.profile = 8;  // beyond Main level: skip the profile/level checks
    params_.progressive = 0;
    params_.Validate();
    params_.intra_dc_precision = 3;  // 11-bit DC: every DC size
    quantizer_ = CreateQuantizer(&params_, 0);
    quantizer_->PrepareTables();
    quantizer_->SetLevelClip(2047);
    buffer_.resize(4 << 20);
  }
  ~CoverageStream() { delete quantizer_; }

  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> intraPictures;  // expected luma of each I picture

  void Build() {
    Begin();
    headers_.WriteSequenceHeader();
    headers_.WriteSequenceExtension();
    headers_.WriteSequenceDisplayExtension();
    MFrame gop(nullptr);
    headers_.WriteGopHeader(gop, false);
    End();
    IntraPicture(0, 0);
    IntraPicture(1, 1);
    PredictedPicture(3, 1, 1);
    BidirectionalPicture(2, 2, 3);
    PredictedPicture(5, 3, 2);
    BidirectionalPicture(4, 4, 1);
    PredictedPicture(6, 5, 5);
    Begin();
    headers_.WriteSequenceEnd();
    End();
  }

 private:
  void Begin() { writer_.Reset(buffer_.data(), buffer_.size()); }
  void End() {
    writer_.Align();
    ASSERT_FALSE(writer_.Overflowed());
    stream.insert(stream.end(), buffer_.begin(), buffer_.begin() + static_cast<long>(writer_.BytesStored()));
  }

  void PictureHeader(int type, int temporalReference, int intraVlc, int fh, int fv, int bh, int bv) {
    MFrame picture(nullptr);
    picture.pictureType = type;
    picture.temporalReference = static_cast<uint32_t>(temporalReference);
    picture.vbvDelay = 0xFFFF;
    picture.progressiveFrame = 0;
    picture.framePredFrameDct = 0;
    picture.qScaleType = 1;
    picture.intraVlcFormat = static_cast<uint32_t>(intraVlc);
    picture.motion.forward_h_fcode = static_cast<uint32_t>(fh);
    picture.motion.forward_v_fcode = static_cast<uint32_t>(fv);
    picture.motion.backward_h_fcode = static_cast<uint32_t>(bh);
    picture.motion.backward_v_fcode = static_cast<uint32_t>(bv);
    headers_.WritePictureHeader(picture);
  }

  void SliceHeader(int row, int scaleCode) {
    writer_.PutStartCode(0x100u + static_cast<uint32_t>(row & 127) + 1);
    writer_.PutBits(static_cast<uint32_t>(row >> 7), 3);  // slice_vertical_position_extension
    writer_.PutBits(static_cast<uint32_t>(scaleCode), 5);
    writer_.PutBits(0, 1);
  }

  void Type(int pictureType, unsigned flags) {
    const VlcCode c = vlc::MacroblockType(pictureType, flags);
    ASSERT_NE(c.length, 0) << pictureType << " " << flags;
    writer_.PutBits(c.code, c.length);
  }

  // Intra pictures: every pair of one table, every DC size, intra and
  // intra-with-quantiser macroblocks, frame and field DCT.
  void IntraPicture(int temporalReference, int table) {
    Begin();
    PictureHeader(kPictureI, temporalReference, table, 15, 15, 15, 15);
    const std::vector<Block> acBlocks =
        PackPairs(AllPairs(table, false), kAlternateScan, params_.intra_quantiser_matrix);
    std::vector<uint8_t> luma(static_cast<size_t>(kWidth) * kHeight, 0);
    const MBlockCodingMode mode{false, true, table == 1};
    size_t next = 0;
    int dcStep = 0;
    for (int row = 0; row < kMbRows; ++row) {
      // The rows that carry the pairs keep scale 8 and flat DC; the others
      // walk through the DC sizes and the quantiser codes.
      const bool pairRow = row < kPairRows;
      int scaleCode = pairRow ? 8 : 1 + row % 31;
      int scale = NonLinearScale(scaleCode);
      SliceHeader(row, scaleCode);
      int dc[3] = {1024, 1024, 1024};
      for (int column = 0; column < kMbWidth; ++column) {
        const bool quant = !pairRow && (row + column) % 5 == 0;
        const bool fieldDct = (row + column) % 3 == 0;
        PutAddressIncrement(writer_, 1);
        Type(kPictureI, vlc::kMbIntra | (quant ? vlc::kMbQuant : 0));
        writer_.PutBits(fieldDct ? 1 : 0, 1);
        if (quant) {
          scaleCode = 1 + (scaleCode + 6) % 31;
          scale = NonLinearScale(scaleCode);
          writer_.PutBits(static_cast<uint32_t>(scaleCode), 5);
        }
        for (int b = 0; b < 6; ++b) {
          Block block{};
          const int component = b < 4 ? 0 : b - 3;
          if (pairRow) {
            if (b < 4 && next < acBlocks.size()) block = acBlocks[next++];
            block[0] = 1024;
            PutIntraBlock(writer_, block.data(), dc[component], component, mode);
            if (b < 4) Reconstruct(block, scale, column, row, b, fieldDct, luma);
            continue;
          }
          // DC: walk through every size in turn, per component.
          const int size = dcStep++ % 12;
          int diff =
              size == 0 ? 0 : (1 << (size - 1)) + (size > 1 ? 1 : 0) * ((dcStep / 12) % (1 << (size - 1)));
          if (dc[component] + diff > 2047) diff = dc[component] - diff >= 0 ? -diff : 0;
          if (diff == 0 && size != 0) diff = dc[component] >= 1024 ? -(1 << (size - 1)) : (1 << (size - 1));
          block[0] = static_cast<int16_t>(dc[component] + diff);
          PutIntraBlock(writer_, block.data(), dc[component], component, mode);
          if (b < 4) Reconstruct(block, scale, column, row, b, fieldDct, luma);
        }
      }
    }
    ASSERT_EQ(next, acBlocks.size()) << "not every pair was placed";
    intraPictures.push_back(std::move(luma));
    End();
  }

  void Reconstruct(const Block& block, int scale, int column, int row, int b, bool fieldDct,
                   std::vector<uint8_t>& luma) {
    alignas(16) int16_t coefficients[64];
    std::copy(block.begin(), block.end(), coefficients);
    quantizer_->DequantizeIntra(coefficients, scale, 0);
    InverseDct8x8_C(coefficients);
    const int x = 16 * column + 8 * (b & 1);
    const int y = fieldDct ? 16 * row + (b >> 1) : 16 * row + 8 * (b >> 1);
    const int stride = fieldDct ? 2 * kWidth : kWidth;
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        luma[static_cast<size_t>(y) * kWidth + static_cast<size_t>(j) * stride + x + i] =
            static_cast<uint8_t>(std::clamp<int>(coefficients[8 * j + i], 0, 255));
  }

 public:
  // Block origin and line distance of luma block b of a macroblock.
  static void BlockGeometry(int column, int row, int b, bool fieldDct, int& x, int& y, int& stride) {
    x = 16 * column + 8 * (b & 1);
    y = fieldDct ? 16 * row + (b >> 1) : 16 * row + 8 * (b >> 1);
    stride = fieldDct ? 2 * kWidth : kWidth;
  }
  static bool FieldDct(int row, int column) { return (row + column) % 3 == 0; }
  static constexpr int kPairRows = 12;

 private:
  // Motion vector deltas that together use every motion_code (both signs)
  // with the smallest and largest residual of f_code f.
  static std::vector<int> Deltas(int f) {
    std::vector<int> deltas;
    const int r = f - 1;
    for (int m = -16; m <= 16; ++m) {
      if (m == 0) {
        deltas.push_back(0);
        continue;
      }
      for (int residual : {0, (1 << r) - 1}) {
        const int magnitude = ((std::abs(m) - 1) << r) + residual + 1;
        const int delta = m < 0 ? -magnitude : magnitude;
        if (delta <= (16 << r) - 1) deltas.push_back(delta);
        if (r == 0) break;
      }
    }
    return deltas;
  }

  // A non-intra block with a few coefficients; the first is +-1 at run 0
  // in every other block (the short first-coefficient code).
  static Block SmallBlock(int seed) {
    Block block{};
    block[kAlternateScan[seed % 3]] = static_cast<int16_t>(seed % 2 ? 1 : -1);
    block[kAlternateScan[5 + seed % 20]] = static_cast<int16_t>(2 + seed % 4);
    return block;
  }

  void CodedBlocks(int cbp, int seed) {
    const VlcCode pattern = vlc::kCodedBlockPattern[cbp];
    writer_.PutBits(pattern.code, pattern.length);
    for (int b = 0; b < 6; ++b) {
      if (cbp & (32 >> b)) {
        const Block block = SmallBlock(seed + b);
        PutNonIntraBlock(writer_, block.data(), {});
      }
    }
  }

  // P pictures: every P macroblock type, every coded block pattern, field
  // and frame motion, every motion code of the picture's f_codes, runs of
  // skipped macroblocks long enough for escapes.
  void PredictedPicture(int temporalReference, int fh, int fv) {
    Begin();
    PictureHeader(kPictureP, temporalReference, 0, fh, fv, 15, 15);
    const std::vector<int> dx = Deltas(fh);
    std::vector<int> dy = Deltas(fv);
    std::reverse(dy.begin(), dy.end());
    size_t step = 0;
    int cbp = 1;
    for (int row = 0; row < kMbRows; ++row) {
      SliceHeader(row, 10);
      int dc[3] = {1024, 1024, 1024};  // reset by every non-intra macroblock
      int pmv[2][2] = {};              // [field/first vector][component], forward only
      int vx = 0, vy = 0;
      if (row % 4 == 3) {
        // First and last macroblock coded, 34 skipped between: an escape.
        for (int column : {0, kMbWidth - 1}) {
          PutAddressIncrement(writer_, column == 0 ? 1 : kMbWidth - 1);
          Type(kPictureP, vlc::kMbForward);
          writer_.PutBits(2, 2);    // frame motion
          writer_.PutBits(0x3, 2);  // zero vector
        }
        continue;
      }
      for (int column = 0; column < kMbWidth; ++column) {
        PutAddressIncrement(writer_, 1);
        const int kind = (row * kMbWidth + column) % 9;
        if (kind > 1) dc[0] = dc[1] = dc[2] = 1024;
        // Motion-coded macroblocks keep to the middle columns, where every
        // vector of the f_code keeps the prediction inside the picture.
        const bool middle = column >= 8 && column <= 26 && row >= 8 && row < kMbRows - 8;
        if (kind == 0) {
          Type(kPictureP, vlc::kMbIntra);
          writer_.PutBits(0, 1);  // dct_type
          Block block{};
          block[0] = 1024;
          for (int b = 0; b < 6; ++b)
            PutIntraBlock(writer_, block.data(), dc[b < 4 ? 0 : b - 3], b < 4 ? 0 : b - 3, {});
          std::memset(pmv, 0, sizeof(pmv));
          vx = vy = 0;
        } else if (kind == 1) {
          Type(kPictureP, vlc::kMbIntra | vlc::kMbQuant);
          writer_.PutBits(1, 1);
          writer_.PutBits(7, 5);
          Block block{};
          block[0] = 1000;
          for (int b = 0; b < 6; ++b)
            PutIntraBlock(writer_, block.data(), dc[b < 4 ? 0 : b - 3], b < 4 ? 0 : b - 3, {});
          std::memset(pmv, 0, sizeof(pmv));
          vx = vy = 0;
        } else if (kind == 2 || kind == 3) {
          // No motion compensation, coded (with and without a new quantiser).
          Type(kPictureP, vlc::kMbPattern | (kind == 3 ? vlc::kMbQuant : 0));
          writer_.PutBits(column & 1, 1);  // dct_type
          if (kind == 3) writer_.PutBits(12, 5);
          CodedBlocks(cbp, row + column);
          cbp = cbp % 63 + 1;
          std::memset(pmv, 0, sizeof(pmv));
          vx = vy = 0;
        } else if (kind == 4 && middle) {
          // Field prediction: selects and field vectors.
          Type(kPictureP, vlc::kMbForward | vlc::kMbPattern);
          writer_.PutBits(1, 2);  // field motion
          writer_.PutBits(1, 1);  // field DCT
          for (int n = 0; n < 2; ++n) {
            writer_.PutBits(static_cast<uint32_t>((column + n) & 1), 1);
            const int fieldX = n ? -3 : 5, fieldY = n ? 2 : -1;  // half samples, field lines
            PutMotionDelta(writer_, ReduceMotionDelta(fieldX - pmv[n][0], fh), fh);
            PutMotionDelta(writer_, ReduceMotionDelta(fieldY - (pmv[n][1] >> 1), fv), fv);
            pmv[n][0] = fieldX;
            pmv[n][1] = 2 * fieldY;
          }
          vx = pmv[0][0];
          vy = pmv[0][1];
          CodedBlocks(cbp, row + column);
          cbp = cbp % 63 + 1;
        } else if (middle || kind == 5) {
          // Frame prediction walking through the motion codes.
          const bool coded = kind % 2 == 0;
          const bool quant = kind == 6;
          Type(kPictureP,
               vlc::kMbForward | (coded ? vlc::kMbPattern : 0) | (quant && coded ? vlc::kMbQuant : 0));
          writer_.PutBits(2, 2);
          if (coded) writer_.PutBits(0, 1);
          if (quant && coded) writer_.PutBits(20, 5);
          int nx = 0, ny = 0;
          if (middle) {
            nx = ReduceMotionDelta(vx + dx[step % dx.size()], fh);
            ny = ReduceMotionDelta(vy + dy[step % dy.size()], fv);
            ++step;
          }
          PutMotionDelta(writer_, ReduceMotionDelta(nx - pmv[0][0], fh), fh);
          PutMotionDelta(writer_, ReduceMotionDelta(ny - pmv[0][1], fv), fv);
          pmv[0][0] = pmv[1][0] = vx = nx;
          pmv[0][1] = pmv[1][1] = vy = ny;
          if (coded) {
            CodedBlocks(cbp, row + column);
            cbp = cbp % 63 + 1;
          }
        } else {
          // Motion compensated, not coded, zero vector.
          Type(kPictureP, vlc::kMbForward);
          writer_.PutBits(2, 2);
          PutMotionDelta(writer_, ReduceMotionDelta(-pmv[0][0], fh), fh);
          PutMotionDelta(writer_, ReduceMotionDelta(-pmv[0][1], fv), fv);
          std::memset(pmv, 0, sizeof(pmv));
          vx = vy = 0;
        }
      }
    }
    End();
  }

  // B pictures: every B macroblock type, forward, backward and both, frame
  // and field prediction, skipped macroblocks that repeat the previous one.
  void BidirectionalPicture(int temporalReference, int fh, int fv) {
    Begin();
    PictureHeader(kPictureB, temporalReference, 0, fh, fv, fv, fh);
    static constexpr unsigned kTypes[] = {
        vlc::kMbForward | vlc::kMbBackward,
        vlc::kMbForward | vlc::kMbBackward | vlc::kMbPattern,
        vlc::kMbBackward,
        vlc::kMbBackward | vlc::kMbPattern,
        vlc::kMbForward,
        vlc::kMbForward | vlc::kMbPattern,
        vlc::kMbIntra,
        vlc::kMbForward | vlc::kMbBackward | vlc::kMbPattern | vlc::kMbQuant,
        vlc::kMbForward | vlc::kMbPattern | vlc::kMbQuant,
        vlc::kMbBackward | vlc::kMbPattern | vlc::kMbQuant,
        vlc::kMbIntra | vlc::kMbQuant,
    };
    int cbp = 5;
    for (int row = 0; row < kMbRows; ++row) {
      SliceHeader(row, 9);
      int pmv[2][2][2] = {};  // [r][s][t]
      int dc[3] = {1024, 1024, 1024};
      int increment = 1;
      for (int column = 0; column < kMbWidth; ++column) {
        const unsigned flags = kTypes[(row * 7 + column) % 11];
        const bool previousIntra = column == 0 || (kTypes[(row * 7 + column - 1) % 11] & vlc::kMbIntra);
        // Skip every fourth macroblock when it may repeat its predecessor.
        if (column % 4 == 2 && column != kMbWidth - 1 && !previousIntra) {
          ++increment;
          dc[0] = dc[1] = dc[2] = 1024;
          continue;
        }
        if (!(flags & vlc::kMbIntra)) dc[0] = dc[1] = dc[2] = 1024;
        // Keeps a prediction inside the picture (half samples; field lines
        // for field vectors).
        const auto inside = [&](int v, bool vertical, bool fieldVector) {
          const int origin = vertical ? (fieldVector ? 16 * row : 32 * row) : 32 * column;
          const int limit = vertical ? (fieldVector ? kHeight - 16 : 2 * (kHeight - 16)) : 2 * (kWidth - 16);
          return std::clamp(v, -origin, limit - origin);
        };
        PutAddressIncrement(writer_, increment);
        increment = 1;
        const unsigned sent = flags;
        Type(kPictureB, sent);
        const bool field = (row + column) % 4 == 1;
        if (sent & vlc::kMbIntra) {
          writer_.PutBits(0, 1);
          if (sent & vlc::kMbQuant) writer_.PutBits(4, 5);
          Block block{};
          block[0] = 900;
          for (int b = 0; b < 6; ++b)
            PutIntraBlock(writer_, block.data(), dc[b < 4 ? 0 : b - 3], b < 4 ? 0 : b - 3, {});
          std::memset(pmv, 0, sizeof(pmv));
          continue;
        }
        writer_.PutBits(field ? 1 : 2, 2);
        if (sent & vlc::kMbPattern) writer_.PutBits(field ? 1 : 0, 1);
        if (sent & vlc::kMbQuant) writer_.PutBits(11, 5);
        for (int s = 0; s < 2; ++s) {
          if (!(sent & (s ? vlc::kMbBackward : vlc::kMbForward))) continue;
          const int f[2] = {s ? fv : fh, s ? fh : fv};
          if (!field) {
            const int v[2] = {inside((column % 5) - 2, false, false), inside((row % 5) - 2, true, false)};
            for (int t = 0; t < 2; ++t)
              PutMotionDelta(writer_, ReduceMotionDelta(v[t] - pmv[0][s][t], f[t]), f[t]);
            for (int t = 0; t < 2; ++t) pmv[0][s][t] = pmv[1][s][t] = v[t];
          } else {
            for (int n = 0; n < 2; ++n) {
              writer_.PutBits(static_cast<uint32_t>(n ^ s), 1);
              const int vxh = inside(n ? 1 : -2, false, true), vyf = inside(n ? -1 : 1, true, true);
              PutMotionDelta(writer_, ReduceMotionDelta(vxh - pmv[n][s][0], f[0]), f[0]);
              PutMotionDelta(writer_, ReduceMotionDelta(vyf - (pmv[n][s][1] >> 1), f[1]), f[1]);
              pmv[n][s][0] = vxh;
              pmv[n][s][1] = 2 * vyf;
            }
          }
        }
        if (sent & vlc::kMbPattern) {
          CodedBlocks(cbp, row + column);
          cbp = cbp % 63 + 1;
        }
      }
    }
    End();
  }

  MEncoderParameters params_;
  MBitWriter writer_;
  MGenericStream headers_{&writer_, &params_};
  MQuantizerC* quantizer_;
  std::vector<uint8_t> buffer_;
};

TEST(CodingCoverage, EverySyntaxElementDecodesWithoutAMessage) {
  int status = -1;
  RunCommand("ffmpeg -version", &status);
  if (status != 0) GTEST_SKIP() << "ffmpeg not installed (make deps)";
  CoverageStream coverage;
  coverage.Build();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path dir = fs::temp_directory_path() / ("vstream_coverage_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path out = dir / "coverage.m2v";
  const fs::path dec = dir / "coverage.yuv";
  // Without the final sequence end code: see coding_integration_test.cpp.
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(coverage.stream.data()),
             static_cast<std::streamsize>(coverage.stream.size() - 4));
  const std::string messages =
      RunCommand("ffmpeg -v error -err_detect +explode+bitstream -f mpegvideo -i " + out.string() +
                     " -f rawvideo -pix_fmt yuv420p -y " + dec.string(),
                 &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(messages, "");
  const std::string types = RunCommand(
      "ffprobe -v error -show_frames -show_entries frame=pict_type -of csv=p=0 "
      "-f mpegvideo " +
      out.string());
  size_t count = 0;
  for (size_t p = types.find_first_of("IPB"); p != std::string::npos; p = types.find_first_of("IPB", p + 1))
    if (p + 1 < types.size() && (types[p + 1] == ',' || types[p + 1] == '\n') &&
        (p == 0 || types[p - 1] == '\n'))
      ++count;
  EXPECT_EQ(count, 7u) << types;

  // The intra pictures (display positions 0 and 1) against the samples their
  // levels stand for. The decoder's inverse DCT is not this engine's, so the
  // comparison is made per block in the transform domain: every level step
  // of the pair rows moves a coefficient by at least 8, inverse DCT
  // differences by far less.
  std::ifstream in(dec, std::ios::binary);
  const size_t frameSize = static_cast<size_t>(kWidth) * kHeight * 3 / 2;
  for (size_t p = 0; p < coverage.intraPictures.size(); ++p) {
    std::vector<uint8_t> frame(frameSize);
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frameSize)));
    const auto& expected = coverage.intraPictures[p];
    int checked = 0, saturated = 0;
    double worst = 0;
    for (int row = 0; row < CoverageStream::kPairRows; ++row) {
      for (int column = 0; column < kMbWidth; ++column) {
        for (int b = 0; b < 4; ++b) {
          int x, y, stride;
          CoverageStream::BlockGeometry(column, row, b, CoverageStream::FieldDct(row, column), x, y, stride);
          double difference[64];
          bool clipped = false;
          for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 8; ++i) {
              const size_t at = static_cast<size_t>(y) * kWidth + static_cast<size_t>(j) * stride + x + i;
              clipped |= expected[at] == 0 || expected[at] == 255;
              difference[8 * j + i] = frame[at] - expected[at];
            }
          if (clipped) {
            ++saturated;
            continue;
          }
          ++checked;
          for (int v = 0; v < 8; ++v)
            for (int u = 0; u < 8; ++u) {
              double sum = 0;
              for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i)
                  sum += difference[8 * j + i] * std::cos((2 * i + 1) * u * M_PI / 16) *
                         std::cos((2 * j + 1) * v * M_PI / 16);
              const double cu = u ? 1 : M_SQRT1_2, cv = v ? 1 : M_SQRT1_2;
              worst = std::max(worst, std::fabs(sum * cu * cv / 4));
            }
        }
      }
    }
    std::printf(
        "[ coverage ] intra picture %zu: %d blocks checked (%d saturated), largest coefficient error %.2f\n",
        p, checked, saturated, worst);
    EXPECT_LT(worst, 4.0) << "picture " << p;
    EXPECT_GT(checked, 100);
  }
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
