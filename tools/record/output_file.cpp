#include "tools/record/output_file.h"

#include <fcntl.h>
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
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFile::~OutputFile() {
  Discard();
}

bool OutputFile::Fail(int error) {
  error_ = error;
  return false;
}

std::string OutputFile::Reason() const {
  return std::strerror(error_);
}

bool OutputFile::Open(const std::string& target) {
  Discard();
  target_ = target;
  bytes_ = 0;
  error_ = 0;
  std::string where = target;
  struct stat st {};
  mode_t mode = NewFileMode();
  if (stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) return Fail(EISDIR);
      fd_ = open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) return Fail(errno);
      inPlace_ = true;
      path_ = target;
      return true;
    }
    // A link to a file: the file is what gets replaced, the link stays.
    char resolved[PATH_MAX];
    if (realpath(target.c_str(), resolved) != nullptr) where = resolved;
    mode = st.st_mode & 07777;
  }
  const size_t slash = where.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : where.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? where : where.substr(slash + 1);
  std::vector<char> pattern;
  const std::string text = folder + "." + name + ".XXXXXX";
  pattern.assign(text.begin(), text.end());
  pattern.push_back('\0');
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) return Fail(errno);
  fchmod(fd_, mode);
  inPlace_ = false;
  path_ = pattern.data();
  final_ = where;
  SetAbortFile(path_.c_str());
  return true;
}

bool OutputFile::Write(const void* data, size_t n) {
  if (fd_ < 0) return Fail(EBADF);
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t done = write(fd_, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    if (done == 0) return Fail(ENOSPC);
    p += done;
    n -= static_cast<size_t>(done);
    bytes_ += done;
  }
  return true;
}

bool OutputFile::Truncate(int64_t bytes) {
  if (fd_ < 0 || inPlace_) return true;
  if (ftruncate(fd_, bytes) != 0) return Fail(errno);
  bytes_ = bytes;
  return true;
}

bool OutputFile::Keep() {
  if (fd_ < 0) return Fail(EBADF);
  const int fd = fd_;
  fd_ = -1;
  bool ok = true;
  if (!inPlace_ && fsync(fd) != 0) ok = Fail(errno);
  if (close(fd) != 0 && ok) ok = Fail(errno);
  if (inPlace_) return ok;
  if (ok && rename(path_.c_str(), final_.c_str()) != 0) ok = Fail(errno);
  if (!ok) unlink(path_.c_str());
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
