#include "filters/video_encoder/engine/frame.h"

#include <cstring>
#include <new>

#include "filters/video_encoder/engine/frame_allocator.h"

namespace {

// 16-byte aligned and zero-filled like fresh committed pages, so a
// picture's first use never reads indeterminate bytes.
MPictureBlock NewBlock(std::size_t size) {
  auto* block = static_cast<std::uint8_t*>(::operator new[](size, kPlaneAlignment, std::nothrow));
  if (block != nullptr) std::memset(block, 0, size);
  return MPictureBlock(block);
}

std::size_t LumaSize(const MEncoderParameters& p) {
  return static_cast<std::size_t>(p.coded_width) * static_cast<std::size_t>(p.coded_height);
}

std::size_t ChromaSize(const MEncoderParameters& p) {
  return static_cast<std::size_t>(p.chroma_width) * static_cast<std::size_t>(p.chroma_height);
}

std::size_t RecordsSize(const MEncoderParameters& p) {
  return static_cast<std::size_t>(p.mb_width) * static_cast<std::size_t>(p.mb_height) *
         sizeof(MMacroblockInfo);
}

}  // namespace

std::int32_t MFrame::AddRef() {
  return referenceCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::int32_t MFrame::Release() {
  // A sole holder needs no interlocked operation: no other thread can reach
  // the count while it holds the only reference. The acquire load still
  // orders the earlier releases of other holders before the return.
  if (referenceCount.load(std::memory_order_acquire) == 1) {
    referenceCount.store(0, std::memory_order_relaxed);
  } else if (referenceCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return 0;
  }
  reservedLast = 0;
  owner->PutFrame(this);
  return 0;
}

void MFrame::SetFCodes(std::uint32_t forwardX, std::uint32_t forwardY, std::uint32_t backwardX,
                       std::uint32_t backwardY, std::uint32_t mpeg1) {
  const std::uint32_t values[4] = {forwardX, forwardY, backwardX, backwardY};
  std::uint32_t* fcodes[4] = {&motion.forward_h_fcode, &motion.forward_v_fcode, &motion.backward_h_fcode,
                              &motion.backward_v_fcode};
  std::uint32_t* ranges[4] = {&motion.forward_h_range, &motion.forward_v_range, &motion.backward_h_range,
                              &motion.backward_v_range};
  std::uint32_t largest = 0;
  for (int i = 0; i < 4; ++i) {
    for (std::uint32_t f = 1; f <= 8; ++f) {
      if (values[i] < kFCodeLimit[f]) {
        *fcodes[i] = f;
        *ranges[i] = kFCodeLimit[f];
        if (f > largest) largest = f;
        break;
      }
    }
  }
  // The motion estimator's values stay below 263 (search ranges of at most
  // 256, plus its margins): some f_code always covers them.
  if (mpeg1 == 1) {
    for (std::uint32_t* fcode : fcodes) *fcode = largest;
  }
}

std::size_t MMemFrame::BlockSize(const MEncoderParameters& params, bool withRecords, bool withSubsampled) {
  const std::size_t luma = LumaSize(params);
  std::size_t size = luma + 2 * ChromaSize(params);
  if (withRecords) size += RecordsSize(params);
  if (withSubsampled) size += luma / 4 + luma / 16;
  return size + 16;
}

MHResult MMemFrame::Allocate(const MEncoderParameters* params, bool withRecords, bool withSubsampled) {
  if (block_) return ME_UNEXPECTED;
  block_ = NewBlock(BlockSize(*params, withRecords, withSubsampled));
  if (!block_) return ME_OUTOFMEMORY;
  width = params->coded_width;
  height = params->coded_height;
  const std::size_t luma = LumaSize(*params);
  const std::size_t chroma = ChromaSize(*params);
  // The block is aligned, so its first 16-byte boundary after the first 16
  // bytes is block + 16.
  std::uint8_t* next = block_.get() + 16;
  planeY = next;
  next += luma;
  planeU = next;
  next += chroma;
  planeV = next;
  next += chroma;
  if (withSubsampled) {
    halfPlane = next;
    next += luma / 4;
    quarterPlane = next;
    next += luma / 16;
  }
  if (withRecords) macroblocks = reinterpret_cast<MMacroblockInfo*>(next);
  return MS_OK;
}

int MMemFrame::GetHalfPlane(std::uint8_t** plane) {
  *plane = halfPlane;
  return halfPlane != nullptr ? 1 : 0;
}

int MMemFrame::GetQuarterPlane(std::uint8_t** plane) {
  *plane = quarterPlane;
  return quarterPlane != nullptr ? 1 : 0;
}

std::size_t MPredictionFrame::BlockSize(const MEncoderParameters& params) {
  return (static_cast<std::size_t>(params.coded_width) + 2 * static_cast<std::size_t>(params.chroma_width)) *
             16 +
         16;
}

MHResult MPredictionFrame::Allocate(const MEncoderParameters* params) {
  if (block_) return ME_UNEXPECTED;
  block_ = NewBlock(BlockSize(*params));
  if (!block_) return ME_OUTOFMEMORY;
  width = params->coded_width;
  height = 16;
  planeY = block_.get();
  planeU = planeY + static_cast<std::size_t>(params->coded_width) * 16;
  planeV = planeU + static_cast<std::size_t>(params->chroma_width) * 16;
  return MS_OK;
}
