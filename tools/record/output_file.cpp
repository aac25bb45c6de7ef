/*
 * Writes a recording either to a new temporary file named ".NAME.XXXXXX" beside the resolved
 * target, or straight into the target for "-" and for an existing file that is not a regular file.
 * Open decides which. For a temporary file it takes an exclusive flock, registers the name with
 * the stop signals, and then looks for another locked temporary file of the same target. Write and
 * Truncate work on the one descriptor, and Keep, KeepPartial or Discard ends the run. Each of
 * those three clears fd_ first, so a later call or the destructor does nothing. Fail stores the
 * errno that Reason and ErrorNumber report.
 */
#include "tools/record/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/record/stop_signal.h"

namespace record {
namespace {

// The mode a new file gets from open(..., 0666) under the process's umask.
mode_t NewFileMode() {
  // The mask can only be read by setting it, so the old one is put straight back; with a mask of
  // 022 the mode is 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// A file's folder ("" for the current one, else ending with '/') and name.
void Split(const std::string& path, std::string* folder, std::string* name) {
  // "a/b/c.mpg" gives "a/b/" and "c.mpg"; "c.mpg" gives "" and "c.mpg".
  const size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string OutputName(const std::string& target) {
  return target == "-" ? "standard output" : target;
}

int TakeStandardOutput() {
  // The lambda runs once. Only when the duplicate succeeds is descriptor 1 replaced by standard
  // error; a failed duplicate returns -1 on every call.
  static const int fd = [] {
    const int own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
    return own;
  }();
  return fd;
}

OutputFile::~OutputFile() {
  Discard();
}

bool OutputFile::Fail(int error) {
  error_ = error;
  return false;
}

std::string OutputFile::Reason() const {
  // heldBy_ is set only on Open's EBUSY path, so any other EBUSY falls back to strerror.
  if (error_ == EBUSY && !heldBy_.empty())
    return "another recording is being written to it now (its temporary file " + heldBy_ + ")";
  return std::strerror(error_);
}

std::string OutputFile::HeldByAnother() const {
  std::string folder, name;
  Split(final_, &folder, &name);
  // For final_ "/rec/x.mpg" the folder is "/rec/" and entries must look like ".x.mpg.AbC123".
  const std::string prefix = "." + name + ".";
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return "";
  std::string held;
  while (held.empty()) {
    const dirent* e = readdir(dir);
    if (e == nullptr) break;
    const std::string entry = e->d_name;
    // Temporary names are the prefix and six characters of mkostemp's.
    if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string path = folder + entry;
    // This process holds its own file's exclusive lock, so its own file would always look held.
    if (path == path_) continue;
    // O_NONBLOCK keeps open from waiting on a FIFO with a matching name, and O_NOFOLLOW skips
    // links.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // A live recording holds its lock; one left by a killed run holds none.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) held = path;
    close(fd);
  }
  closedir(dir);
  return held;
}

bool OutputFile::Open(const std::string& target) {
  // The reset keeps a previous run's file, error and holder out of this one.
  Discard();
  target_ = target;
  bytes_ = 0;
  error_ = 0;
  heldBy_.clear();
  if (target == "-") {
    const int out = TakeStandardOutput();
    if (out < 0) return Fail(EBADF);
    // Each run gets its own duplicate, so Keep or Discard closing fd_ never closes the descriptor
    // TakeStandardOutput keeps.
    fd_ = fcntl(out, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) return Fail(errno);
    inPlace_ = true;
    path_ = target;
    return true;
  }
  std::string where = target;
  struct stat st {};
  mode_t mode = NewFileMode();
  // stat follows links, so a link to a regular file also lands here.
  if (stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) return Fail(EISDIR);
      // Opened without O_CREAT or O_TRUNC: a device or pipe is written as it is.
      fd_ = open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) return Fail(errno);
      inPlace_ = true;
      path_ = target;
      return true;
    }
    // A link to a file: the file is what gets replaced, the link stays.
    char resolved[PATH_MAX];
    if (realpath(target.c_str(), resolved) != nullptr) where = resolved;
    // The replacement takes the existing file's mode, special bits included, so a 0640 target
    // stays 0640.
    mode = st.st_mode & 07777;
  }
  std::string folder, name;
  Split(where, &folder, &name);
  std::vector<char> pattern;
  const std::string text = folder + "." + name + ".XXXXXX";
  // mkostemp rewrites the XXXXXX in place, so it needs a writable, terminated buffer.
  pattern.assign(text.begin(), text.end());
  pattern.push_back('\0');
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) return Fail(errno);
  // The mode is set explicitly because mkostemp creates its file readable by the owner only.
  fchmod(fd_, mode);
  inPlace_ = false;
  path_ = pattern.data();
  final_ = where;
  SetAbortFile(path_.c_str());
  // Held first, then looked around: of two recordings starting together
  // at least one sees the other.
  flock(fd_, LOCK_EX | LOCK_NB);
  if (std::string other = HeldByAnother(); !other.empty()) {
    Discard();
    heldBy_ = std::move(other);
    return Fail(EBUSY);
  }
  return true;
}

