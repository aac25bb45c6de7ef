// The one in-memory registry of the process: the kernel stand-in's Zw/Rtl
// services and the user-mode registry functions both work on this tree, so a
// value written on one side is read on the other. It lives in a small shared
// library of its own, so that every module of the process (test programs and
// the in-process servers they load) sees the same store.
//
// Names are kept as given and looked up by lower-case name. Callers hold
// Mutex() across every walk and change of the tree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace registry_store {

struct Value {
  std::u16string name;
  std::uint32_t type = 0;  // REG_NONE
  std::vector<std::uint8_t> data;
};

struct Key {
  std::u16string name;
  Key* parent = nullptr;
  std::map<std::u16string, std::unique_ptr<Key>> subkeys;  // by lower-case name
  std::map<std::u16string, Value> values;                  // by lower-case name
};

std::recursive_mutex& Mutex();
Key* Root();
// Drops every key (a fresh, empty registry).
void Reset();

std::u16string Lower(std::u16string s);
// Walks a path of '\'-separated names from the root; null when a level is
// missing and create is false.
Key* Find(const std::u16string& path, bool create);
std::u16string PathOf(const Key* key);

// Host files: one line per key ("key <path>") and per value
// ("value <type> <hex bytes or -> <name>"). Load merges into the tree.
bool Save(const std::string& hostPath);
bool Load(const std::string& hostPath);

}  // namespace registry_store
