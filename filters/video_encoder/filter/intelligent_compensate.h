// CIntelligentCompensate: a thread that keeps the encoder fed at the nominal
// picture rate. It notes every sample the filter encodes and, when capture
// delivers fewer pictures than three per period P (three nominal picture
// times), submits the last sample again, one nominal picture time after the
// one before (the sample is given that time too).
//
// The object lives from one build of the encoder to its teardown: the filter
// stops it before a format change replaces the pipeline and allocator it
// submits to, and makes a new one afterwards.
#pragma once

#include <cstdint>
#include <functional>

#include "filters/video_encoder/engine/encoder_parameters.h"
#include "filters/video_encoder/filter/pipeline.h"
#include "filters/video_encoder/filter/tessel_frame.h"
#include "platform/dshow/streams.h"

class CIntelligentCompensate : protected CAMThread {
 public:
  // Fills a picture from a sample as the filter's Receive does, with the
  // given start time; false when the sample cannot be loaded.
  using Filler = std::function<bool(MTesselFrame* frame, IMediaSample* sample, REFERENCE_TIME start)>;

  CIntelligentCompensate(MPipeline* pipeline, MTesselFrameAllocator* allocator,
                         const MEncoderParameters& params, Filler filler);
  ~CIntelligentCompensate() override;

  // E_FAIL when the pipeline does not run or the thread cannot be made.
  // After a Stop it starts again as new: counts from the next sample, and
  // no sample held from before.
  HRESULT Start();
  void SetPeriod(int64_t period) { period_ = period; }
  // Ends the thread.
  void Stop();
  bool Running() { return ThreadExists() != FALSE; }
  // Called by the filter for every sample it encodes, after it read the
  // sample's times.
  void SampleArrived(IMediaSample* sample, REFERENCE_TIME start);

  int64_t ReceivedCount();
  int64_t Resubmitted();

 protected:
  DWORD ThreadProc() override;
  // The thread's sleep before it looks at the counts again: false when a
  // stop request came meanwhile (the request is left for the thread to see).
  virtual bool SleepBeforeLooking(DWORD milliseconds);

 private:
  void Wake();
  HRESULT Resubmit(int64_t count);

  MPipeline* pipeline_;
  MTesselFrameAllocator* allocator_;
  MEncoderParameters params_;
  Filler filler_;
  int64_t period_ = 1001001;
  CCritSec lock_;
  IMediaSample* held_ = nullptr;  // under lock_
  REFERENCE_TIME heldStart_ = 0;
  bool first_ = true;
  DWORD base_ = 0;
  DWORD last_ = 0;
  int64_t received_ = 0;
  int64_t resubmitted_ = 0;
  uint32_t wakes_ = 0;
  CAMEvent arrived_{TRUE};
  bool running_ = false;
};