bool OutputFile::Write(const void* data, size_t n) {
  if (fd_ < 0) return Fail(EBADF);
  const auto* p = static_cast<const char*>(data);
  // The loop carries on after short writes and retries after EINTR; bytes_ counts what went in, so
  // a caller can Truncate back.
  while (n > 0) {
    const ssize_t done = write(fd_, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    // A write that takes nothing would loop forever, so it is reported as a full disk.
    if (done == 0) return Fail(ENOSPC);
    p += done;
    n -= static_cast<size_t>(done);
    bytes_ += done;
  }
  return true;
}

bool OutputFile::Truncate(int64_t bytes) {
  // A file written in place is left as it is, and that counts as success.
  if (fd_ < 0 || inPlace_) return true;
  if (ftruncate(fd_, bytes) != 0) return Fail(errno);
  bytes_ = bytes;
  return true;
}

bool OutputFile::Keep() {
  if (fd_ < 0) return Fail(EBADF);
  const int fd = fd_;
  // fd_ is cleared first, so the destructor's Discard neither closes nor unlinks again.
  fd_ = -1;
  bool ok = true;
  // Only the temporary file is synced, before the rename puts it in place.
  if (!inPlace_ && fsync(fd) != 0) ok = Fail(errno);
  if (close(fd) != 0 && ok) ok = Fail(errno);
  if (inPlace_) return ok;
  if (ok && rename(path_.c_str(), final_.c_str()) != 0) ok = Fail(errno);
  if (!ok) unlink(path_.c_str());
  ClearAbortFile(path_.c_str());
  return ok;
}

bool OutputFile::KeepPartial(std::string* keptAs) {
  struct stat st {};
  // With no existing file at final_, nothing would be lost, so the recording is kept under the
  // target's own name.
  if (inPlace_ || fd_ < 0 || stat(final_.c_str(), &st) != 0) {
    *keptAs = target_;
    return Keep();
  }
  // Beside the file the target names (a link's file), under the name the
  // user gave where there is no link.
  struct stat own {};
  const std::string base = lstat(target_.c_str(), &own) == 0 && S_ISLNK(own.st_mode) ? final_ : target_;
  std::string folder, name;
  Split(base, &folder, &name);
  const size_t dot = name.rfind('.');
  // "rec.mpg" gives "rec" and ".mpg"; ".hidden" (dot at 0) keeps its whole name as the stem with
  // no extension.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  const int fd = fd_;
  fd_ = -1;
  bool ok = true;
  if (fsync(fd) != 0) ok = Fail(errno);
  if (close(fd) != 0 && ok) ok = Fail(errno);
  // link() never replaces a file: the first free name is taken.
  for (int n = 1; ok; ++n) {
    const std::string candidate =
        folder + stem + ".partial" + (n == 1 ? "" : "-" + std::to_string(n)) + extension;
    if (link(path_.c_str(), candidate.c_str()) == 0) {
      *keptAs = candidate;
      break;
    }
    // At n = 1000 even EEXIST fails, so the loop ends; on failure ok ends the loop.
    if (errno != EEXIST || n >= 1000) ok = Fail(errno);
  }
  // After a successful link the data stays under the new name; the temporary name is removed in
  // every case.
  unlink(path_.c_str());
  ClearAbortFile(path_.c_str());
  return ok;
}

void OutputFile::Discard() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  if (inPlace_) return;
  unlink(path_.c_str());
  ClearAbortFile(path_.c_str());
}

}  // namespace record
