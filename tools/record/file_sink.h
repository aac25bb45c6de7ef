// CFileSink: writes the program stream it receives to a file, sample by
// sample, and reports the end of the stream to the graph (EC_COMPLETE) as a
// renderer does. A write that fails aborts the graph (EC_ERRORABORT) and
// refuses the samples that follow.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/dshow/streams.h"

namespace record {

class CFileSinkPin;

class CFileSink : public CBaseFilter {
 public:
  // With one reference for the caller; null (and errno set) when the file
  // cannot be made.
  static CFileSink* Create(const std::string& path);

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int index) override;
  IPin* InputPin();
  HRESULT Run(REFERENCE_TIME start) override;
  HRESULT Stop() override;

  int64_t BytesWritten() const { return bytes_.load(); }
  bool WriteFailed() const { return failed_.load(); }
  bool Ended() const { return ended_.load(); }
  // Flushes and closes the file; false when anything could not be written.
  bool Close();

 private:
  friend class CFileSinkPin;
  CFileSink(std::FILE* file);
  ~CFileSink() override;
  HRESULT Write(IMediaSample* sample);
  void EndOfStream();

  CCritSec lock_;
  CCritSec receiveLock_;
  CFileSinkPin* pin_ = nullptr;
  std::FILE* file_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> ended_{false};
  bool endPending_ = false;  // under lock_: end of stream seen while paused
};

}  // namespace record
