// A temporary folder of the test's own: unique to the process and the moment
// (mkdtemp), under $TMPDIR or /tmp, removed with everything in it when the
// object goes. Two test runs at once (two clones, two presets) never share a
// file. TVB_KEEP_TEST_FILES=1 keeps the folder for a look after a failure.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tvb::testing {

class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix = "tvb") {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buffer.data();
  }
  ~ScopedTempDir() {
    const char* keep = std::getenv("TVB_KEEP_TEST_FILES");
    if (keep && *keep && *keep != '0') return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tvb::testing
