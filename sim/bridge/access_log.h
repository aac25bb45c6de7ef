// Register access log of the simulated card: every BAR read and write in the
// order the card saw them, with absolute BAR offsets. Tests check register
// sequences against it.
#pragma once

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
  void Add(RegisterAccess access) {
    if (enabled_) entries_.push_back(access);
  }
  void Clear() { entries_.clear(); }
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  const std::vector<RegisterAccess>& Entries() const { return entries_; }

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
  std::vector<RegisterAccess> entries_;
};

}  // namespace sim
