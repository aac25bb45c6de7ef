/*
 * Checks a transport stream the way a receiver reads it, from the bytes alone.
 * CheckTransportStream cuts the buffer into whole 188-byte packets and hands each one, with its
 * index, to a single Reader. The Reader counts faults into the TsReport it was given and keeps a
 * PidState per PID between packets. Payloads on PID 0, and on the PMT PIDs named by the latest
 * association table, are reassembled into sections, checked with TsCrc32 and parsed into the
 * report's programs. A map is therefore read only after an association table naming its PID has
 * come before it.
 */
#include "tools/record/testing/ts_check.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace record_test {

namespace {

constexpr size_t kPacket = 188;
constexpr uint8_t kSync = 0x47;
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kNullPid = 0x1FFF;
constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;
constexpr size_t kMaxSection = 1024;

// What the Reader remembers of one PID between packets: its last continuity counter, whether the
// last payload packet already repeated it, and the section being reassembled while collecting is
// set.
struct PidState {
  bool seen = false;
  uint8_t last = 0;
  bool repeated = false;  // the last payload packet was a duplicate
  std::vector<uint8_t> section;
  bool collecting = false;
};

class Reader {
 public:
  explicit Reader(TsReport& report) : r_(report) {}

  // Reads one packet, where index is its position in the file and is stored with any continuity
  // error. The PID count is taken before the reserved-control, null-PID and duplicate returns, so
  // it counts every packet that has a sync byte.
  void Packet(const uint8_t* p, uint64_t index) {
    if (p[0] != kSync) {
      ++r_.syncErrors;
      return;
    }
    const bool error = (p[1] & 0x80) != 0;
    const bool unitStart = (p[1] & 0x40) != 0;
    const uint16_t pid = uint16_t((p[1] & 0x1F) << 8 | p[2]);
    const uint8_t control = (p[3] >> 4) & 3;
    const uint8_t cc = p[3] & 0x0F;
    if (error) ++r_.transportErrors;
    ++r_.packetsByPid[pid];
    if (control == 0) return;  // reserved: a receiver discards it
    size_t payload = 4;
    bool discontinuity = false;
    if (control & 2) {
      const uint8_t length = p[4];
      if (length > 0) discontinuity = (p[5] & 0x80) != 0;
      payload = 5 + size_t(length);
    }
    if (discontinuity) ++r_.discontinuities;
    // An adaptation field that reaches the packet's end leaves no payload even when the control
    // bits promise one: a length of 183 puts the payload at 188, which fails this test.
    const bool hasPayload = (control & 1) != 0 && payload < kPacket;
    if (pid == kNullPid) return;
    PidState& s = pids_[pid];
    // The first packet of a PID, or one flagged as a discontinuity, sets the counter without being
    // checked against it.
    if (!s.seen || discontinuity) {
      s.seen = true;
      s.last = cc;
      s.repeated = false;
    } else if ((control & 1) != 0) {
      const uint8_t expected = uint8_t((s.last + 1) & 0x0F);
      if (cc == expected) {
        s.last = cc;
        s.repeated = false;
      } else if (cc == s.last && !s.repeated) {
        ++r_.duplicates;
        s.repeated = true;
        return;  // a duplicate's payload is not new
      } else {
        r_.continuityErrors.push_back({index, pid, expected, cc});
        s.last = cc;
        s.repeated = false;
        s.collecting = false;
      }
    } else if (cc != s.last) {
      // Adaptation field only: the counter stays.
      r_.continuityErrors.push_back({index, pid, s.last, cc});
      s.last = cc;
    }
    if (hasPayload && IsTablePid(pid)) Table(s, pid, p + payload, kPacket - payload, unitStart);
  }

 private:
  bool IsTablePid(uint16_t pid) const {
    if (pid == kPatPid) return true;
    for (const TsProgram& program : r_.programs)
      if (program.pmtPid == pid) return true;
    return false;
  }

  // A unit start's first payload byte is the pointer field. The bytes before the offset it gives
  // finish the section under way, and are dropped if none is under way; the rest begins a new
  // section. With pointer 20, payload bytes 1 to 20 end the current section and the next starts at
  // byte 21.
  void Table(PidState& s, uint16_t pid, const uint8_t* data, size_t length, bool unitStart) {
    if (unitStart) {
      const size_t pointer = data[0];
      // A pointer beyond the payload leaves the state as it was and the packet unread.
      if (pointer + 1 > length) return;
      // The bytes before the pointer end the section under way.
      if (s.collecting) {
        s.section.insert(s.section.end(), data + 1, data + 1 + pointer);
        Sections(s, pid);
      }
      s.section.assign(data + 1 + pointer, data + length);
      s.collecting = true;
    } else if (s.collecting) {
      s.section.insert(s.section.end(), data, data + length);
    }
    Sections(s, pid);
  }

