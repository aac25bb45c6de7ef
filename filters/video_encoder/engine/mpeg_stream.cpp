/*
 * Turns one analysed picture into MPEG-1 or MPEG-2 slice and macroblock data, and builds its
 * reconstruction when the picture has one. EncodePicture walks the macroblock rows and picks a
 * slice form per row; an ordinary slice runs motion estimation, ConformDecision, then the intra or
 * non-intra path for each macroblock. The non-intra path forms the prediction in a leased strip,
 * subtracts it, transforms, quantises, writes the bits and then rebuilds the pixels, so the shared
 * blocks_ buffers are written out before they are dequantised in place. SliceState carries the DC
 * and vector predictors and the last sent scale from one macroblock to the next.
 */
#include "filters/video_encoder/engine/mpeg_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if TVB_ARCH_X86_64
#include <emmintrin.h>
#endif

#include "filters/video_encoder/engine/block_coding.h"
#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/frame_allocator.h"
#include "filters/video_encoder/engine/mpeg_encoder_exception.h"
#include "filters/video_encoder/engine/quantizer.h"
#include "filters/video_encoder/engine/rate_control.h"
#include "filters/video_encoder/engine/vlc_tables.h"
#include "filters/video_encoder/kernels/cpu_info.h"
#include "filters/video_encoder/kernels/kernel_forms.h"
#include "filters/video_encoder/kernels/kernel_table.h"

// --- Block operations ----------------------------------------------------------

void LoadBlock8x8Plain(int16_t* block, const uint8_t* source, int stride) {
  // Widens each 8-bit sample to 16 bits; the block is 64 contiguous values, row by row, while
  // source advances by stride.
  for (int y = 0; y < 8; ++y, source += stride, block += 8)
    for (int x = 0; x < 8; ++x) block[x] = source[x];
}

// Differences lie in -255..255, so the int16_t cast never wraps.
void SubtractBlock8x8Plain(int16_t* block, const uint8_t* source, const uint8_t* prediction, int stride) {
  for (int y = 0; y < 8; ++y, source += stride, prediction += stride, block += 8)
    for (int x = 0; x < 8; ++x) block[x] = static_cast<int16_t>(source[x] - prediction[x]);
}

// Values outside 0..255 are clamped rather than wrapped, e.g. -7 becomes 0 and 300 becomes 255.
void StoreBlock8x8Plain(uint8_t* destination, const int16_t* block, int stride) {
  for (int y = 0; y < 8; ++y, destination += stride, block += 8)
    for (int x = 0; x < 8; ++x) destination[x] = static_cast<uint8_t>(std::clamp<int>(block[x], 0, 255));
}

// Adds the residual to the prediction and clamps the sum, e.g. 250 + 10 gives 255.
void AddBlock8x8Plain(uint8_t* destination, const uint8_t* prediction, const int16_t* block, int stride) {
  for (int y = 0; y < 8; ++y, destination += stride, prediction += stride, block += 8)
    for (int x = 0; x < 8; ++x)
      destination[x] = static_cast<uint8_t>(std::clamp<int>(prediction[x] + block[x], 0, 255));
}

// On x86-64 the four conversions run on SSE2, which every such processor
// has; the results equal the plain forms above.
#if TVB_ARCH_X86_64

void LoadBlock8x8(int16_t* block, const uint8_t* source, int stride) {
  // Interleaving each byte with a zero byte zero-extends eight samples to eight 16-bit values in
  // one step.
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y, source += stride, block += 8) {
    const __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_unpacklo_epi8(row, zero));
  }
}

// Both rows are widened before the 16-bit subtraction, so the result equals the plain form.
void SubtractBlock8x8(int16_t* block, const uint8_t* source, const uint8_t* prediction, int stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y, source += stride, prediction += stride, block += 8) {
    const __m128i s = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(source)), zero);
    const __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(prediction)), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_sub_epi16(s, p));
  }
}

// _mm_packus_epi16 saturates each signed 16-bit value to 0..255, the same clamp as the plain form;
// only the low eight bytes are stored.
void StoreBlock8x8(uint8_t* destination, const int16_t* block, int stride) {
  for (int y = 0; y < 8; ++y, destination += stride, block += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination), _mm_packus_epi16(v, v));
  }
}

void AddBlock8x8(uint8_t* destination, const uint8_t* prediction, const int16_t* block, int stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y, destination += stride, prediction += stride, block += 8) {
    const __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(prediction)), zero);
    // Saturating: a sum beyond 16 bits is beyond 0..255 as well.
    const __m128i v = _mm_adds_epi16(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination), _mm_packus_epi16(v, v));
  }
}

#else

void LoadBlock8x8(int16_t* block, const uint8_t* source, int stride) {
  LoadBlock8x8Plain(block, source, stride);
}
void SubtractBlock8x8(int16_t* block, const uint8_t* source, const uint8_t* prediction, int stride) {
  SubtractBlock8x8Plain(block, source, prediction, stride);
}
void StoreBlock8x8(uint8_t* destination, const int16_t* block, int stride) {
  StoreBlock8x8Plain(destination, block, stride);
}
void AddBlock8x8(uint8_t* destination, const uint8_t* prediction, const int16_t* block, int stride) {
  AddBlock8x8Plain(destination, prediction, block, stride);
}

#endif

// Row-by-row copy with no conversion, used where the prediction itself is the reconstruction.
void CopyBlock8x8(uint8_t* destination, const uint8_t* source, int stride) {
  for (int y = 0; y < 8; ++y, destination += stride, source += stride) std::memcpy(destination, source, 8);
}

// --- Field/frame DCT decision ----------------------------------------------------

