// Outside input as it reaches the kernel-streaming dispatcher: one input is
// read as a request (property, method, event, pin creation, pin property or
// BDA method) with its buffers, sent by a user-mode client to the test
// minidriver's filters. Shared by the libFuzzer target and a seeded test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/ks/client.h"
#include "platform/ks/testing/ks_test.h"

class KsFuzzTarget {
 public:
  // The calling thread must hold the simulated CPU of a KernelWorld that
  // outlives the target.
  KsFuzzTarget();
  ~KsFuzzTarget();
  KsFuzzTarget(const KsFuzzTarget&) = delete;
  KsFuzzTarget& operator=(const KsFuzzTarget&) = delete;

  void Run(const uint8_t* data, size_t size);

 private:
  std::unique_ptr<KsTestbed> bed_;
  std::unique_ptr<KsClient> client_;
  std::unique_ptr<KsFilterHandle> control_;
  std::unique_ptr<KsFilterHandle> loop_;
  std::unique_ptr<KsFilterHandle> bda_;
  std::unique_ptr<KsPinHandle> pin_;
};
