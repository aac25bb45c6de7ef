// Register access log of the simulated card: the BAR reads and writes in the
// order the card saw them, with absolute BAR offsets. Tests check register
// sequences against it. It keeps the newest accesses only (at least kKeep):
// a card that runs for hours behind a recording would otherwise hold every
// access it ever saw. A card nobody reads the log of turns it off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

namespace sim {

struct RegisterAccess {
  enum class Kind : uint8_t { Read, Write };
  Kind kind;
  uint32_t offset;  // BAR offset
  uint32_t value;   // value written, or value returned

  bool operator==(const RegisterAccess&) const = default;
};

// How tests print an access: "W 0x9004=0x7", "R 0xAFC0=0x0".
inline void PrintTo(const RegisterAccess& a, std::ostream* os) {
  *os << (a.kind == RegisterAccess::Kind::Read ? "R 0x" : "W 0x") << std::hex << a.offset << "=0x" << a.value
      << std::dec;
}

inline RegisterAccess W(uint32_t offset, uint32_t value) {
  return {RegisterAccess::Kind::Write, offset, value};
}
inline RegisterAccess R(uint32_t offset, uint32_t value) {
  return {RegisterAccess::Kind::Read, offset, value};
}

class AccessLog {
 public:
  static constexpr size_t kKeep = size_t(1) << 16;

  void Add(RegisterAccess access) {
    if (!enabled_) return;
    ++total_;
    // The oldest half goes once twice kKeep are held: a copy of kKeep
    // entries every kKeep accesses, and Entries() stays one vector.
    if (entries_.size() == 2 * kKeep) entries_.erase(entries_.begin(), entries_.begin() + kKeep);
    entries_.push_back(access);
  }
  void Clear() {
    entries_.clear();
    total_ = 0;
  }
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool Enabled() const { return enabled_; }
  // The newest accesses since Clear(), oldest first: all of them while
  // fewer than kKeep came, else between kKeep and 2 x kKeep.
  const std::vector<RegisterAccess>& Entries() const { return entries_; }
  // Accesses logged since Clear(), the ones no longer kept included.
  uint64_t Total() const { return total_; }

  // Writes whose offset lies in [first, last], in order.
  std::vector<RegisterAccess> WritesIn(uint32_t first, uint32_t last) const {
    std::vector<RegisterAccess> out;
    for (const auto& e : entries_)
      if (e.kind == RegisterAccess::Kind::Write && e.offset >= first && e.offset <= last) out.push_back(e);
    return out;
  }
  // Accesses (reads and writes) whose offset lies in [first, last], in order.
  std::vector<RegisterAccess> AccessesIn(uint32_t first, uint32_t last) const {
    std::vector<RegisterAccess> out;
    for (const auto& e : entries_)
      if (e.offset >= first && e.offset <= last) out.push_back(e);
    return out;
  }
  // Values written to one register, in order.
  std::vector<uint32_t> ValuesWritten(uint32_t offset) const {
    std::vector<uint32_t> out;
    for (const auto& e : entries_)
      if (e.kind == RegisterAccess::Kind::Write && e.offset == offset) out.push_back(e.value);
    return out;
  }
  size_t CountIn(uint32_t first, uint32_t last) const { return AccessesIn(first, last).size(); }

 private:
  bool enabled_ = true;
  uint64_t total_ = 0;
  std::vector<RegisterAccess> entries_;
};

}  // namespace sim
