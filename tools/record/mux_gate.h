// CMuxGate: the multiplexer as the recorder holds it on the card's own time
// (as fast as possible), so that the same command makes the same file.
//
// The multiplexer's output depends on the order in which the two encoders
// call it (its timing reports, its audio grants, the packs each coded unit
// makes), and each encoder calls from a thread of its own: the video
// encoder's worker, the audio tap's delivery. The gate aggregates the
// multiplexer (it is the object the graph holds; every interface but the
// timing one is the multiplexer's own) and answers the timing interface
// itself, passing each call on in an order fixed by the streams' times
// alone:
//
// - the video side holds the multiplexer from one picture's report to the
//   next (the coding, the picture's delivery and the packs it makes lie in
//   between); a report waits while audio that comes before it is still due;
// - the audio side holds it for one tap buffer (its report, the grant, the
//   frames it codes and their packs); a buffer waits until the video side
//   has reported a picture more than kAudioLag after the buffer's start
//   (the multiplexer releases audio only against video reported well
//   ahead: it then never waits on the threads' timing);
// - at equal times the video goes first; a side that has ended waits for
//   nothing and holds nothing up.
//
// The audio tap queues its buffers (Offer) before it delivers them from its
// own thread (Enter ... Leave), so the card is never held up by the order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "filters/common/quor_mce_sync_control.h"
#include "platform/dshow/streams.h"

namespace record {

class CMuxGate final : public IQuorMceSyncControl {
 public:
  static constexpr REFERENCE_TIME kAudioLag = 5'000'000;  // 0.5 s

  // Makes the multiplexer (`clsid`) aggregated in a gate; null with *hr.
  // The gate holds one reference for the caller.
  static CMuxGate* Create(REFCLSID clsid, HRESULT* hr);

  // The multiplexer's IBaseFilter (a reference for the caller).
  IBaseFilter* Filter();

  // Which sides take part (set before the graph runs); one that does not
  // is ended from the start.
  void Expect(bool video, bool audio);
  // The audio tap: a buffer of recording time `start` is queued; later it
  // is delivered between Enter and Leave (in the order offered). `start`
  // of the end of the stream: INT64_MAX.
  void OfferAudio(REFERENCE_TIME start);
  void EnterAudio();
  void LeaveAudio();
  // A side has ended: its end of stream went through its encoder.
  void EndVideo();
  void EndAudio();
  // The graph stops: nothing waits any more.
  void Abort();

  // IUnknown: the aggregate's identity (this one).
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IQuorMceSyncControl.
  HRESULT SetStreamInfo(LONG streamType, LONG rate, LONG bitRate) override;
  HRESULT AddTimeStamp(LONG streamType, LONG count, REFERENCE_TIME startTime, LONG frameType) override;
  HRESULT QuerySync(LONG streamType, LONG* result) override;

 private:
  enum class Side { None, Video, Audio };
  CMuxGate() = default;
  IUnknown* Identity() { return this; }
  ~CMuxGate();
  // Under lock_: the video side may report a picture of `time` now.
  bool VideoMayGo(REFERENCE_TIME time) const;
  bool AudioMayGo() const;

  std::atomic<ULONG> references_{1};
  IUnknown* inner_ = nullptr;            // the multiplexer's own unknown
  IQuorMceSyncControl* sync_ = nullptr;  // its timing interface

  std::mutex lock_;
  std::condition_variable changed_;
  Side holder_ = Side::None;
  REFERENCE_TIME videoReached_ = INT64_MIN;  // the latest picture time reported
  REFERENCE_TIME videoWaiting_ = INT64_MIN;  // the place of a report waiting to go
  bool videoEnded_ = false, audioEnded_ = false, aborted_ = false;
  std::deque<REFERENCE_TIME> audio_;  // starts of the buffers offered, not yet entered
};

}  // namespace record
