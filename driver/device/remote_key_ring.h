// The card's ring of the latest remote-control keys: the remote-control
// receiver pushes each key, the key property and the system IR receiver's
// interface query pop them. With room for two entries the ring keeps the two
// latest keys; older ones are lost.
#pragma once

#include <cstdint>

#include "driver/os/pool.h"
#include "platform/kernel/kernel.h"

struct RemoteKeyEntry {
  uint32_t command;
  uint32_t address;
  uint8_t valid;  // 1 for a received key
};

struct RemoteKeyRing : public CPoolObject {
 public:
  static constexpr uint16_t kEmpty = 255;
  static constexpr uint16_t kDefaultCapacity = 2;

  // Null when no memory.
  static RemoteKeyRing* Create(uint16_t capacity);
  virtual ~RemoteKeyRing();
  RemoteKeyRing(const RemoteKeyRing&) = delete;
  RemoteKeyRing& operator=(const RemoteKeyRing&) = delete;

  // Each under the ring's spin lock (raised to DISPATCH_LEVEL).
  void Push(const RemoteKeyEntry& entry);
  // The oldest key, or an all-zero entry (and nothing changes) when empty.
  RemoteKeyEntry Pop();
  // Zeroes every entry and empties the ring (the write index stays).
  void Reset();

  uint16_t capacity = 0;
  RemoteKeyEntry* entries = nullptr;
  uint16_t readIndex = kEmpty;
  uint16_t writeIndex = 0;
  KSPIN_LOCK lock = 0;

 private:
  RemoteKeyRing() = default;
};