namespace {

// Frame DCT when the two fields of the macroblock are strongly correlated
// line by line (correlation coefficient squared above one half).
uint16_t DecideFromFieldStatistics(const int16_t* values) {
  // s sums samples, q sums squares and p sums products of each top-field line with the
  // bottom-field line below it, over 8 line pairs of 16 samples (128 samples per field).
  int64_t s0 = 0, s1 = 0, q0 = 0, q1 = 0, p = 0;
  for (int k = 0; k < 8; ++k) {
    const int16_t* top = values + 32 * k;
    const int16_t* bottom = top + 16;
    for (int x = 0; x < 16; ++x) {
      s0 += top[x];
      s1 += bottom[x];
      q0 += top[x] * top[x];
      q1 += bottom[x] * bottom[x];
      p += top[x] * bottom[x];
    }
  }
  // Scaled by 128 to stay in integers: v0 is 128 squared times the top field's variance, v1
  // likewise, c the same times the covariance; the test 2c^2 > v0*v1 is r^2 > 1/2 without
  // division.
  const int64_t v0 = 128 * q0 - s0 * s0;
  const int64_t v1 = 128 * q1 - s1 * s1;
  const int64_t c = 128 * p - s0 * s1;
  const int64_t product = v0 * v1;
  // A zero product means one field is flat, where correlation is undefined; field DCT is chosen
  // then.
  if (product <= 0) return MbFieldDct;
  return 2 * c * c > product ? 0 : MbFieldDct;
}

}  // namespace

// Copies the 16x16 luma into a packed 16-wide array, so even lines (offset 32k) form the top field
// and odd lines the bottom one.
uint16_t DecideFieldDctIntra(const uint8_t* source, int stride) {
  int16_t values[256];
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) values[16 * y + x] = source[y * stride + x];
  return DecideFromFieldStatistics(values);
}

// The same test on the residual against the prediction, which shares the source's stride.
uint16_t DecideFieldDctInter(const uint8_t* source, const uint8_t* prediction, int stride) {
  int16_t values[256];
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      values[16 * y + x] = static_cast<int16_t>(source[y * stride + x] - prediction[y * stride + x]);
  return DecideFromFieldStatistics(values);
}

// --- MPEG-1 inverse quantisation ---------------------------------------------------

namespace {

// A nonzero even value moves one step toward zero (6 gives 5, -4 gives -3), then the result is
// clamped to -2048..2047; zero stays zero.
inline int16_t OddSaturate(int v) {
  if ((v & 1) == 0 && v != 0) v -= v > 0 ? 1 : -1;
  return static_cast<int16_t>(std::clamp(v, -2048, 2047));
}

}  // namespace

void DequantizeIntraMpeg1(int16_t* block, int scale, const uint16_t* matrix) {
  // The intra DC coefficient is multiplied by 8, with no matrix and no scale.
  block[0] = static_cast<int16_t>(block[0] * 8);
  for (int i = 1; i < 64; ++i) {
    // Example: level 3, scale 4, matrix entry 16 gives 3*4*16/16 = 12, made odd as 11.
    if (block[i]) block[i] = OddSaturate(block[i] * scale * matrix[i] / 16);
  }
}

void DequantizeNonIntraMpeg1(int16_t* block, int scale, const uint16_t* matrix) {
  for (int i = 0; i < 64; ++i) {
    const int level = block[i];
    // Example: level 2, scale 4, matrix entry 16 gives (4 + 1)*4*16/32 = 10, made odd as 9; a
    // negative level subtracts 1 instead of adding it.
    if (level) block[i] = OddSaturate((2 * level + (level > 0 ? 1 : -1)) * scale * matrix[i] / 32);
  }
}

// --- MMpegStream --------------------------------------------------------------------

struct MMpegStream::SliceState {
  // DC predictors for Y, U and V, reset to 1 << (intra_dc_precision + 7) at the slice start and
  // after each coded non-intra macroblock.
  int dc[3];
  // Vector predictors indexed as [field n][direction][component]; zeroed at the slice start, after
  // intra macroblocks and when a P macroblock has no forward prediction.
  MPredictors pmv;
  // The scale each macroblock compares its own with to decide whether to send a new quantiser
  // code.
  int lastScale;
  // Address increment of the next coded macroblock: 1 plus the number of macroblocks skipped since
  // the last coded one.
  int increment;
  // Flags of the previous macroblock; a B macroblock is skipped only when its directions match
  // these.
  uint16_t previousFlags;
};

namespace {

// Returns the scratch strip to its pool however the slice ends.
class StripLease {
 public:
  // Throws when the pool has no free frame, so the destructor only ever releases a strip that was
  // obtained.
  explicit StripLease(MPredictionFrameAllocator& pool) : strip_(pool.GetPredictionFrame()) {
    if (!strip_) throw MMpegEncoderException("Unable to get a prediction frame");
  }
  // Runs on normal exit and on exceptions such as the one FormPrediction throws, returning the
  // strip to the pool.
  ~StripLease() { strip_->Release(); }
  StripLease(const StripLease&) = delete;
  StripLease& operator=(const StripLease&) = delete;
  MPredictionFrame& operator*() const { return *strip_; }

 private:
  MPredictionFrame* strip_;
};

// Lowest vector in half samples for an f_code: 1 gives -16, 2 gives -32, 9 gives -4096.
inline int FCodeLow(int fcode) {
  return -(16 << (fcode - 1));
}
// Highest vector for an f_code: 1 gives 15, 2 gives 31.
inline int FCodeHigh(int fcode) {
  return (16 << (fcode - 1)) - 1;
}

// Predicts from the reference's reconstruction when it has one, otherwise from the frame itself.
const MFrame& ReferenceOf(const MFrame* reference) {
  return reference->reconstruction ? *reference->reconstruction : *reference;
}

}  // namespace

// Passes the flags of the processor the code runs on.
MQuantizer* MMpegStream::CreateQuantizer(const MEncoderParameters* params) {
  return ::CreateQuantizer(params, GetCpuInfo().flags);
}

