// Driver and graph statuses in words, for the recorder's messages: the
// NTSTATUS values the driver answers and the HRESULTs the proxy and the
// graph turn them into ("the driver does not support it (0xC00000BB)").
#pragma once

#include <cstdint>
#include <string>

namespace record {

// Words for a status, or empty when it is none the recorder knows.
std::string StatusWords(uint32_t status);
// "<words> (0xXXXXXXXX)", or "status 0xXXXXXXXX" for one without words.
std::string DescribeStatus(uint32_t status);

}  // namespace record
