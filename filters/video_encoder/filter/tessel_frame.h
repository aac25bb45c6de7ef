// Input pictures: the filter turns each media sample into an engine picture
// of the coded size, either by wrapping the sample's buffer (planar layouts
// already of the coded size) or by copying and converting it into planes of
// its own. Every class checks the sample's length against what it reads.
//
//   MYV12Frame / MYV12CopyFrame  YV12 (Cr first) and I420 (Cb first), 4:2:0
//   MYV16Frame / MYV16CopyFrame  the private planar 4:2:2 subtype (Cr first)
//   MYUY2Frame                   packed YUY2 or UYVY into 4:2:0 or 4:2:2
//   MRGBFrame                    RGB24, RGB32 or ARGB32 into 4:2:0, 4:2:2 or
//                                4:4:4 (chroma decimated by filters)
#pragma once

#include <cstdint>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/frame_allocator.h"
#include "platform/dshow/streams.h"

// {7C63D475-46D7-4466-8EB3-817315AB3137}
inline constexpr GUID MEDIASUBTYPE_Planar422 = {
    0x7C63D475, 0x46D7, 0x4466, {0x8E, 0xB3, 0x81, 0x73, 0x15, 0xAB, 0x31, 0x37}};

class MTesselFrame : public MFrame {
 public:
  using MFrame::MFrame;
  // Fills the picture from the sample. The sample's GetPointer error, or
  // VFW_E_SAMPLE_REJECTED when the sample holds fewer bytes than the layout
  // reads (the picture is left as it was).
  virtual HRESULT LoadSample(IMediaSample* sample) = 0;
  // Bytes a sample of this layout must hold.
  virtual LONG RequiredBytes() const = 0;
  // E_UNEXPECTED when called twice, E_OUTOFMEMORY.
  virtual HRESULT Allocate(const MEncoderParameters* params) = 0;
  // The last reference went: the picture is back in its pool.
  virtual void Recycled() {}

 protected:
  // Planes of the coded size and the macroblock records in one block
  // (records only, for wrapping classes).
  HRESULT AllocateBlock(const MEncoderParameters* params, bool withPlanes);
  MPictureBlock block_;
};

// Planar source layouts wrapped in place: the picture holds the sample (one
// sample reference per picture reference) until it goes back to its pool.
class MWrappedPlanarFrame : public MTesselFrame {
 public:
  MWrappedPlanarFrame(MFrameAllocator* owner, bool chroma422, bool crFirst)
      : MTesselFrame(owner), chroma422_(chroma422), crFirst_(crFirst) {}
  ~MWrappedPlanarFrame() override;
  HRESULT Allocate(const MEncoderParameters* params) override;
  HRESULT LoadSample(IMediaSample* sample) override;
  LONG RequiredBytes() const override;
  std::int32_t AddRef() override;
  std::int32_t Release() override;
  void Recycled() override;
  IMediaSample* HeldSample() const { return sample_; }

 private:
  const bool chroma422_;
  const bool crFirst_;
  IMediaSample* sample_ = nullptr;
};

class MYV12Frame : public MWrappedPlanarFrame {
 public:
  MYV12Frame(MFrameAllocator* owner, bool crFirst) : MWrappedPlanarFrame(owner, false, crFirst) {}
};
class MYV16Frame : public MWrappedPlanarFrame {
 public:
  explicit MYV16Frame(MFrameAllocator* owner) : MWrappedPlanarFrame(owner, true, true) {}
};

// Planar source layouts copied into the picture, padded right and below.
class MPlanarCopyFrame : public MTesselFrame {
 public:
  MPlanarCopyFrame(MFrameAllocator* owner, const BITMAPINFOHEADER& header, bool chroma422, bool crFirst)
      : MTesselFrame(owner), header_(header), chroma422_(chroma422), crFirst_(crFirst) {}
  HRESULT Allocate(const MEncoderParameters* params) override;
  HRESULT LoadSample(IMediaSample* sample) override;
  LONG RequiredBytes() const override;

 private:
  BITMAPINFOHEADER header_;
  const bool chroma422_;
  const bool crFirst_;
  int32_t mode_ = 0;
  int32_t sourceWidth_ = 0;
  int32_t sourceHeight_ = 0;
  int32_t stride_ = 0;
};

class MYV12CopyFrame : public MPlanarCopyFrame {
 public:
  MYV12CopyFrame(MFrameAllocator* owner, const BITMAPINFOHEADER& header, bool crFirst)
      : MPlanarCopyFrame(owner, header, false, crFirst) {}
};
class MYV16CopyFrame : public MPlanarCopyFrame {
 public:
  MYV16CopyFrame(MFrameAllocator* owner, const BITMAPINFOHEADER& header)
      : MPlanarCopyFrame(owner, header, true, true) {}
};

