#include "filters/video_encoder/engine/sequential_encoder.h"

#include <new>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/motion_estimator.h"
#include "filters/video_encoder/engine/mpeg_encoder_exception.h"
#include "filters/video_encoder/engine/mpeg_stream.h"
#include "filters/video_encoder/engine/rate_control.h"

MSourceFrameAllocator::~MSourceFrameAllocator() {
  Decommit();
}

MFrame* MSourceFrameAllocator::CreateFrame() {
  auto* frame = new (std::nothrow) MMemFrame(this);
  if (frame == nullptr) return nullptr;
  if (MFailed(frame->Allocate(params_, true, false))) {
    delete frame;
    return nullptr;
  }
  return frame;
}

void MSourceFrameAllocator::DestroyFrame(MFrame* frame) {
  delete frame;
}

namespace {

std::unique_ptr<MRateControl> CreateRateControl(const MEncoderParameters* params, MBitWriter* writer,
                                                const MKernelTable& kernels) {
  std::unique_ptr<MRateControl> rc;
  switch (params->rate_control_mode) {
    case 0:
      rc = std::make_unique<MDummyRateControl>(params, writer, 4, 8, 12, kernels);
      break;
    case 1:
    case 4:
    case 6:
      rc = std::make_unique<CProfRC>(params, writer, kernels);
      break;
    case 7:
      rc = std::make_unique<MConstQualityRateControl>(params, writer, kernels);
      break;
    default:
      throw MMpegEncoderException("rate_control_mode has no rate control");
  }
  rc->SetMode(static_cast<int>(params->rate_control_mode));
  return rc;
}

}  // namespace

MSequentialEncoder::MSequentialEncoder(MEncoderParameters* params, Sink sink, bool reconstructEveryPicture,
                                       const MCpuInfo& cpu)
    : params_(params), sink_(std::move(sink)), reconstructAll_(reconstructEveryPicture) {
  estimator_ = CreateMotionEstimator(params_, cpu);
  if (params_->scene_detection) {
    sceneDetector_ = std::make_unique<CSceneChangeDetector>(params_->coded_width, params_->coded_height);
  }
  rateControl_ = CreateRateControl(params_, &writer_, cpu.Kernels());
  stream_ = std::make_unique<MMpegStream>(&writer_, rateControl_.get(), params_, estimator_.get(), cpu);
  // Pictures in flight: the B queue, two anchors, the one being coded.
  sources_ = std::make_unique<MSourceFrameAllocator>(params_->M + 3, params_);
  reconstructions_ = std::make_unique<MMemFrameAllocator>(3, params_);
  if (MFailed(sources_->Commit()) || MFailed(reconstructions_->Commit())) {
    throw MMpegEncoderException("Unable to allocate pictures");
  }
  for (auto*& r : reconstruction_) {
    r = reconstructions_->GetMemFrame();
    r->reconstruction = r;
  }
  rateControl_->Init();
  params_->coded_picture_count = 0;
  params_->skipped_picture_count = 0;
  buffer_.resize(static_cast<size_t>(params_->coded_width) * params_->coded_height * 3 + 65536);
}

MSequentialEncoder::~MSequentialEncoder() {
  for (MFrame* picture : bQueue_) ReleasePicture(picture);
  for (MFrame* picture : codingQueue_) ReleasePicture(picture);
  for (MFrame*& anchor : anchors_) {
    if (anchor) anchor->Release();
    anchor = nullptr;
  }
  for (auto*& r : reconstruction_) {
    r->reconstruction = nullptr;
    r->Release();
  }
}

MFrame* MSequentialEncoder::GetSourceFrame() {
  // Never blocks: a single-threaded caller would wait for itself.
  if (sources_->FreeCount() == 0) return nullptr;
  MFrame* picture = sources_->GetFrame();
  picture->skipFlag = 0;
  picture->reconstruction = nullptr;
  picture->forwardReference = picture->backwardReference = nullptr;
  picture->activityTotal = 0;
  picture->hasDecodeTime = 0;
  picture->refreshRow = -1;
  // The picture structure flags the filter derives from the source format.
  picture->progressiveFrame = params_->progressive ? 1 : 0;
  picture->framePredFrameDct = params_->progressive ? 1 : 0;
  picture->topFieldFirst = params_->top_field_option == 2 ? 0 : 1;
  picture->repeatFirstField = 0;
  return picture;
}

void MSequentialEncoder::SetReference(MFrame*& slot, MFrame* reference) {
  if (slot) slot->Release();
  slot = reference;
  if (slot) slot->AddRef();
}

void MSequentialEncoder::ReleasePicture(MFrame* picture) {
  SetReference(picture->forwardReference, nullptr);
  SetReference(picture->backwardReference, nullptr);
  // The reconstruction pointer stays: an anchor slot may still predict from it.
  picture->Release();
}

