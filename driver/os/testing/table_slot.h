#pragma once

// Where a virtual function sits in its class's table, for the tests that pin
// the slot orders callers across a binary boundary depend on.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace table_slot {

// The Itanium C++ ABI keeps 1 + the entry's byte offset in a pointer to a
// virtual member function.
template <class F>
size_t Slot(F f) {
  static_assert(sizeof(F) == 2 * sizeof(uintptr_t));
  uintptr_t word;
  std::memcpy(&word, &f, sizeof word);
  return (word - 1) / sizeof(void*);
}

}  // namespace table_slot