// The prediction kernels; the diagonal half-sample phase always uses the
// exact MPEG-2 interpolation so that the reconstruction equals a decoder's
// on every processor class (the SIMD forms round that phase differently).
PredictFn MMpegStream::Predictor(int entry) const {
  return (entry & 3) == 3 ? kPredict_C[entry] : kernels_->PredictTable[entry];
}

MMpegStream::MMpegStream(MBitWriter* writer, MRateControl* rateControl, const MEncoderParameters* params,
                         MMotionEstimator* estimator, const MCpuInfo& cpu)
    : MGenericStream(writer, params),
      kernels_(&cpu.Kernels()),
      estimator_(estimator),
      chromaFormat_(params->chroma_format),
      blockCount_(params->chroma_format == 1 ? 6 : (params->chroma_format == 2 ? 8 : 12)),
      rateControl_(rateControl) {
  // Tables are prepared and the level clip set once here: 255 for MPEG-1 and 2047 otherwise.
  MQuantizerC* quantizer = ::CreateQuantizer(params, cpu.flags);
  if (!quantizer) throw MMpegEncoderException("Unable to create the quantiser");
  quantizer->PrepareTables();
  quantizer->SetLevelClip(params->mpeg1 ? 255 : 2047);
  quantizer_ = quantizer;
  auto* pool = new MPredictionFrameAllocator(params->mb_height, params);
  // A throwing constructor runs no destructor, so the quantiser and pool are deleted by hand
  // before the exception leaves.
  if (MFailed(pool->Commit())) {
    delete pool;
    delete quantizer_;
    throw MMpegEncoderException("Unable to allocate the prediction frames");
  }
  predictionAllocator_ = pool;
}

MMpegStream::~MMpegStream() {
  // The pool's frames are decommitted before the pool itself is deleted.
  predictionAllocator_->Decommit();
  delete predictionAllocator_;
  delete quantizer_;
}

// Returns the codable scale and puts its 5-bit code in code. Linear: code = clamp(scale >> 1, 1,
// 31) and the result 2*code, e.g. 9 gives code 4 and scale 8, 1 gives code 1 and 2, 70 gives code
// 31 and 62. MPEG-1 always takes the linear path.
int MMpegStream::CodableScale(int scale, int& code) const {
  if (picture_->qScaleType && !params_->mpeg1) {
    // The non-linear path first bounds the request to 1..112.
    code = NonLinearScaleCode(std::clamp(scale, 1, 112));
    return NonLinearScale(code);
  }
  code = std::clamp(scale >> 1, 1, 31);
  return 2 * code;
}

// Luma blocks 0..3: b & 1 picks the right 8 columns, b >> 1 the lower 8 lines in frame layout or
// the bottom field (one line down, doubled stride) in field layout. Example: mb_width 4, m 5, b 3,
// frame layout gives column 1, row 1, x 24, y 24.
MMpegStream::BlockRef MMpegStream::BlockAddress(MFrame& frame, int m, int b, bool fieldDct) const {
  const int mbWidth = params_->mb_width;
  const int column = m % mbWidth;
  const int row = m / mbWidth;
  if (b < 4) {
    const int width = frame.width;
    const int x = 16 * column + 8 * (b & 1);
    const int y = fieldDct ? 16 * row + (b >> 1) : 16 * row + 8 * (b >> 1);
    return {frame.planeY + static_cast<ptrdiff_t>(y) * width + x, fieldDct ? 2 * width : width};
  }
  // Chroma: even index is U, odd is V; sub counts the blocks of one plane, sub & 1 picking the
  // lower half (or bottom field) and sub >> 1 the right half of a 4:4:4 macroblock.
  const int chromaWidth = params_->chroma_width;
  const int index = b - 4;
  uint8_t* plane = (index & 1) ? frame.planeV : frame.planeU;
  const int sub = index >> 1;
  const int mbChromaWidth = chromaFormat_ == 3 ? 16 : 8;
  const int mbChromaHeight = chromaFormat_ == 1 ? 8 : 16;
  const int x = mbChromaWidth * column + 8 * (sub >> 1);
  int y = mbChromaHeight * row;
  int stride = chromaWidth;
  // 4:2:0 chroma has one block per plane, so it stays in frame layout whatever fieldDct says.
  if (chromaFormat_ != 1) {
    if (fieldDct) {
      y += sub & 1;
      stride = 2 * chromaWidth;
    } else {
      y += 8 * (sub & 1);
    }
  }
  return {plane + static_cast<ptrdiff_t>(y) * chromaWidth + x, stride};
}

MMpegStream::BlockRef MMpegStream::StripAddress(MPredictionFrame& strip, int b, bool fieldDct) const {
  // The picture's line lengths, the layout of macroblock 0.
  return BlockAddress(strip, 0, b, fieldDct);
}

// Encodes each macroblock row as one slice and returns ME_FAIL when the writer overflowed, 0
// otherwise; the writer is aligned after the last slice.
int MMpegStream::EncodePicture(MFrame& picture) {
  picture_ = &picture;
  intraVlcFormat_ = params_->mpeg1 ? 0 : static_cast<int>(picture.intraVlcFormat);
  alternateScan_ = 1;
  for (int row = 0; row < params_->mb_rows; ++row) {
    // Skipping a whole slice needs a non-I picture with a reference to repeat: the forward one, or
    // for a B picture the backward one.
    const bool canSkip =
        picture.pictureType != kPictureI &&
        (picture.forwardReference || (picture.pictureType == kPictureB && picture.backwardReference));
    if (picture.skipFlag == 1 && canSkip) {
      EncodeSkippedSlice(row);
    } else if (params_->low_delay && row == picture.refreshRow) {
      EncodeRefreshSlice(row);
    } else {
      EncodeSlice(row);
    }
  }
  writer_->Align();
  // The SIMD kernels leave the MMX state set; hand the registers back to
  // floating-point code.
  ClearMmxState();
  return writer_->Overflowed() ? ME_FAIL : 0;
}