  // Parses every whole section collected; keeps what is still incomplete.
  void Sections(PidState& s, uint16_t pid) {
    // A section that ends exactly where the collected bytes end leaves the buffer empty, which
    // also ends collecting until the next unit start.
    while (s.collecting) {
      if (s.section.empty() || s.section[0] == 0xFF) {
        s.collecting = false;  // stuffing: nothing more in this unit
        s.section.clear();
        return;
      }
      if (s.section.size() < 3) return;
      // The low 12 bits after the table id count the bytes after the length field, so a whole
      // section is 3 + length bytes.
      const size_t length = size_t(s.section[1] & 0x0F) << 8 | s.section[2];
      if (length > kMaxSection) {
        ++r_.tableCrcErrors;
        s.collecting = false;
        s.section.clear();
        return;
      }
      if (s.section.size() < 3 + length) return;
      Section(pid, s.section.data(), 3 + length);
      s.section.erase(s.section.begin(), s.section.begin() + std::ptrdiff_t(3 + length));
    }
  }

  // The CRC over a section, its own CRC included, is 0 when the section is intact. Anything under
  // 12 bytes cannot hold the header and CRC, and counts as damaged too.
  void Section(uint16_t pid, const uint8_t* sec, size_t length) {
    if (length < 12 || TsCrc32(sec, length) != 0) {
      ++r_.tableCrcErrors;
      return;
    }
    const uint8_t table = sec[0];
    const size_t end = length - 4;  // before the CRC
    if (pid == kPatPid && table == kPatTableId) {
      r_.transportStreamId = uint16_t(sec[3] << 8 | sec[4]);
      std::vector<TsProgram> programs;
      for (size_t i = 8; i + 4 <= end; i += 4) {
        const uint16_t number = uint16_t(sec[i] << 8 | sec[i + 1]);
        const uint16_t map = uint16_t((sec[i + 2] & 0x1F) << 8 | sec[i + 3]);
        if (number == 0) continue;  // the network information PID
        TsProgram program;
        program.number = number;
        program.pmtPid = map;
        // A program listed again with the same number and PMT PID keeps the streams already read
        // from its map. Any other entry starts empty, and programs no longer listed are dropped.
        for (const TsProgram& old : r_.programs)
          if (old.number == number && old.pmtPid == map) program = old;
        programs.push_back(program);
      }
      r_.programs = programs;
      return;
    }
    if (table != kPmtTableId) return;
    // A map is applied only to a program whose PMT PID and number both match it; a map for an
    // unlisted program is ignored.
    const uint16_t number = uint16_t(sec[3] << 8 | sec[4]);
    for (TsProgram& program : r_.programs) {
      if (program.pmtPid != pid || program.number != number) continue;
      program.pcrPid = uint16_t((sec[8] & 0x1F) << 8 | sec[9]);
      const size_t infoLength = size_t(sec[10] & 0x0F) << 8 | sec[11];
      program.streams.clear();
      for (size_t i = 12 + infoLength; i + 5 <= end;) {
        TsElementaryStream e;
        e.type = sec[i];
        e.pid = uint16_t((sec[i + 1] & 0x1F) << 8 | sec[i + 2]);
        program.streams.push_back(e);
        i += 5 + (size_t(sec[i + 3] & 0x0F) << 8 | sec[i + 4]);
      }
    }
  }

  TsReport& r_;
  std::map<uint16_t, PidState> pids_;
};

}  // namespace

uint32_t TsCrc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= uint32_t(data[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Bytes past the last whole packet are only counted: 3000 packets less 100 bytes gives 2999
// packets and 88 trailing bytes.
TsReport CheckTransportStream(const uint8_t* data, size_t length) {
  TsReport report;
  Reader reader(report);
  const size_t whole = length / kPacket;
  for (size_t i = 0; i < whole; ++i) reader.Packet(data + i * kPacket, i);
  report.packets = whole;
  report.trailingBytes = length - whole * kPacket;
  return report;
}

bool CheckTransportStreamFile(const std::string& path, TsReport* report) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *report = CheckTransportStream(bytes.data(), bytes.size());
  return true;
}

// Faults with a zero count are left out, and continuity errors beyond limit are counted but not
// listed.
std::string TsReport::Describe(size_t limit) const {
  std::ostringstream out;
  out << packets << " packets";
  if (syncErrors) out << "; " << syncErrors << " without sync byte";
  if (trailingBytes) out << "; " << trailingBytes << " bytes after the last packet";
  if (transportErrors) out << "; " << transportErrors << " flagged in error";
  if (tableCrcErrors) out << "; " << tableCrcErrors << " tables failing their CRC";
  if (!continuityErrors.empty()) out << "; " << continuityErrors.size() << " continuity errors";
  for (size_t i = 0; i < continuityErrors.size() && i < limit; ++i) {
    const TsContinuityError& e = continuityErrors[i];
    char line[96];
    std::snprintf(line, sizeof line, "\n  packet %llu PID 0x%04X: counter %u, expected %u",
                  static_cast<unsigned long long>(e.packet), e.pid, e.found, e.expected);
    out << line;
  }
  return out.str();
}

}  // namespace record_test
