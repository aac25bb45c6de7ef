// A machine for the proxy's tests, built on the kernel side and used from the
// graph side through the seam: a real-time kernel world with the
// kernel-streaming test minidriver started on one simulated function, a
// client, and its filters opened as links. Destroying the bed checks that no
// kernel-streaming object, pool block, thread or timer was left.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ksproxy/ks_link.h"

namespace ksproxy_test {

// Pin ids and request values of the test minidriver.
inline constexpr uint32_t kLoopbackSink = 0;
inline constexpr uint32_t kLoopbackSource = 1;
extern const ksproxy::Guid16 kTestSet;       // the control filter's property set
inline constexpr uint32_t kEchoItem = 0;     // get and set, 8 bytes
inline constexpr uint32_t kSetOnlyItem = 2;  // set only, 4 bytes

class KsBed {
 public:
  KsBed();
  ~KsBed();
  KsBed(const KsBed&) = delete;
  KsBed& operator=(const KsBed&) = delete;

  bool Started() const;
  std::unique_ptr<ksproxy::KsLinkFilter> OpenLoopback(int32_t* status = nullptr);
  std::unique_ptr<ksproxy::KsLinkFilter> OpenControl(int32_t* status = nullptr);
  // What the loop-back filter's sink saw of each format set on it.
  size_t SinkProcessCalls() const;
  // The states the loop-back filter's pins walked, as "to<-from" pairs.
  std::vector<std::string> Walk() const;
  void ClearWalk();
  // Problems the world reported so far (errors, leftovers once destroyed).
  std::vector<std::string> TakeErrors();

 private:
  struct Machine;
  std::unique_ptr<Machine> machine_;
};

}  // namespace ksproxy_test