// For pictures 2801 lines and taller the row is split, e.g. row 130 sends start code 0x100 + 2 +
// 1, then 1 in three bits.
void MMpegStream::PutSliceStartCode(int row) {
  MBitWriter& w = *writer_;
  if (params_->mpeg1 || params_->vertical_size < 2801) {
    w.PutStartCode(0x00000100u + static_cast<uint32_t>(row) + 1);
  } else {
    w.PutStartCode(0x00000100u + static_cast<uint32_t>(row & 127) + 1);
    w.PutBits(static_cast<uint32_t>(row >> 7), 3);  // slice_vertical_position_extension
  }
}

void MMpegStream::PutSliceHeader(int row, SliceState& slice) {
  MBitWriter& w = *writer_;
  PutSliceStartCode(row);
  // The slice carries the code of the picture's scale; the scale itself is
  // what later macroblocks compare theirs with, so a macroblock whose scale
  // differs from it sends its own code even where both codes are the same.
  const int scale = rateControl_->PictureQuantiser(*picture_);
  int code = 0;
  CodableScale(scale, code);
  w.PutBits(static_cast<uint32_t>(code), 5);
  slice.lastScale = scale;
  w.PutBits(0, 1);  // extra_bit_slice
  // The DC predictor reset: 128 at precision 0, 1024 at precision 3.
  const int dcReset = 1 << (params_->intra_dc_precision + 7);
  slice.dc[0] = slice.dc[1] = slice.dc[2] = dcReset;
  std::memset(slice.pmv, 0, sizeof(slice.pmv));
  slice.increment = 1;
  slice.previousFlags = MbIntra;
}

void MMpegStream::EncodeSlice(int row) {
  // One strip serves every non-intra macroblock of the slice and returns to the pool when the
  // slice ends, also on an exception.
  StripLease strip(*predictionAllocator_);
  const bool needsActivity = rateControl_->NeedsActivity();
  SliceState slice;
  PutSliceHeader(row, slice);
  const int mbWidth = params_->mb_width;
  for (int column = 0; column < mbWidth; ++column) {
    const int m = row * mbWidth + column;
    // The estimator sees the slice's current vector predictors; its decision is then brought into
    // a codable form before encoding.
    estimator_->EstimateMacroblock(*picture_, m, mbWidth, slice.pmv);
    MMacroblockInfo& mb = picture_->macroblocks[m];
    ConformDecision(mb, m);
    if (mb.flags & MbIntra) {
      EncodeIntraMacroblock(m, slice, needsActivity);
    } else {
      EncodeNonIntraMacroblock(m, column, slice, needsActivity, *strip);
    }
  }
}

// Every macroblock is forced intra without motion estimation, so no prediction strip is leased.
void MMpegStream::EncodeRefreshSlice(int row) {
  const bool needsActivity = rateControl_->NeedsActivity();
  SliceState slice;
  PutSliceHeader(row, slice);
  const int mbWidth = params_->mb_width;
  for (int column = 0; column < mbWidth; ++column) {
    const int m = row * mbWidth + column;
    picture_->macroblocks[m].flags = MbIntra;
    EncodeIntraMacroblock(m, slice, needsActivity);
  }
}

// Codes the row as a first and last macroblock with zero-vector frame prediction and skips those
// between, then copies the reference rows into the reconstruction, since a zero vector predicts
// each sample from the same position.
void MMpegStream::EncodeSkippedSlice(int row) {
  MFrame& picture = *picture_;
  MBitWriter& w = *writer_;
  // A B picture of a closed group has no forward reference: its skipped
  // macroblocks repeat the backward one instead.
  const bool forward = picture.forwardReference != nullptr;
  const uint16_t direction = forward ? MbForward : MbBackward;
  PutSliceStartCode(row);
  // quantiser_scale_code 2, then extra_bit_slice 0.
  w.PutBits(2, 5);
  w.PutBits(0, 1);
  const int mbWidth = params_->mb_width;
  int increment = 1;
  for (int column = 0; column < mbWidth; ++column) {
    MMacroblockInfo& mb = picture.macroblocks[row * mbWidth + column];
    std::memset(&mb, 0, sizeof(mb));
    mb.flags = direction | MbFramePrediction;
    mb.fwdSel2 = mb.bwdSel2 = 1;
    mb.quantScale = 2;
    // A slice begins and ends with a coded macroblock; the others only add to the last one's
    // increment, e.g. mb_width 45 gives it an increment of 44.
    if (column != 0 && column != mbWidth - 1) {
      mb.skipped = 1;
      ++increment;
      continue;
    }
    PutAddressIncrement(w, increment);
    const VlcCode type = vlc::MacroblockType(picture.pictureType, direction);
    w.PutBits(type.code, type.length);
    // frame_motion_type 2, frame prediction, sent only when the picture allows other motion types.
    if (!params_->mpeg1 && !picture.framePredFrameDct) w.PutBits(2, 2);
    w.PutBits(0x3, 2);  // motion_code 0 for both components
    increment = 1;
  }
  MFrame* reconstruction = picture.reconstruction;
  // Without a reconstruction only bits are written.
  if (!reconstruction) return;
  const MFrame& reference = ReferenceOf(forward ? picture.forwardReference : picture.backwardReference);
  const int width = picture.width;
  const int mbChromaHeight = chromaFormat_ == 1 ? 8 : 16;
  // Copies the 16 luma lines of the row and its 8 or 16 chroma lines, full width.
  for (int y = 16 * row; y < 16 * row + 16; ++y)
    std::memcpy(reconstruction->planeY + static_cast<ptrdiff_t>(y) * width,
                reference.planeY + static_cast<ptrdiff_t>(y) * width, static_cast<size_t>(width));
  const int chromaWidth = params_->chroma_width;
  for (int y = mbChromaHeight * row; y < mbChromaHeight * (row + 1); ++y) {
    const ptrdiff_t offset = static_cast<ptrdiff_t>(y) * chromaWidth;
    std::memcpy(reconstruction->planeU + offset, reference.planeU + offset, static_cast<size_t>(chromaWidth));
    std::memcpy(reconstruction->planeV + offset, reference.planeV + offset, static_cast<size_t>(chromaWidth));
  }
}

