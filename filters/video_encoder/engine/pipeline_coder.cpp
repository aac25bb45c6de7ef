#include "filters/video_encoder/engine/pipeline_coder.h"

#include <algorithm>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/generic_stream.h"
#include "filters/video_encoder/engine/motion_estimator.h"
#include "filters/video_encoder/engine/mpeg_encoder_exception.h"
#include "filters/video_encoder/engine/mpeg_stream.h"
#include "filters/video_encoder/engine/rate_control.h"

namespace {

constexpr std::int32_t kReconstructionPictures = 6;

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

MSubmissionKind SubmissionKindFor(const MEncoderParameters& params) {
  if (params.low_delay) return MSubmissionKind::kLowDelay;
  if (params.low_frame_rate != 0) return MSubmissionKind::kReducedRate;
  return MSubmissionKind::kPlain;
}

bool MFrameRing::Push(MFrame* picture) {
  if (count_ == Capacity()) return false;
  slots_[static_cast<size_t>((read_ + count_) % Capacity())] = picture;
  ++count_;
  return true;
}

MFrame* MFrameRing::Pop() {
  if (count_ == 0) return nullptr;
  MFrame* picture = slots_[static_cast<size_t>(read_)];
  read_ = (read_ + 1) % Capacity();
  --count_;
  return picture;
}

MPipelineCoder::MPipelineCoder(MEncoderParameters* params, MEncoderNotify* notify, MSubmissionKind kind,
                               const MCpuInfo& cpu, bool reconstructEveryPicture)
    : params_(params),
      notify_(notify),
      kind_(kind),
      reconstructAll_(reconstructEveryPicture),
      bQueue_(std::max(2, params->M)),
      codingQueue_(std::max(2, 2 * params->M)),
      drainQueue_(std::max(2, params->M)) {
  reconstructionPool_ = std::make_unique<MMemFrameAllocator>(kReconstructionPictures, params_);
  estimator_ = CreateMotionEstimator(params_, cpu);
  if (params_->scene_detection) {
    sceneDetector_ = std::make_unique<CSceneChangeDetector>(params_->coded_width, params_->coded_height);
  }
  rateControl_ = CreateRateControl(params_, &writer_, cpu.Kernels());
  stream_ = std::make_unique<MMpegStream>(&writer_, rateControl_.get(), params_, estimator_.get(), cpu);
}

MPipelineCoder::~MPipelineCoder() {
  StopCoding();
}

// ---------------------------------------------------------------------------
// Submission side
// ---------------------------------------------------------------------------
void MPipelineCoder::PrepareSubmission(MFrame* picture) {
  const MEncoderParameters& p = *params_;
  // Numbered first: the reduced-rate step times an unstamped picture by its
  // number, not by the one it kept from its last use.
  picture->pictureNumber = pictureCounter_++;
  // A picture comes back from its pool with what its last use left on it.
  // A reconstruction left there would let a picture nothing predicts from
  // write its decoded version over the one its own reference still holds,
  // and a decode time left there would reach its PES header and group time
  // code.
  picture->reconstruction = nullptr;
  picture->forwardReference = picture->backwardReference = nullptr;
  picture->hasDecodeTime = 0;
  picture->decodeTime = 0;
  picture->activityTotal = 0;
  picture->bParity = 0;

  if (kind_ == MSubmissionKind::kReducedRate) {
    // The reduced rate alone decides here. The submission countdowns stand
    // still, so the end-of-stream drain makes the last B picture an I.
    KeepOrSkipForReducedRate(picture);
    return;
  }

  // A skip flag the rate control set on the picture's last use would code
  // this one as skipped too.
  picture->skipFlag = 0;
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

  if (kind_ == MSubmissionKind::kLowDelay) {
    // Each P picture codes the next macroblock row intra, so a decoder that
    // joins the stream is refreshed row by row without I pictures.
    if (anchorReloadedAlone) {
      picture->refreshRow = refreshRow_;
      if (++refreshRow_ >= p.mb_rows) refreshRow_ = 0;
    }
  } else if (sceneDetector_ && sceneDetector_->Detect(*picture) == 1) {
    // The verdict restarts the submission countdowns only; the coding side's
    // countdowns alone decide picture types.
    submitGopCountdown_ = p.N;
    submitAnchorCountdown_ = p.M;
  }
}

void MPipelineCoder::KeepOrSkipForReducedRate(MFrame* picture) {
  const MEncoderParameters& p = *params_;
  // Keep a picture whenever its time reaches the next slot of the reduced
  // rate; the others are coded as skipped pictures.
  const std::int64_t t = picture->hasTime ? picture->startTime
                                          : static_cast<std::int64_t>(10'010'000'000LL / p.frame_rate_x1001) *
                                                static_cast<std::int64_t>(picture->pictureNumber);
  const auto slot = static_cast<std::int64_t>(10'010'000'000LL / p.low_frame_rate);
  if (slotsRestart_) {
    // The first picture of a run, or the first after a flush, opens the
    // slots at its own time: times start again there (a new run, a source
    // that restarts them after a seek), and the count of slots kept before
    // would mark every picture until the times reached it.
    keptCount_ = t / slot - (t % slot < 0 ? 1 : 0);
    slotsRestart_ = false;
  }
  const std::int64_t target = slot * keptCount_;
  if (t >= target) {
    picture->skipFlag = 0;
    ++keptCount_;
  } else {
    picture->skipFlag = 1;
    ++params_->skipped_picture_count;
  }
}

void MPipelineCoder::ResetSubmission() {
  submitGopCountdown_ = 0;
  submitAnchorCountdown_ = 0;
  slotsRestart_ = true;
}

// ---------------------------------------------------------------------------
// Coding side
// ---------------------------------------------------------------------------
MHResult MPipelineCoder::StartCoding() {
  if (reconstruction_[0] != nullptr) return MS_FALSE;
  const MHResult hr = reconstructionPool_->Commit();
  if (MFailed(hr)) {
    reconstructionPool_->Decommit();
    return hr;
  }
  for (auto*& r : reconstruction_) {
    r = reconstructionPool_->GetMemFrame();
    r->reconstruction = r;
  }
  // The low-delay refresh rows and the bits per macroblock that choose the
  // intra VLC carry on from the last run.
  pictureCounter_ = 0;
  submitGopCountdown_ = submitAnchorCountdown_ = 0;
  temporalCounter_ = 0;
  gopCountdown_ = anchorCountdown_ = 0;
  bParity_ = 0;
  slot_ = 0;
  anchors_[0] = anchors_[1] = nullptr;
  hasPendingDecodeTime_ = false;
  // A new run starts its reduced-rate slots afresh.
  slotsRestart_ = true;
  rateControl_->Init();
  params_->coded_picture_count = 0;
  params_->skipped_picture_count = 0;
  return MS_OK;
}

void MPipelineCoder::StopCoding() {
  if (reconstruction_[0] == nullptr) return;
  DiscardHeld();
  for (auto*& r : reconstruction_) {
    r->reconstruction = nullptr;
    r->Release();
    r = nullptr;
  }
  reconstructionPool_->Decommit();
}

void MPipelineCoder::ReleasePicture(MFrame* picture) {
  if (picture->forwardReference) picture->forwardReference->Release();
  if (picture->backwardReference) picture->backwardReference->Release();
  picture->forwardReference = picture->backwardReference = nullptr;
  // The reconstruction pointer stays while the picture is out: an anchor
  // slot may still predict from it. Submission clears it.
  picture->Release();
}

void MPipelineCoder::DecideType(MFrame* picture) {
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
  // The picture's flags as the stream can carry them, before motion
  // estimation and coding read them.
  MGenericStream::ConformPicture(p, *picture);
  CodeWhole(picture);
}

void MPipelineCoder::CodeWhole(MFrame* picture) {
  // An I picture is always coded whole: skipped slices cannot stand in an I
  // picture, and the pictures after it predict from it. Marked between two
  // slots of the reduced rate, it stays counted as marked and leaves the
  // next slot to the next picture.
  if (picture->pictureType == kPictureI) picture->skipFlag = 0;
}

void MPipelineCoder::MakeAnchor(MFrame* picture) {
  const MEncoderParameters& p = *params_;
  anchors_[slot_] = picture;
  picture->AddRef();
  // With N 2 and M 1 every P picture is followed by an I picture: nothing
  // predicts from it.
  if (!(picture->pictureType == kPictureP && p.N == 2 && p.M == 1)) {
    picture->reconstruction = reconstruction_[slot_];
  }
  slot_ ^= 1;
  // The slot's reference on the previous anchor passes to this picture.
  picture->forwardReference = anchors_[slot_];
  picture->backwardReference = nullptr;
}

MHResult MPipelineCoder::CodePicture(MFrame* picture) {
  const MEncoderParameters& p = *params_;
  DecideType(picture);
  MFrame* newest = NewestAnchor();

  if (picture->pictureType == kPictureB) {
    picture->bParity = bParity_ == 0 ? 1 : 2;
    bParity_ ^= 1;
    picture->motion = p.b_search;
    picture->forwardReference = newest;
    if (newest) newest->AddRef();
    if (!bQueue_.Push(picture)) {
      ReleasePicture(picture);
      return ME_UNEXPECTED;
    }
    if (bQueue_.Count() == 1) {
      hasPendingDecodeTime_ = picture->hasTime != 0;
      pendingDecodeTime_ = picture->startTime;
    }
    return MS_OK;
  }

  if (picture->pictureType == kPictureP) {
    picture->temporalReference = static_cast<std::uint32_t>(bQueue_.Count()) + temporalCounter_ + 1;
    temporalCounter_ = (temporalCounter_ + 1) % 1024;
  } else {
    picture->temporalReference = static_cast<std::uint32_t>(bQueue_.Count());
    temporalCounter_ = 0;
  }

  if (!(picture->pictureType == kPictureI && p.N == 1)) MakeAnchor(picture);
  if (picture->pictureType == kPictureP) {
    picture->motion = p.p_search;
    if (!picture->skipFlag) estimator_->PreparePicture(*picture);
  } else if (p.M > 1) {
    // Its vectors seed the B pictures before it.
    picture->motion = p.p_search;
    estimator_->PreparePicture(*picture);
  }
  if (hasPendingDecodeTime_) {
    picture->decodeTime = pendingDecodeTime_;
    picture->hasDecodeTime = 1;
    hasPendingDecodeTime_ = false;
  }
  codingQueue_.Push(picture);
  EncodeQueued();
  CodeWaitingBehindNewestAnchor(bQueue_);
  return MS_OK;
}

void MPipelineCoder::CodeWaitingBehindNewestAnchor(MFrameRing& waiting) {
  const MEncoderParameters& p = *params_;
  MFrame* newest = NewestAnchor();
  int position = 1;
  while (MFrame* b = waiting.Pop()) {
    b->temporalReference = temporalCounter_;
    temporalCounter_ = (temporalCounter_ + 1) % 1024;
    b->backwardReference = newest;
    if (newest) newest->AddRef();
    if (p.closed_gop && newest && newest->pictureType == kPictureI && b->forwardReference) {
      b->forwardReference->Release();
      b->forwardReference = nullptr;
    }
    estimator_->bPosition = position++;
    estimator_->PreparePicture(*b);
    codingQueue_.Push(b);
  }
  EncodeQueued();
}

void MPipelineCoder::EncodeQueued() {
  while (MFrame* picture = codingQueue_.Pop()) {
    EncodeOne(picture);
    ReleasePicture(picture);
  }
}

void MPipelineCoder::EncodeOne(MFrame* picture) {
  MEncoderParameters& p = *params_;
  std::int32_t capacity = 0;
  std::uint8_t* buffer = notify_->GetOutputBuffer(&capacity);
  if (buffer == nullptr) {
    // Dropped uncoded; the next picture is coded as usual.
    notify_->NotifyError(ME_POINTER);
    return;
  }
  const int type = picture->pictureType;
  // Pictures no later picture predicts from (B pictures, I pictures of
  // one-picture groups) are reconstructed only when asked for.
  if (!picture->reconstruction && reconstructAll_) picture->reconstruction = reconstruction_[2];
  writer_.Reset(buffer, static_cast<size_t>(std::max<std::int32_t>(capacity, 0)));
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
  const std::uint8_t mark = MGenericStream::MarkByte(p);
  stream_->WriteUserData(&mark, 1);
  rateControl_->PreparePicture(*picture);
  const std::int64_t start = writer_.BitsWritten();
  try {
    // A picture that does not fit the buffer is reported; what fits still
    // goes out, so every picture keeps its one delivery.
    const int result = stream_->EncodePicture(*picture);
    if (MFailed(result)) notify_->NotifyError(result);
  } catch (const MMpegEncoderException&) {
    writer_.Align();
    notify_->NotifyError(ME_FAIL);
  }
  bitsPerMacroblock_[type - 1] = (writer_.BitsWritten() - start) / (std::int64_t{p.mb_width} * p.mb_height);
  rateControl_->EndPicture(*picture);
  rateControl_->AfterPicture(*picture);
  notify_->DeliverOutput(picture, static_cast<std::int32_t>(writer_.BytesStored()));
  ++p.coded_picture_count;
}

void MPipelineCoder::ReleaseNewestAnchorSlot() {
  if (MFrame* newest = NewestAnchor()) newest->Release();
}

void MPipelineCoder::ForgetAnchors() {
  anchors_[0] = anchors_[1] = nullptr;
  gopCountdown_ = 0;
  hasPendingDecodeTime_ = false;
}

MHResult MPipelineCoder::DrainHeld() {
  const MEncoderParameters& p = *params_;
  while (bQueue_.Count() > 1) drainQueue_.Push(bQueue_.Pop());
  if (MFrame* anchor = bQueue_.Pop()) {
    // The last waiting B picture becomes the anchor the others predict from.
    // Its forward reference (the newest anchor) now serves it as an anchor's
    // does, so the newest anchor's slot reference goes.
    ReleaseNewestAnchorSlot();
    const auto moved = static_cast<std::uint32_t>(drainQueue_.Count());
    if (submitGopCountdown_ < p.M) {
      anchor->pictureType = kPictureI;
      anchor->temporalReference = moved;
      temporalCounter_ = 0;
    } else {
      anchor->pictureType = kPictureP;
      anchor->temporalReference = temporalCounter_ + moved + 1;
      temporalCounter_ = (temporalCounter_ + 1) % 1024;
    }
    MGenericStream::ConformPicture(p, *anchor);
    CodeWhole(anchor);
    anchor->motion = p.p_search;
    anchor->reconstruction = reconstruction_[slot_];
    anchors_[slot_] = anchor;
    anchor->AddRef();
    slot_ ^= 1;
    anchor->backwardReference = nullptr;
    // Coded ahead of the B pictures before it: it decodes at the first one's time.
    if (moved > 0 && hasPendingDecodeTime_) {
      anchor->decodeTime = pendingDecodeTime_;
      anchor->hasDecodeTime = 1;
    }
    hasPendingDecodeTime_ = false;
    estimator_->PreparePicture(*anchor);
    codingQueue_.Push(anchor);
    EncodeQueued();
    CodeWaitingBehindNewestAnchor(drainQueue_);
  }
  ReleaseNewestAnchorSlot();

  std::int32_t capacity = 0;
  if (std::uint8_t* buffer = notify_->GetOutputBuffer(&capacity)) {
    writer_.Reset(buffer, static_cast<size_t>(std::max<std::int32_t>(capacity, 0)));
    stream_->WriteSequenceEnd();
    notify_->DeliverOutput(nullptr, static_cast<std::int32_t>(writer_.BytesStored()));
  } else {
    notify_->NotifyError(ME_POINTER);
  }
  ForgetAnchors();
  return MS_OK;
}

MHResult MPipelineCoder::DiscardHeld() {
  while (MFrame* picture = bQueue_.Pop()) ReleasePicture(picture);
  while (MFrame* picture = codingQueue_.Pop()) ReleasePicture(picture);
  while (MFrame* picture = drainQueue_.Pop()) ReleasePicture(picture);
  ReleaseNewestAnchorSlot();
  ForgetAnchors();
  temporalCounter_ = 0;
  return MS_OK;
}
