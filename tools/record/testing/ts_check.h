// An independent reading of a recorded transport stream, for the tests:
// packet alignment, every PID's continuity counter, the program association
// and program map tables (with their CRCs), and the packets' flags. It reads
// the bytes as a receiver would and knows nothing of how they were made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace record_test {

struct TsContinuityError {
  uint64_t packet = 0;  // index in the file
  uint16_t pid = 0;
  uint8_t expected = 0;
  uint8_t found = 0;
};

struct TsElementaryStream {
  uint8_t type = 0;
  uint16_t pid = 0;
};

struct TsProgram {
  uint16_t number = 0;
  uint16_t pmtPid = 0;
  uint16_t pcrPid = 0x1FFF;
  std::vector<TsElementaryStream> streams;  // from the last valid map seen
};

struct TsReport {
  uint64_t packets = 0;
  uint64_t trailingBytes = 0;  // after the last whole packet
  uint64_t syncErrors = 0;     // packets not starting with 0x47
  uint64_t transportErrors = 0;
  uint64_t duplicates = 0;       // a payload packet repeated once with its counter
  uint64_t discontinuities = 0;  // packets whose adaptation field flags one
  std::map<uint16_t, uint64_t> packetsByPid;
  std::vector<TsContinuityError> continuityErrors;
  uint64_t tableCrcErrors = 0;
  uint16_t transportStreamId = 0;
  std::vector<TsProgram> programs;  // from the last valid association table

  bool Clean() const {
    return syncErrors == 0 && trailingBytes == 0 && transportErrors == 0 && continuityErrors.empty() &&
           tableCrcErrors == 0;
  }
  // One line per fault (at most `limit` continuity errors listed).
  std::string Describe(size_t limit = 8) const;
};

// The MPEG-2 systems CRC (polynomial 0x04C11DB7, no reflection, initial all
// ones), as the tables carry it.
uint32_t TsCrc32(const uint8_t* data, size_t length);

TsReport CheckTransportStream(const uint8_t* data, size_t length);
// False when the file cannot be read.
bool CheckTransportStreamFile(const std::string& path, TsReport* report);

}  // namespace record_test