void MMpegStream::ConformDecision(MMacroblockInfo& mb, int m) const {
  const MFrame& picture = *picture_;
  const int type = picture.pictureType;
  // Nothing to predict from (an I picture, or a P picture whose reference is
  // missing): intra.
  if (type == kPictureI || (mb.flags & MbIntra) || (type == kPictureP && !picture.forwardReference)) {
    mb.flags = MbIntra;
    return;
  }
  // Keeps only the direction and motion-type bits of the estimator's flags.
  uint16_t flags = mb.flags & (MbForward | MbBackward | MbMotionTypeMask);
  if (type == kPictureP) {
    flags &= static_cast<uint16_t>(~MbBackward);
    if (!(flags & MbForward)) {
      // No motion compensation: the zero-vector frame prediction.
      flags = MbFramePrediction;
      mb.fwdVec[0] = mb.fwdVec[1] = 0;
    }
  } else {
    if (!picture.forwardReference) flags &= static_cast<uint16_t>(~MbForward);
    if (!picture.backwardReference) flags &= static_cast<uint16_t>(~MbBackward);
    // A B macroblock whose every direction lacks a reference falls back to intra.
    if (!(flags & (MbForward | MbBackward))) {
      mb.flags = MbIntra;
      return;
    }
  }
  // Frame-only pictures and MPEG-1 allow only frame prediction.
  if (picture.framePredFrameDct || params_->mpeg1) {
    flags = static_cast<uint16_t>((flags & ~MbMotionTypeMask) | MbFramePrediction);
  }
  mb.flags = flags;

  // Every vector must lie within its f_code's range and keep the prediction
  // inside the reference picture: a vector outside the range would be wrapped
  // by the coding and a decoder would predict from elsewhere.
  const int mbWidth = params_->mb_width;
  // x and y are full luma samples and vectors half samples, so -2x keeps the left edge at column
  // 0. Example with fh 1: x 32 gives low bound max(-16, -64) = -16; x 0 gives 0; width 720, x 704
  // gives high bound min(15, 0) = 0.
  const int x = 16 * (m % mbWidth);
  const int y = 16 * (m / mbWidth);
  const int width = picture.width;
  const int height = params_->coded_height;
  const bool field = (flags & MbMotionTypeMask) == MbFieldPrediction;
  for (int direction = 0; direction < 2; ++direction) {
    if (!(flags & (direction ? MbBackward : MbForward))) continue;
    const MotionSearchSet& set = picture.motion;
    int fh = static_cast<int>(direction ? set.backward_h_fcode : set.forward_h_fcode);
    int fv = static_cast<int>(direction ? set.backward_v_fcode : set.forward_v_fcode);
    // MPEG-1 has a single f_code for both components.
    if (params_->mpeg1) fv = fh;
    // f_codes are bounded to 1..9 before they set the range.
    fh = std::clamp(fh, 1, 9);
    fv = std::clamp(fv, 1, 9);
    for (int n = 0; n < (field ? 2 : 1); ++n) {
      int16_t* v = direction ? (n ? mb.bwdVec2 : mb.bwdVec) : (n ? mb.fwdVec2 : mb.fwdVec);
      const int hx = std::clamp<int>(v[0], std::max(FCodeLow(fh), -2 * x),
                                     std::min(FCodeHigh(fh), 2 * (width - 16 - x)));
      v[0] = static_cast<int16_t>(hx);
      if (!field) {
        v[1] = static_cast<int16_t>(std::clamp<int>(v[1], std::max(FCodeLow(fv), -2 * y),
                                                    std::min(FCodeHigh(fv), 2 * (height - 16 - y))));
      } else {
        // Field vectors: vertical in field lines (stored doubled), the
        // macroblock's field origin at y / 2 in a field of height / 2 lines.
        const int fieldValue = std::clamp<int>(v[1] >> 1, std::max(FCodeLow(fv), -y),
                                               std::min(FCodeHigh(fv), 2 * (height / 2 - 8) - y));
        v[1] = static_cast<int16_t>(2 * fieldValue);
        uint8_t& select = direction ? (n ? mb.bwdSel2 : mb.bwdSel) : (n ? mb.fwdSel2 : mb.fwdSel);
        // Keeps the field select to its single coded bit.
        select &= 1;
      }
    }
  }
}

