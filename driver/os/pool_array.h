// A growable array of plain records in the driver pool (front-end records,
// tm-device entries, table pointers). Growing moves the records, so a pointer
// to an element is good only until the next append.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "driver/os/pool.h"
#include "driver/os/status.h"

template <typename T>
class CPoolArray {
  static_assert(std::is_trivially_copyable_v<T>, "records are moved byte by byte");

 public:
  CPoolArray() = default;
  ~CPoolArray() { Free(); }
  CPoolArray(const CPoolArray&) = delete;
  CPoolArray& operator=(const CPoolArray&) = delete;

  uint32_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }
  T& operator[](uint32_t i) { return items_[i]; }
  const T& operator[](uint32_t i) const { return items_[i]; }
  T* At(uint32_t i) { return i < count_ ? &items_[i] : nullptr; }
  T* begin() { return items_; }
  T* end() { return items_ + count_; }

  // Appends a zero-filled record; null (and nothing changed) when no memory.
  T* AppendZeroed() {
    if (count_ == capacity_ && !Grow()) return nullptr;
    T* slot = &items_[count_++];
    std::memset(static_cast<void*>(slot), 0, sizeof(T));
    return slot;
  }
  DrvStatus Append(const T& value) {
    T* slot = AppendZeroed();
    if (slot == nullptr) return Status::NoMemory;
    std::memcpy(static_cast<void*>(slot), &value, sizeof(T));
    return Status::Ok;
  }
  // Forgets the last record.
  void RemoveLast() {
    if (count_ != 0) --count_;
  }
  // Forgets the records and keeps the storage.
  void Clear() { count_ = 0; }
  // Forgets the records and returns the storage.
  void Free() {
    PoolFree(items_);
    items_ = nullptr;
    count_ = capacity_ = 0;
  }

 private:
  bool Grow() {
    uint32_t capacity = capacity_ == 0 ? 4 : capacity_ * 2;
    T* items = static_cast<T*>(PoolAlloc(sizeof(T) * size_t(capacity)));
    if (items == nullptr) return false;
    if (count_ != 0) std::memcpy(static_cast<void*>(items), items_, sizeof(T) * size_t(count_));
    PoolFree(items_);
    items_ = items;
    capacity_ = capacity;
    return true;
  }

  T* items_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};
