// record: records TV (or FM radio) from the simulated card, or a generated
// test picture and tone, through the encoder filters and the multiplexer into
// an MPEG-2 program stream.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tools/cardhost/card_host.h"
#include "tools/record/record_options.h"
#include "tools/record/recorder.h"
#include "tools/record/ts_main.h"

namespace {

int ExitStatus(record::Failure failure) {
  switch (failure) {
    case record::Failure::NoSuchChannel:
      return 3;
    case record::Failure::NoSignal:
      return 4;
    case record::Failure::CardRemoved:
      return 5;
    default:
      return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A digital channel records its transport stream instead.
  if (record::IsDigitalCommandLine(args)) return record::DigitalMain(args);
  record::CommandLine line;
  std::string error;
  if (!record::ParseCommandLine(args, &line, &error)) {
    std::fprintf(stderr, "record: %s\n%s", error.c_str(), record::Usage());
    return 2;
  }
  if (line.help) {
    std::fputs(record::Usage(), stdout);
    return 0;
  }
  if (line.listBoards) {
    std::fputs(cardhost::DescribeBoards().c_str(), stdout);
    return 0;
  }
  // The video encoder's library reads this when it is loaded.
  if (line.verbose) setenv("TVB_VIDEO_CPU_REPORT", "1", 1);
  const bool terminal = !line.quiet && isatty(STDERR_FILENO) == 1;
  record::Recorder recorder(line.options, {VIDCODER_PATH, AUDCODER_PATH, PSMUXER_PATH});
  if (!recorder.Build()) {
    std::fprintf(stderr, "record: %s\n", recorder.Error().c_str());
    return ExitStatus(recorder.FailureKind());
  }
  const bool ok = recorder.Run([&](const record::RecordProgress& p) {
    if (terminal) std::fprintf(stderr, "\r%s", record::ProgressLine(p).c_str());
  });
  if (terminal) std::fputc('\n', stderr);
  if (!ok) {
    std::fprintf(stderr, "record: %s\n", recorder.Error().c_str());
    return ExitStatus(recorder.FailureKind());
  }
  const record::RecordProgress p = recorder.Progress();
  if (!line.quiet) {
    std::fprintf(stderr, "record: wrote %s (%.1f s, %.2f MB)\n", line.options.output.c_str(), p.mediaSeconds,
                 static_cast<double>(p.bytes) / 1e6);
    // Pictures the card did not hand over: its buffers ran full while the
    // encoders were behind the wall clock, or the driver gave them back
    // empty (the mute of a channel change). On the card's own time the
    // picture before takes their place.
    if (const int64_t lost = recorder.PicturesLost(); lost > 0) {
      std::fprintf(stderr, "record: the card dropped %lld pictures", static_cast<long long>(lost));
      if (const int64_t repeated = recorder.PicturesRepeated(); repeated > 0)
        std::fprintf(stderr, " (%lld filled with the picture before)", static_cast<long long>(repeated));
      std::fputc('\n', stderr);
    }
    if (const int64_t lost = recorder.SamplesLost(); lost > 0)
      std::fprintf(stderr, "record: the card dropped %.1f ms of audio\n", static_cast<double>(lost) / 48.0);
  }
  return 0;
}
