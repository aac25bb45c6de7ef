/*
 * Holds the latest remote keys in a fixed ring allocated from the pool, each access under the
 * ring's spin lock; Push overwrites the oldest key once the ring is full, Pop hands keys out
 * oldest first, and readIndex at kEmpty means no key is waiting.
 */
#include "driver/device/remote_key_ring.h"

#include <cstring>

RemoteKeyRing* RemoteKeyRing::Create(uint16_t capacity) {
  // 255 marks an empty ring in readIndex, so no slot index may reach it; a zero capacity leaves no
  // slot.
  if (capacity == 0 || capacity >= kEmpty) return nullptr;
  auto* ring = new RemoteKeyRing();
  if (ring == nullptr) return nullptr;
  ring->entries = static_cast<RemoteKeyEntry*>(PoolAlloc(sizeof(RemoteKeyEntry) * capacity));
  if (ring->entries == nullptr) {
    delete ring;
    return nullptr;
  }
  ring->capacity = capacity;
  KeInitializeSpinLock(&ring->lock);
  return ring;
}

RemoteKeyRing::~RemoteKeyRing() {
  PoolFree(entries);
  entries = nullptr;
  capacity = 0;
}

void RemoteKeyRing::Push(const RemoteKeyEntry& entry) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  entries[writeIndex] = entry;
  // With capacity 2 holding A and B, C lands on slot 0 where readIndex sits, so readIndex moves to
  // 1 and B becomes the oldest.
  if (readIndex == kEmpty) {
    readIndex = writeIndex;
  } else if (readIndex == writeIndex) {
    // The oldest entry was just overwritten.
    readIndex = readIndex + 1 == capacity ? 0 : uint16_t(readIndex + 1);
  }
  writeIndex = writeIndex + 1 == capacity ? 0 : uint16_t(writeIndex + 1);
  KeReleaseSpinLock(&lock, old);
}

RemoteKeyEntry RemoteKeyRing::Pop() {
  RemoteKeyEntry out{};
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  if (readIndex != kEmpty) {
    out = entries[readIndex];
    readIndex = readIndex + 1 == capacity ? 0 : uint16_t(readIndex + 1);
    // Catching up with the write index means every stored key was read.
    if (readIndex == writeIndex) readIndex = kEmpty;
  }
  KeReleaseSpinLock(&lock, old);
  return out;
}

void RemoteKeyRing::Reset() {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  std::memset(entries, 0, sizeof(RemoteKeyEntry) * capacity);
  readIndex = kEmpty;
  KeReleaseSpinLock(&lock, old);
}