// The first used direction writes the strip; the second uses the PredictMean entries, combining
// with what the strip already holds. A P macroblock always uses the forward reference, with the
// zero vector when ConformDecision removed its motion.
void MMpegStream::FormPrediction(const MMacroblockInfo& mb, int m, MPredictionFrame& strip) const {
  const MFrame& picture = *picture_;
  const int mbWidth = params_->mb_width;
  const int x = 16 * (m % mbWidth);
  const int y = 16 * (m / mbWidth);
  const int width = picture.width;
  const int chromaWidth = params_->chroma_width;
  const int cx = chromaFormat_ == 3 ? x : x / 2;
  const int cy = chromaFormat_ == 1 ? y / 2 : y;
  const int chromaRows = chromaFormat_ == 1 ? 8 : 16;
  const int chromaEntry = chromaFormat_ == 3 ? 0 : PredictWidth8;
  const int motionType = mb.flags & MbMotionTypeMask;
  // Motion types other than frame and field prediction throw; the strip lease still returns its
  // frame.
  if (motionType != MbFramePrediction && motionType != MbFieldPrediction) {
    throw MMpegEncoderException("invalid motion type");
  }
  // Chroma vectors are luma vectors halved, truncated toward zero, only along subsampled axes: in
  // 4:2:0 a vector of 5 half samples gives 2.
  const auto chromaX = [&](int v) { return chromaFormat_ == 3 ? v : v / 2; };
  const auto chromaY = [&](int v) { return chromaFormat_ == 1 ? v / 2 : v; };

  bool first = true;
  for (int direction = 0; direction < 2; ++direction) {
    const bool used = direction ? (mb.flags & MbBackward) != 0
                                : ((mb.flags & MbForward) != 0 || picture.pictureType == kPictureP);
    if (!used) continue;
    const MFrame& ref = ReferenceOf(direction ? picture.backwardReference : picture.forwardReference);
    const int base = first ? 0 : PredictMean;
    first = false;
    const int16_t* v1 = direction ? mb.bwdVec : mb.fwdVec;
    if (motionType == MbFramePrediction) {
      // v >> 1 is the full-sample part, rounding down so -3 gives -2; MakeHalfPelKind takes the
      // half-sample phase from the vector.
      Predictor(base + MakeHalfPelKind(v1[0], v1[1]))(
          16, strip.planeY, ref.planeY + static_cast<ptrdiff_t>(y + (v1[1] >> 1)) * width + x + (v1[0] >> 1),
          width);
      const int vx = chromaX(v1[0]);
      const int vy = chromaY(v1[1]);
      const ptrdiff_t offset = static_cast<ptrdiff_t>(cy + (vy >> 1)) * chromaWidth + cx + (vx >> 1);
      const PredictFn f = Predictor(base + chromaEntry + MakeHalfPelKind(vx, vy));
      f(chromaRows, strip.planeU, ref.planeU + offset, chromaWidth);
      f(chromaRows, strip.planeV, ref.planeV + offset, chromaWidth);
      continue;
    }
    for (int n = 0; n < 2; ++n) {
      const int16_t* v = direction ? (n ? mb.bwdVec2 : mb.bwdVec) : (n ? mb.fwdVec2 : mb.fwdVec);
      const int select = direction ? (n ? mb.bwdSel2 : mb.bwdSel) : (n ? mb.fwdSel2 : mb.fwdSel);
      // Field prediction: 8 lines per field go into strip lines n, n + 2 and on (doubled stride),
      // read from the reference field chosen by select, starting at field line y / 2.
      const int fy = v[1] >> 1;  // field half-lines
      Predictor(base + MakeHalfPelKind(v[0], fy))(8, strip.planeY + n * width,
                                                  ref.planeY + select * width +
                                                      static_cast<ptrdiff_t>(y / 2 + (fy >> 1)) * 2 * width +
                                                      x + (v[0] >> 1),
                                                  2 * width);
      const int vx = chromaX(v[0]);
      const int vy = chromaY(fy);
      const ptrdiff_t offset = select * chromaWidth +
                               static_cast<ptrdiff_t>(cy / 2 + (vy >> 1)) * 2 * chromaWidth + cx + (vx >> 1);
      const PredictFn f = Predictor(base + chromaEntry + MakeHalfPelKind(vx, vy));
      f(chromaRows / 2, strip.planeU + n * chromaWidth, ref.planeU + offset, 2 * chromaWidth);
      f(chromaRows / 2, strip.planeV + n * chromaWidth, ref.planeV + offset, 2 * chromaWidth);
    }
  }
}

// Writes one direction's vectors as differences from the slice predictors through
// ReduceMotionDelta and PutMotionDelta, then moves the predictors on.
void MMpegStream::PutMotionVectors(const MMacroblockInfo& mb, int direction, SliceState& slice) {
  MBitWriter& w = *writer_;
  const MotionSearchSet& set = picture_->motion;
  const int fh = static_cast<int>(direction ? set.backward_h_fcode : set.forward_h_fcode);
  const int fv =
      params_->mpeg1 ? fh : static_cast<int>(direction ? set.backward_v_fcode : set.forward_v_fcode);
  const int16_t* v1 = direction ? mb.bwdVec : mb.fwdVec;
  if ((mb.flags & MbMotionTypeMask) == MbFramePrediction) {
    PutMotionDelta(w, ReduceMotionDelta(v1[0] - slice.pmv[0][direction][0], fh), fh);
    PutMotionDelta(w, ReduceMotionDelta(v1[1] - slice.pmv[0][direction][1], fv), fv);
    // A frame vector updates both predictor rows, so a following field macroblock predicts both
    // its fields from it.
    for (int r = 0; r < 2; ++r) {
      slice.pmv[r][direction][0] = v1[0];
      slice.pmv[r][direction][1] = v1[1];
    }
    return;
  }
  for (int n = 0; n < 2; ++n) {
    const int16_t* v = direction ? (n ? mb.bwdVec2 : mb.bwdVec) : (n ? mb.fwdVec2 : mb.fwdVec);
    const int select = direction ? (n ? mb.bwdSel2 : mb.bwdSel) : (n ? mb.fwdSel2 : mb.fwdSel);
    // Each field vector is preceded by its one-bit field select.
    w.PutBits(static_cast<uint32_t>(select & 1), 1);
    PutMotionDelta(w, ReduceMotionDelta(v[0] - slice.pmv[n][direction][0], fh), fh);
    // The vertical delta is taken in field units, halving both vector and predictor; the stored
    // predictor keeps the doubled form.
    PutMotionDelta(w, ReduceMotionDelta((v[1] >> 1) - (slice.pmv[n][direction][1] >> 1), fv), fv);
    slice.pmv[n][direction][0] = v[0];
    slice.pmv[n][direction][1] = v[1];
  }
}

