// Pieces of the recorder's command line and messages that its analog
// (graph) and digital (kernel-streaming) halves share; plain types only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace record {

// A plain decimal number ("10", "0.5", ".5"): digits and one point, nothing
// else (no sign, exponent, hexadecimal, infinity or NaN).
bool ParseDecimal(const std::string& text, double* value);
// A frequency as -f, --frequency and --radio read it, one rule for analog
// and digital recordings: a plain number is MHz below 100000 ("61.25",
// "11494") and Hz from there on ("61250000"); a unit says what it is
// ("61.25MHz", "94.2M", "175250k", "11.494G", "506000000Hz", any case). 0
// when it is none of these or lies outside 1 MHz to 30 GHz.
int64_t ReadFrequency(const std::string& text);
// A "-c"/"--channel" value that is a word alone ("ATSC", "US", "FM") takes
// the number after it as its own ("-c ATSC 33"): the arguments with such
// pairs joined.
std::vector<std::string> JoinChannelWords(const std::vector<std::string>& args);
// The progress line: "   3.2 s of 10.0     1.54 MB    2.9x real time       2 s left"
// (the speed and time left from `wallSeconds`, the wall clock since the
// recording's first sample).
std::string ProgressText(double mediaSeconds, double totalSeconds, int64_t bytes, double wallSeconds);
// The progress line while the card starts, before the recording's first
// sample.
const char* StartingLine();

}  // namespace record