// Packed 4:2:2 (YUY2: Y0 U Y1 V; UYVY: U Y0 V Y1) converted to planar 4:2:0
// (progressive or interlaced chroma) or 4:2:2.
class MYUY2Frame : public MTesselFrame {
 public:
  MYUY2Frame(MFrameAllocator* owner, const BITMAPINFOHEADER& header, bool uyvy)
      : MTesselFrame(owner), header_(header), uyvy_(uyvy) {}
  HRESULT Allocate(const MEncoderParameters* params) override;
  HRESULT LoadSample(IMediaSample* sample) override;
  LONG RequiredBytes() const override;
  int32_t SourceStride() const { return stride_; }

 private:
  void ConvertYuy2(const BYTE* source);
  void ConvertUyvy(const BYTE* source);

  BITMAPINFOHEADER header_;
  const bool uyvy_;
  int32_t mode_ = 0;
  int32_t sourceWidth_ = 0;
  int32_t sourceHeight_ = 0;
  int32_t stride_ = 0;
};

// The pools of input pictures. The layout is fixed when the pool is made.
class MTesselFrameAllocator : public MFrameAllocator {
 public:
  enum class Layout {
    kYV12,
    kI420,
    kYV12Copy,
    kI420Copy,
    kYV16,
    kYV16Copy,
    kYUY2,
    kUYVY,
    kRGB24,
    kRGB32,
    kARGB32
  };
  MTesselFrameAllocator(std::int32_t count, const MEncoderParameters* params, Layout layout,
                        const BITMAPINFOHEADER& header);
  ~MTesselFrameAllocator() override;

  MTesselFrame* GetTesselFrame() { return static_cast<MTesselFrame*>(GetFrame()); }
  MHResult PutFrame(MFrame* frame) override;
  MFrame* CreateFrame() override;
  void DestroyFrame(MFrame* frame) override;
  Layout GetLayout() const { return layout_; }

 protected:
  const MEncoderParameters* params_;
  const Layout layout_;
  const BITMAPINFOHEADER header_;
};

// Packed RGB (RGB24 pixels B G R; RGB32 and ARGB32 B G R X), lines
// bottom-up as in a bitmap whose height is positive (top line first when it
// is negative), converted per pixel to Y Cb Cr and, for 4:2:2 and 4:2:0,
// decimated by the chroma filters of the MPEG-1 (chroma between luma
// samples) or MPEG-2 (co-sited) siting. The full-size chroma planes and the
// half-size intermediate plane are the pool's scratch buffers, shared by
// its pictures: the streaming thread and the compensation thread both load
// pictures of one pool, so a conversion holds the pool's scratch lock.
class MRGBFrameAllocator;
class MRGBFrame : public MTesselFrame {
 public:
  MRGBFrame(MRGBFrameAllocator* owner, const BITMAPINFOHEADER& header, int32_t bytesPerPixel);
  HRESULT Allocate(const MEncoderParameters* params) override;
  HRESULT LoadSample(IMediaSample* sample) override;
  LONG RequiredBytes() const override;
  int32_t SourceStride() const { return stride_; }

 private:
  void Convert(const BYTE* source);

  MRGBFrameAllocator* const pool_;
  BITMAPINFOHEADER header_;
  const int32_t bytesPerPixel_;
  bool mpeg1Siting_ = false;  // chroma sited between luma samples
  int32_t mode_ = 0;          // chroma_format
  int32_t sourceWidth_ = 0;
  int32_t sourceHeight_ = 0;
  int32_t stride_ = 0;
};

// Where a pool of RGB pictures takes its scratch memory: a block of the size
// asked for, or null when it cannot be had.
using MScratchSource = MPictureBlock (*)(std::size_t bytes);

class MRGBFrameAllocator : public MTesselFrameAllocator {
 public:
  // subtype: RGB24, RGB32 or ARGB32. Takes two scratch planes of
  // coded_width x coded_height bytes and one of half that; throws
  // MMpegEncoderException "Can't allocate memory for temp buffer" when any
  // is missing.
  MRGBFrameAllocator(std::int32_t count, const MEncoderParameters* params, const BITMAPINFOHEADER& header,
                     const GUID& subtype, MScratchSource source = nullptr);
  ~MRGBFrameAllocator() override;

  MFrame* CreateFrame() override;

  std::uint8_t* ScratchCb() const { return cb_.get(); }
  std::uint8_t* ScratchCr() const { return cr_.get(); }
  std::uint8_t* ScratchHalf() const { return half_.get(); }
  // Held by a picture while it converts through the scratch planes.
  CCritSec* ScratchLock() { return &scratchLock_; }

 private:
  MPictureBlock cb_, cr_, half_;
  CCritSec scratchLock_;
};

// Source line stride of a packed RGB bitmap: (biSizeImage / |biHeight| + 3)
// rounded down to 4 bytes, at least the bytes of a whole line.
int32_t RgbSourceStride(const BITMAPINFOHEADER& header, int32_t bytesPerPixel);

// Source line stride of a packed 4:2:2 bitmap: biSizeImage / |biHeight|
// rounded up to 4 bytes (bitmap lines are whole 32-bit words), at least the
// bytes of a whole line.
int32_t PackedSourceStride(const BITMAPINFOHEADER& header);