int MSequentialEncoder::Submit(MFrame* picture) {
  const int before = errors_;
  // Numbered first: the reduced-rate step times an unstamped picture by the
  // number it is given here.
  picture->pictureNumber = pictureCounter_++;
  PrepareSubmitted(picture);
  EncodeNextFrame(picture);
  return errors_ == before ? 0 : ME_FAIL;
}

void MSequentialEncoder::PrepareSubmitted(MFrame* picture) {
  const MEncoderParameters& p = *params_;
  picture->skipFlag = 0;
  picture->refreshRow = -1;
  --submitGopCountdown_;
  --submitAnchorCountdown_;
  bool anchorReloadedAlone = false;
  if (submitGopCountdown_ <= 0) {
    submitGopCountdown_ = p.N;
    submitAnchorCountdown_ = p.M;
  } else if (submitAnchorCountdown_ <= 0) {
    submitAnchorCountdown_ = p.M;
    anchorReloadedAlone = true;
  }

  if (p.low_delay) {
    // Each P picture codes the next macroblock row intra, so a decoder that
    // joins the stream is refreshed row by row without I pictures.
    if (anchorReloadedAlone) {
      picture->refreshRow = refreshRow_;
      if (++refreshRow_ >= p.mb_rows) refreshRow_ = 0;
    }
  } else if (p.low_frame_rate != 0) {
    // Keep a picture whenever its time reaches the next slot of the reduced
    // rate; the others are coded as skipped pictures.
    const int64_t t = picture->hasTime ? picture->startTime
                                       : static_cast<int64_t>(10'010'000'000LL / p.frame_rate_x1001) *
                                             static_cast<int64_t>(picture->pictureNumber);
    const int64_t target = static_cast<int64_t>(10'010'000'000LL / p.low_frame_rate) * keptCount_;
    if (t >= target) {
      ++keptCount_;
    } else {
      picture->skipFlag = 1;
      ++params_->skipped_picture_count;
    }
  } else if (sceneDetector_ && sceneDetector_->Detect(*picture) == 1) {
    // The verdict restarts the submission countdowns only; the worker's
    // countdowns alone decide picture types.
    submitGopCountdown_ = p.N;
    submitAnchorCountdown_ = p.M;
  }
}

void MSequentialEncoder::EncodeNextFrame(MFrame* picture) {
  const MEncoderParameters& p = *params_;
  --gopCountdown_;
  --anchorCountdown_;
  if (gopCountdown_ <= 0) {
    picture->pictureType = kPictureI;
    gopCountdown_ = p.N;
    anchorCountdown_ = p.M;
  } else if (anchorCountdown_ <= 0) {
    picture->pictureType = kPictureP;
    anchorCountdown_ = p.M;
  } else {
    picture->pictureType = kPictureB;
  }
  MGenericStream::ConformPicture(p, *picture);
  MFrame* newest = anchors_[slot_ ^ 1];

  if (picture->pictureType == kPictureB) {
    picture->bParity = bParity_ == 0 ? 1 : 2;
    bParity_ ^= 1;
    picture->motion = p.b_search;
    SetReference(picture->forwardReference, newest);
    bQueue_.push_back(picture);
    if (bQueue_.size() == 1) {
      hasPendingDecodeTime_ = picture->hasTime != 0;
      pendingDecodeTime_ = picture->startTime;
    }
    return;
  }

  if (picture->pictureType == kPictureP) {
    picture->temporalReference = static_cast<uint32_t>(bQueue_.size()) + temporalCounter_ + 1;
    temporalCounter_ = (temporalCounter_ + 1) % 1024;
  } else {
    picture->temporalReference = static_cast<uint32_t>(bQueue_.size());
    temporalCounter_ = 0;
  }

  if (!(picture->pictureType == kPictureI && p.N == 1)) {
    SetReference(anchors_[slot_], picture);
    // With N 2 and M 1 every P picture is followed by an I picture: nothing
    // predicts from it.
    if (!(picture->pictureType == kPictureP && p.N == 2 && p.M == 1)) {
      picture->reconstruction = reconstruction_[slot_];
    }
    slot_ ^= 1;
    SetReference(picture->forwardReference, newest);
  }
  if (picture->pictureType == kPictureP) {
    picture->motion = p.p_search;
    if (!picture->skipFlag) estimator_->PreparePicture(*picture);
  } else if (p.M > 1) {
    // An I picture is coded whatever its skip flag; its vectors seed the B
    // pictures before it.
    picture->motion = p.p_search;
    estimator_->PreparePicture(*picture);
  }
  if (hasPendingDecodeTime_) {
    picture->decodeTime = pendingDecodeTime_;
    picture->hasDecodeTime = 1;
    hasPendingDecodeTime_ = false;
  }
  codingQueue_.push_back(picture);
  EncodeQueued();

  CodeBehindNewestAnchor(bQueue_);
}

void MSequentialEncoder::CodeBehindNewestAnchor(std::deque<MFrame*>& waiting) {
  const MEncoderParameters& p = *params_;
  int position = 1;
  while (!waiting.empty()) {
    MFrame* b = waiting.front();
    waiting.pop_front();
    b->temporalReference = temporalCounter_;
    temporalCounter_ = (temporalCounter_ + 1) % 1024;
    SetReference(b->backwardReference, anchors_[slot_ ^ 1]);
    if (p.closed_gop && b->backwardReference->pictureType == kPictureI)
      SetReference(b->forwardReference, nullptr);
    estimator_->bPosition = position++;
    estimator_->PreparePicture(*b);
    codingQueue_.push_back(b);
  }
  EncodeQueued();
}

void MSequentialEncoder::EncodeQueued() {
  while (!codingQueue_.empty()) {
    MFrame* picture = codingQueue_.front();
    codingQueue_.pop_front();
    EncodeOne(picture);
    ReleasePicture(picture);
  }
}

void MSequentialEncoder::EncodeOne(MFrame* picture) {
  MEncoderParameters& p = *params_;
  const int type = picture->pictureType;
  // Pictures no later picture predicts from (B pictures, I pictures of
  // one-picture groups) are reconstructed only when asked for.
  if (!picture->reconstruction && reconstructAll_) picture->reconstruction = reconstruction_[2];
  writer_.Reset(buffer_.data(), buffer_.size());
  picture->intraVlcFormat = bitsPerMacroblock_[type - 1] > 160 ? 1 : 0;
  if (p.pes_headers && picture->hasTime) {
    writer_.Align();
    MGenericStream& headers = *stream_;
    headers.WritePesHeader(picture->startTime, picture->decodeTime,
                           picture->hasDecodeTime ? kPesPtsDts : kPesPts);
  }
  if (type == kPictureI) {
    const int pCount = (p.N - 1) / p.M;
    rateControl_->StartGop(pCount, p.N - pCount - 1);
    stream_->WriteSequenceHeader();
    if (!p.mpeg1) {
      stream_->WriteSequenceExtension();
      stream_->WriteSequenceDisplayExtension();
    }
    stream_->WriteGopHeader(*picture, p.closed_gop != 0);
  }
  rateControl_->SetVbvDelay(*picture);
  rateControl_->BeginPicture(*picture);
  if (p.mpeg1) {
    stream_->WritePictureHeaderMpeg1(*picture);
  } else {
    stream_->WritePictureHeader(*picture);
  }
  const uint8_t mark = MGenericStream::MarkByte(p);
  stream_->WriteUserData(&mark, 1);
  rateControl_->PreparePicture(*picture);
  const int64_t start = writer_.BitsWritten();
  try {
    if (MFailed(stream_->EncodePicture(*picture))) ++errors_;
  } catch (const MMpegEncoderException&) {
    writer_.Align();
    ++errors_;
  }
  bitsPerMacroblock_[type - 1] = (writer_.BitsWritten() - start) / (int64_t{p.mb_width} * p.mb_height);
  rateControl_->EndPicture(*picture);
  rateControl_->AfterPicture(*picture);
  if (sink_) sink_(picture, buffer_.data(), writer_.BytesStored());
  ++p.coded_picture_count;
}

int MSequentialEncoder::Finish() {
  const int before = errors_;
  const MEncoderParameters& p = *params_;
  std::deque<MFrame*> waiting;
  while (bQueue_.size() > 1) {
    waiting.push_back(bQueue_.front());
    bQueue_.pop_front();
  }
  if (!bQueue_.empty()) {
    // The last waiting B picture becomes the anchor the others predict from.
    MFrame* anchor = bQueue_.front();
    bQueue_.pop_front();
    const auto moved = static_cast<uint32_t>(waiting.size());
    if (submitGopCountdown_ < p.M) {
      anchor->pictureType = kPictureI;
      anchor->temporalReference = moved;
      temporalCounter_ = 0;
      gopCountdown_ = p.N;
    } else {
      anchor->pictureType = kPictureP;
      anchor->temporalReference = temporalCounter_ + moved + 1;
      temporalCounter_ = (temporalCounter_ + 1) % 1024;
    }
    MGenericStream::ConformPicture(p, *anchor);
    anchor->motion = p.p_search;
    anchor->reconstruction = reconstruction_[slot_];
    SetReference(anchors_[slot_], anchor);
    slot_ ^= 1;
    estimator_->PreparePicture(*anchor);
    codingQueue_.push_back(anchor);
    EncodeQueued();
    CodeBehindNewestAnchor(waiting);
  }
  for (MFrame*& anchor : anchors_) SetReference(anchor, nullptr);
  writer_.Reset(buffer_.data(), buffer_.size());
  stream_->WriteSequenceEnd();
  if (sink_) sink_(nullptr, buffer_.data(), writer_.BytesStored());
  gopCountdown_ = 0;
  anchorCountdown_ = 0;
  hasPendingDecodeTime_ = false;
  return errors_ == before ? 0 : ME_FAIL;
}
