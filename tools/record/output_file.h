// OutputFile: where a recording is written until it is known to be one.
// The bytes go to a new temporary file beside the target (".NAME.XXXXXX"
// in the same folder, so the final rename stays on one file system); the
// target is replaced by it only when the recording is kept. A run that
// fails before then leaves an existing file as it was and makes no new
// one. A target that exists and is not a regular file (/dev/null, a pipe)
// is written in place: it cannot be replaced, and holds nothing to lose.
//
// Writes go straight to the file descriptor, so Bytes() is what the file
// holds; a failed write says the system's reason (ErrorNumber) and counts
// nothing of itself.
//
// While a temporary file exists its name is known to the stop signals
// (stop_signal.h), so a second signal that aborts the program removes it.
//
// A temporary file is held under an exclusive advisory lock (flock) while
// it is written: a second recording to the same target finds the first's
// and refuses to start (EBUSY, Reason() names the file), so neither
// silently replaces the other's recording. A file cut short by a full disk
// does not replace an existing target either (KeepPartial).
//
// The target "-" is standard output, written in place; whatever else the
// program prints there goes to standard error from then on, so the stream
// stays whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace record {

class OutputFile {
 public:
  OutputFile() = default;
  // Discards what was not kept.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Makes the temporary file for `target`. False with ErrorNumber() set
  // (the folder does not exist or is not writable, ...); nothing is made.
  bool Open(const std::string& target);
  // Appends `n` bytes. False with ErrorNumber() set when the file system
  // refuses (full, a file size limit); what did go in is counted.
  bool Write(const void* data, size_t n);
  // Cuts the file back to `bytes` (a write that failed half way).
  bool Truncate(int64_t bytes);
  // Makes the file the target: flushed, closed, renamed over it. False with
  // ErrorNumber() set; the temporary file is then removed.
  bool Keep();
  // A recording cut short (a full disk): Keep when there is no target yet,
  // else the file goes beside the target, which stays as it was, under the
  // first free name of "NAME.partial.EXT", "NAME.partial-2.EXT", ...
  // `keptAs` says where it went (the target's name, or the other one).
  // False with ErrorNumber() set; the temporary file is then removed.
  bool KeepPartial(std::string* keptAs);
  // Removes the temporary file (written in place: closes it).
  void Discard();

  bool IsOpen() const { return fd_ >= 0; }
  int64_t Bytes() const { return bytes_; }
  int ErrorNumber() const { return error_; }
  // strerror of ErrorNumber(); for a target another recording holds, what
  // holds it.
  std::string Reason() const;
  const std::string& Target() const { return target_; }
  // The name written to until Keep (the target itself when written in place).
  const std::string& Path() const { return path_; }

 private:
  bool Fail(int error);
  // Another live recording's temporary file for the same target (locked),
  // or empty.
  std::string HeldByAnother() const;

  std::string target_, path_;
  std::string final_;  // what Keep renames to (the target, or the file it links to)
  int fd_ = -1;
  bool inPlace_ = false;
  int64_t bytes_ = 0;
  int error_ = 0;
  std::string heldBy_;  // with EBUSY: the other recording's temporary file
};

// "standard output" for "-", else the name itself: a target in messages.
std::string OutputName(const std::string& target);
// For a recording to standard output, from the start: the stream's own
// descriptor (made once; later calls return it), with descriptor 1 moved to
// standard error so that nothing else printed lands in the stream.
int TakeStandardOutput();

}  // namespace record