// Codes a macroblock intra: transform the source blocks, quantise, write, then rebuild them into
// the reconstruction.
void MMpegStream::EncodeIntraMacroblock(int m, SliceState& slice, bool needsActivity) {
  MFrame& picture = *picture_;
  MMacroblockInfo& mb = picture.macroblocks[m];
  const Dct8x8Fn forwardDct = kernels_->ForwardDct8x8;
  uint16_t flags = MbIntra;
  const bool frameOnly = picture.framePredFrameDct || params_->mpeg1;
  // The field/frame DCT choice looks at the whole 16x16 luma, starting from block 0's frame
  // address.
  if (!frameOnly) flags |= DecideFieldDctIntra(BlockAddress(picture, m, 0, false).data, picture.width);
  const bool fieldDct = (flags & MbFieldDct) != 0;

  // When measuring, the sum starts at -1; either way the result is at least 0x1E0000 and at most
  // INT32_MAX.
  int64_t activity = needsActivity ? -1 : 0x1E0000;
  for (int b = 0; b < blockCount_; ++b) {
    const BlockRef source = BlockAddress(picture, m, b, fieldDct);
    LoadBlock8x8(blocks_[b], source.data, source.stride);
    forwardDct(blocks_[b]);
    if (needsActivity) activity += quantizer_->WeightedEnergy(blocks_[b], b >= 4, 0);
  }
  activity = std::max<int64_t>(activity, 0x1E0000);
  mb.activity = static_cast<int32_t>(std::min<int64_t>(activity, INT32_MAX));
  picture.activityTotal += mb.activity;

  int code = 0;
  // The rate control's request becomes a codable scale, and that scale is what is stored and used.
  const int scale = CodableScale(rateControl_->MacroblockQuantiser(picture, m), code);
  mb.quantScale = static_cast<int16_t>(scale);
  for (int b = 0; b < blockCount_; ++b) quantizer_->QuantizeIntra(blocks_[b], scale, b >= 4);
  // A new quantiser code is sent only when the scale differs from the slice's last one.
  if (scale != slice.lastScale) flags |= MbQuant;

  MBitWriter& w = *writer_;
  PutAddressIncrement(w, slice.increment);
  const VlcCode type = vlc::MacroblockType(picture.pictureType, flags & 0x1F);
  w.PutBits(type.code, type.length);
  if (!frameOnly) w.PutBits(fieldDct ? 1 : 0, 1);
  if (flags & MbQuant) {
    w.PutBits(static_cast<uint32_t>(code), 5);
    slice.lastScale = scale;
  }
  // The intra VLC table choice applies to intra blocks only.
  const MBlockCodingMode mode{params_->mpeg1 != 0, alternateScan_ != 0, intraVlcFormat_ != 0};
  for (int b = 0; b < blockCount_; ++b) {
    // DC predictor per component: 0 for luma, then U for even chroma blocks and V for odd ones.
    const int component = b < 4 ? 0 : ((b - 4) & 1) + 1;
    PutIntraBlock(w, blocks_[b], slice.dc[component], component, mode);
  }

  // Blocks are dequantised in place only after they were written; MPEG-1 uses its own rule with
  // the intra matrix.
  if (MFrame* reconstruction = picture.reconstruction) {
    const Dct8x8Fn inverseDct = kernels_->InverseDct8x8;
    for (int b = 0; b < blockCount_; ++b) {
      if (params_->mpeg1) {
        DequantizeIntraMpeg1(blocks_[b], scale, params_->intra_quantiser_matrix);
      } else {
        quantizer_->DequantizeIntra(blocks_[b], scale, b >= 4);
      }
      inverseDct(blocks_[b]);
      const BlockRef destination = BlockAddress(*reconstruction, m, b, fieldDct);
      StoreBlock8x8(destination.data, blocks_[b], destination.stride);
    }
  }
  // An intra macroblock resets the vector predictors; every block is marked coded, e.g. 0x3F for 6
  // blocks.
  std::memset(slice.pmv, 0, sizeof(slice.pmv));
  slice.increment = 1;
  slice.previousFlags = flags;
  mb.flags = flags;
  mb.cbp = static_cast<int16_t>((1 << blockCount_) - 1);
  mb.skipped = 0;
}

