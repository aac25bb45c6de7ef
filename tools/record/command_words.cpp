/*
 * Parses the recorder's command-line numbers and frequencies, joins a channel word with the number
 * after it, and formats the progress line. Each function is independent and keeps no state.
 * ReadFrequency uses ParseDecimal for its numeric prefix, and JoinChannelWords uses it to
 * recognise the channel number.
 */
#include "tools/record/command_words.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace record {

bool ParseDecimal(const std::string& text, double* value) {
  size_t digits = 0, points = 0;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)))
      ++digits;
    else if (c == '.')
      ++points;
    else
      return false;
  }
  // At most 15 digits keeps the value within what a double holds exactly. A lone "." has no digits
  // and is refused.
  if (digits == 0 || points > 1 || digits > 15) return false;
  *value = std::strtod(text.c_str(), nullptr);
  return std::isfinite(*value);
}

int64_t ReadFrequency(const std::string& text) {
  size_t end = 0;
  // The number runs to the first character that is neither a digit nor a point, and the rest is
  // the unit: "94.2M" splits into "94.2" and "M".
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
    ++end;
  double value = 0;
  if (!ParseDecimal(text.substr(0, end), &value) || value <= 0) return 0;
  std::string unit = text.substr(end);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double hz;
  if (unit.empty()) {
    // A bare number is read as MHz or Hz: "61.25" gives 61,250,000 Hz and "61250000" stays
    // 61,250,000 Hz.
    hz = value < 100000 ? value * 1e6 : value;
  } else if (unit == "hz") {
    hz = value;
  } else if (unit == "k" || unit == "khz") {
    hz = value * 1e3;
  } else if (unit == "m" || unit == "mhz") {
    hz = value * 1e6;
  } else if (unit == "g" || unit == "ghz") {
    hz = value * 1e9;
  } else {
    return 0;
  }
  // Anything outside 1 MHz to 30 GHz gives 0: a bare "0.5" becomes 500,000 Hz and is refused.
  if (hz < 1e6 || hz > 30e9) return 0;
  return std::llround(hz);
}

std::vector<std::string> JoinChannelWords(const std::vector<std::string>& args) {
  const auto word = [](const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
      if (!std::isalpha(static_cast<unsigned char>(c))) return false;
    return true;
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    out.push_back(args[i]);
    double number = 0;
    // The pair joins only when the word is all letters and the next argument is a plain decimal:
    // "-c ATSC 33" gives "-c", "ATSC 33".
    if ((args[i] == "-c" || args[i] == "--channel") && i + 2 < args.size() && word(args[i + 1]) &&
        ParseDecimal(args[i + 2], &number)) {
      out.push_back(args[i + 1] + " " + args[i + 2]);
      i += 2;
    }
  }
  return out;
}

std::string ProgressText(double media, double total, int64_t bytes, double wall) {
  char text[128];
  const double speed = wall > 0 ? media / wall : 0;
  const int n = std::snprintf(text, sizeof text, "%8.1f s of %.1f  %9.2f MB  %5.1fx real time", media, total,
                              static_cast<double>(bytes) / 1e6, speed);
  // The time left is added only when the first part fit untruncated in the buffer and the speed is
  // known. At 2x, with 3.2 of 10 s recorded, it is 3.4 s.
  if (speed > 0 && total > media && n > 0 && static_cast<size_t>(n) < sizeof text)
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "  %6.0f s left", (total - media) / speed);
  return text;
}

const char* StartingLine() {
  return "the card is starting (a few seconds before the recording begins)";
}

}  // namespace record
