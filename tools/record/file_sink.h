// CFileSink: writes the program stream it receives to an OutputFile
// (output_file.h), sample by sample, and reports the end of the stream to
// the graph (EC_COMPLETE) as a renderer does. A write that fails aborts the
// graph (EC_ERRORABORT), keeps the system's reason, cuts the file back to
// the pack where the last picture began (so it ends with whole pictures)
// and refuses the samples that follow.
//
// It follows the presentation times in what it wrote, so it can say how
// much of the recording a file cut short holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/dshow/streams.h"
#include "tools/record/output_file.h"

namespace record {

class CFileSinkPin;

// The presentation times of a program stream's packs, pack by pack: how
// much of the recording the written packs hold whole, from its start (the
// earlier stream's first time) to where the picture and the sound are both
// complete.
class ProgramStreamTimes {
 public:
  // `at`: where the pack lies in the file.
  void AddPack(const uint8_t* pack, size_t length, int64_t at);
  // Where the pack holding the start of the last picture lies (its data
  // may be cut off: a file cut there ends with whole pictures); -1 without
  // pictures.
  int64_t LastPictureAt() const { return lastPictureAt_; }
  // Seconds from the first presentation time to the last one of each
  // stream whose data a later one shows complete, the shorter of the two;
  // 0 before that.
  double SecondsHeld() const;

 private:
  struct Stream {
    bool seen = false;
    int64_t first = 0;     // 90 kHz
    int64_t complete = 0;  // the latest presentation time known complete
    int64_t pending = -1;  // the last one, its data maybe cut off
  };
  Stream video_, audio_;
  int64_t lastPictureAt_ = -1;
};

class CFileSink : public CBaseFilter {
 public:
  // With one reference for the caller; null (OutputFile::Reason() in
  // *reason) when the file cannot be made.
  static CFileSink* Create(const std::string& path, std::string* reason);

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int index) override;
  IPin* InputPin();
  HRESULT Run(REFERENCE_TIME start) override;
  HRESULT Stop() override;

  int64_t BytesWritten() const { return bytes_.load(); }
  bool WriteFailed() const { return failed_.load(); }
  bool Ended() const { return ended_.load(); }
  // The system's reason for the failed write ("No space left on device").
  std::string FailureReason() const;
  // How much of the recording the written packs hold (seconds).
  double SecondsHeld() const;
  // For a stream that stopped without its end (the card left the bus): the
  // rest of the last picture never came, so the file is cut back to the pack
  // where that picture began and ends with whole pictures, as after a failed
  // write.
  void CutToWholePictures();
  // The file becomes the recording (Keep); false with FailureReason() set.
  bool Keep();
  // A recording cut short: OutputFile::KeepPartial.
  bool KeepPartial(std::string* keptAs);
  // The recording is not kept: the target stays as it was.
  void Discard();

 private:
  friend class CFileSinkPin;
  CFileSink();
  ~CFileSink() override;
  HRESULT Write(IMediaSample* sample);
  // Where a file of `limit` bytes cut back to end with whole pictures ends:
  // the pack where the last picture began, or `limit` without pictures.
  int64_t WholePicturesEnd(int64_t limit) const;
  void EndOfStream();

  CCritSec lock_;
  CCritSec receiveLock_;
  CFileSinkPin* pin_ = nullptr;
  OutputFile file_;  // under receiveLock_
  ProgramStreamTimes times_;
  mutable std::mutex timesLock_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> ended_{false};
  bool endPending_ = false;  // under lock_: end of stream seen while paused
};

}  // namespace record
