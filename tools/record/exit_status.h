// The recorder's exit statuses, one set for analog and digital recordings
// (record --help lists them). Plain constants: the graph side and the
// kernel-streaming side of the recorder both include this.
#pragma once

namespace record {

inline constexpr int kExitRecorded = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitBadCommandLine = 2;
inline constexpr int kExitNoSuchChannel = 3;
inline constexpr int kExitNoSignal = 4;
inline constexpr int kExitCardRemoved = 5;
inline constexpr int kExitWrongStandard = 6;
inline constexpr int kExitStopped = 7;

}  // namespace record