void MMpegStream::EncodeNonIntraMacroblock(int m, int column, SliceState& slice, bool needsActivity,
                                           MPredictionFrame& strip) {
  MFrame& picture = *picture_;
  MMacroblockInfo& mb = picture.macroblocks[m];
  const Dct8x8Fn forwardDct = kernels_->ForwardDct8x8;
  const bool frameOnly = picture.framePredFrameDct || params_->mpeg1;
  const bool pPicture = picture.pictureType == kPictureP;
  uint16_t flags = mb.flags & (MbForward | MbBackward | MbMotionTypeMask);

  // The prediction must exist before the DCT choice and the residual, which both read it from the
  // strip.
  FormPrediction(mb, m, strip);
  if (!frameOnly) {
    flags |= DecideFieldDctInter(BlockAddress(picture, m, 0, false).data, StripAddress(strip, 0, false).data,
                                 picture.width);
  }
  const bool fieldDct = (flags & MbFieldDct) != 0;

  // Activity starts at 0 here and is floored at 0x60000 and capped at INT32_MAX.
  int64_t activity = 0;
  for (int b = 0; b < blockCount_; ++b) {
    const BlockRef source = BlockAddress(picture, m, b, fieldDct);
    SubtractBlock8x8(blocks_[b], source.data, StripAddress(strip, b, fieldDct).data, source.stride);
    forwardDct(blocks_[b]);
    if (needsActivity) activity += quantizer_->WeightedEnergy(blocks_[b], b >= 4, 1);
  }
  activity = std::max<int64_t>(activity, 0x60000);
  mb.activity = static_cast<int32_t>(std::min<int64_t>(activity, INT32_MAX));
  picture.activityTotal += mb.activity;

  int code = 0;
  const int scale = CodableScale(rateControl_->MacroblockQuantiser(picture, m), code);
  mb.quantScale = static_cast<int16_t>(scale);
  int cbp = 0;
  // cbp is built block 0 first, so block 0 is the top bit: with 6 blocks, blocks 0 and 4 coded
  // give 100010 = 34.
  for (int b = 0; b < blockCount_; ++b) {
    cbp = (cbp << 1) | (quantizer_->QuantizeNonIntra(blocks_[b], scale, b >= 4) != 0 ? 1 : 0);
  }
  mb.cbp = static_cast<int16_t>(cbp);
  // MbQuant is only set alongside MbPattern, so an uncoded macroblock never changes lastScale.
  if (cbp) {
    flags |= MbPattern;
    if (scale != slice.lastScale) flags |= MbQuant;
  }

  MFrame* reconstruction = picture.reconstruction;
  // An uncoded macroblock's reconstruction is its prediction, copied in frame layout.
  const auto copyPrediction = [&] {
    for (int b = 0; b < blockCount_; ++b) {
      const BlockRef destination = BlockAddress(*reconstruction, m, b, false);
      CopyBlock8x8(destination.data, StripAddress(strip, b, false).data, destination.stride);
    }
  };

  const int mbWidth = params_->mb_width;
  // Skipping needs no coded blocks and a column other than the first and last. In a P picture only
  // a macroblock without forward prediction (zero vector) is skipped; in a B picture, a
  // frame-predicted one with the previous macroblock's directions and vectors equal to the
  // predictors.
  if (cbp == 0 && column != 0 && column != mbWidth - 1) {
    bool skip = false;
    if (pPicture) {
      skip = !(flags & MbForward);
    } else if ((flags & MbMotionTypeMask) == MbFramePrediction &&
               (flags & (MbForward | MbBackward)) == (slice.previousFlags & (MbForward | MbBackward))) {
      skip = (!(flags & MbForward) ||
              (mb.fwdVec[0] == slice.pmv[0][0][0] && mb.fwdVec[1] == slice.pmv[0][0][1])) &&
             (!(flags & MbBackward) ||
              (mb.bwdVec[0] == slice.pmv[0][1][0] && mb.bwdVec[1] == slice.pmv[0][1][1]));
    }
    if (skip) {
      mb.skipped = 1;
      ++slice.increment;
      if (reconstruction) copyPrediction();
      // A skipped P macroblock resets the DC and vector predictors; a skipped B macroblock keeps
      // them.
      if (pPicture) {
        slice.dc[0] = slice.dc[1] = slice.dc[2] = 1 << (params_->intra_dc_precision + 7);
        std::memset(slice.pmv, 0, sizeof(slice.pmv));
      }
      slice.previousFlags = flags;
      mb.flags = flags;
      return;
    }
  }
  mb.skipped = 0;
  // A P macroblock with nothing to code is sent as motion compensated with
  // its zero vector: "no motion compensation" needs a coded block pattern.
  if (pPicture && cbp == 0 && !(flags & MbForward)) flags |= MbForward;

  MBitWriter& w = *writer_;
  PutAddressIncrement(w, slice.increment);
  const VlcCode type = vlc::MacroblockType(picture.pictureType, flags & 0x1F);
  w.PutBits(type.code, type.length);
  if (!frameOnly) {
    // The motion type comes from bits 8 and 9 of the flags; dct_type goes only with coded blocks.
    if (flags & (MbForward | MbBackward)) w.PutBits((flags & MbMotionTypeMask) >> 8, 2);
    if (cbp) w.PutBits(fieldDct ? 1 : 0, 1);
  }
  if (flags & MbQuant) {
    w.PutBits(static_cast<uint32_t>(code), 5);
    slice.lastScale = scale;
  }
  if (flags & MbForward) PutMotionVectors(mb, 0, slice);
  if (flags & MbBackward) PutMotionVectors(mb, 1, slice);
  if (flags & MbPattern) {
    // The first six bits select the VLC; in 4:2:2 (8 blocks) and 4:4:4 (12 blocks) the other 2 or
    // 6 bits follow as plain bits.
    const int extra = blockCount_ - 6;
    const VlcCode pattern = vlc::kCodedBlockPattern[cbp >> extra];
    w.PutBits(pattern.code, pattern.length);
    if (extra) w.PutBits(static_cast<uint32_t>(cbp & ((1 << extra) - 1)), extra);
    const MBlockCodingMode mode{params_->mpeg1 != 0, alternateScan_ != 0, false};
    for (int b = 0; b < blockCount_; ++b) {
      if (cbp & (1 << (blockCount_ - 1 - b))) PutNonIntraBlock(w, blocks_[b], mode);
    }
  }
  // Every coded non-intra macroblock resets the DC predictors.
  slice.dc[0] = slice.dc[1] = slice.dc[2] = 1 << (params_->intra_dc_precision + 7);
  // A P macroblock without motion compensation zeroes the vector predictors.
  if (pPicture && !(flags & MbForward)) std::memset(slice.pmv, 0, sizeof(slice.pmv));

  // Coded blocks are dequantised, transformed back and added to the prediction; the others copy
  // it, both in the macroblock's DCT layout.
  if (reconstruction) {
    const Dct8x8Fn inverseDct = kernels_->InverseDct8x8;
    for (int b = 0; b < blockCount_; ++b) {
      const BlockRef destination = BlockAddress(*reconstruction, m, b, fieldDct);
      const uint8_t* prediction = StripAddress(strip, b, fieldDct).data;
      if (cbp & (1 << (blockCount_ - 1 - b))) {
        if (params_->mpeg1) {
          DequantizeNonIntraMpeg1(blocks_[b], scale, params_->non_intra_quantiser_matrix);
        } else {
          quantizer_->DequantizeNonIntra(blocks_[b], scale, b >= 4);
        }
        inverseDct(blocks_[b]);
        AddBlock8x8(destination.data, prediction, blocks_[b], destination.stride);
      } else {
        CopyBlock8x8(destination.data, prediction, destination.stride);
      }
    }
  }
  slice.increment = 1;
  slice.previousFlags = flags;
  mb.flags = flags;
}
