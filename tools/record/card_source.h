// CardSource: the simulated card as the recording's source, as a media
// application sees it. The card host starts the driver on the card; the
// card's analog capture, TV tuner, TV audio and crossbar filters go into the
// graph through the kernel-streaming proxy; tuning, the input and the
// standard are set through the proxies' property sets; the capture filter's
// video (YUY2) and audio (PCM) pins feed the recording.
#pragma once

#include <memory>
#include <string>

#include "platform/dshow/streams.h"
#include "platform/ksproxy/ks_proxy.h"
#include "tools/cardhost/card_host.h"
#include "tools/record/recorder.h"

namespace record {

// Where the card is tuned to.
struct TuneRequest {
  TvStandard standard = TvStandard::Ntsc;
  bool radio = false;
  int channel = 0;  // of `plan`; 0: `frequency`
  ChannelPlan plan = ChannelPlan::OfStandard;
  int64_t frequency = 0;  // Hz
};

class CardSource {
 public:
  explicit CardSource(const RecordOptions& options);
  ~CardSource();
  CardSource(const CardSource&) = delete;
  CardSource& operator=(const CardSource&) = delete;

  // Starts the card and puts the proxies of its filters into `graph` (the
  // analog tuner's too, where the board has one: the encoders read the
  // standard and the radio mode from it). As fast as possible the calling
  // thread keeps the simulated CPU until ReleaseCpu: see
  // cardhost::CardHostOptions::holdCpu.
  bool Start(IFilterGraph2* graph);
  // Tunes the tuner (and sets the decoder's standard) and, for TV, waits
  // for the picture to lock; false with Failure() NoSuchChannel when the
  // channel is not in the plan or the frequency outside the tuner's band
  // for the mode, NoSignal when the picture does not lock.
  bool Tune(const TuneRequest& request);
  // The video decoder's standard, and the tuner's (what the encoder reads)
  // where there is a tuner: for a baseband input.
  bool SetStandard(TvStandard standard);
  // Waits (virtual time) for the decoder to lock to the picture.
  bool WaitForLock();
  // The lines of the picture the decoder locked to: 525 (60 Hz fields),
  // 625 (50 Hz), or 0 when it has not locked.
  uint32_t LockedLines();
  // Routes the decoder's video input (and the matching audio) through the
  // crossbar.
  bool SelectInput(VideoInput input);

  // The capture filter's video and audio output pins (not referenced).
  IPin* VideoPin() const { return videoPin_; }
  IPin* AudioPin() const { return audioPin_; }
  // Frames the card filled on the video (audio) pin that the graph has not
  // read yet: once they are all filled the driver has nowhere to capture
  // to. Ask only while holding the simulated CPU (the card host's time hold
  // does) and while the pins are connected.
  uint32_t VideoFramesWaiting() const;
  uint32_t AudioFramesWaiting() const;
  // The video pin's media type for the standard.
  bool VideoType(TvStandard standard, CMediaType* mt) const;
  bool AudioType(CMediaType* mt) const;

  // Takes the proxies out of the graph and closes them, then stops the
  // card; false with Error() when the driver left something behind.
  bool Stop();

  cardhost::CardHost& Host() { return *host_; }
  const std::string& Error() const { return error_; }
  Failure FailureKind() const { return failure_; }
  // The tuner's last frequency (Hz).
  int64_t TunedFrequency() const { return tuned_; }

 private:
  bool Fail(Failure kind, const std::string& what);
  ksproxy::CKsProxy* MakeProxy(cardhost::CardFilter which, const char16_t* name, bool required);
  // The tuner's band in a mode (Hz); false when it does not say.
  bool Band(bool radio, int64_t* minimum, int64_t* maximum);

  RecordOptions options_;
  std::unique_ptr<cardhost::CardHost> host_;
  IFilterGraph2* graph_ = nullptr;
  ksproxy::CKsProxy* capture_ = nullptr;
  ksproxy::CKsProxy* tuner_ = nullptr;
  ksproxy::CKsProxy* tvAudio_ = nullptr;
  ksproxy::CKsProxy* crossbar_ = nullptr;
  IPin* videoPin_ = nullptr;
  IPin* audioPin_ = nullptr;
  ksproxy::CKsOutputPin* videoKs_ = nullptr;
  ksproxy::CKsOutputPin* audioKs_ = nullptr;
  std::string error_;
  Failure failure_ = Failure::None;
  int64_t tuned_ = 0;
  bool tunedMode_ = false;  // the mode and standard below are set
  bool tunedRadio_ = false;
  TvStandard tunedStandard_ = TvStandard::Ntsc;
};

}  // namespace record
