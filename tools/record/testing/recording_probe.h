// Reading a recording as a user's tools see it: ffprobe's streams and
// packets, ffmpeg's strict decoding, its decoded sound and pictures, and
// where the decoded audio puts the test tone's silent gap of each second.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace record_test {

struct ShellResult {
  int status = -1;
  std::string out;
};
ShellResult Shell(const std::string& command);
// Whether ffmpeg and ffprobe are installed (on PATH).
bool HaveFfmpeg();

// ffprobe's key=value lines of -of flat.
std::map<std::string, std::string> Flat(const std::string& text);
// Stream entries (index, codec, start time, frames read, size, rates) of
// a file, in -of flat form: "streams.stream.N.key".
std::map<std::string, std::string> ProbeStreams(const std::string& file);

// What ffmpeg says decoding the whole file with strict error detection
// (CRCs, bitstream and buffer checks, the least fault an error): nothing for
// a clean file. The same decoding keeps the first audio stream's samples
// aside, and with a `pictureStep` every pictureStep-th picture of the first
// video stream, so that DecodeAudio, and DecodeLuma at that step or a
// multiple of it, answer from them while the file stays as it is.
std::string DecodeErrors(const std::string& file, int pictureStep = 0);

struct Packet {
  int stream = 0;
  double pts = 0, dts = 0, duration = 0;  // seconds; dts = pts where absent
};
std::vector<Packet> ProbePackets(const std::string& file);

// Decodes the first audio stream to 48 kHz stereo and finds the centre of
// each silent gap the tone leaves at the start of every source second.
// Each entry is a time on the stream's clock: the audio stream's start
// time plus the gap centre's position in the decoded samples. The gap
// the stream's start cuts into is left out.
std::vector<double> ToneGapCentres(const std::string& file, double audioStart);

// The decoded pictures of the first video stream as 8-bit luma planes of
// width x height, every `step`-th picture from the first (at most `limit`).
std::vector<std::vector<uint8_t>> DecodeLuma(const std::string& file, int width, int height, int step = 1,
                                             int limit = 1000);
// The first audio stream decoded to interleaved 16-bit stereo at 48 kHz.
std::vector<int16_t> DecodeAudio(const std::string& file);
// A whole file's bytes (none when it cannot be read).
std::vector<uint8_t> ReadFile(const std::string& path);

}  // namespace record_test
