// record: records TV (or FM radio) from the simulated card, or a generated
// test picture and tone, through the encoder filters and the multiplexer into
// an MPEG-2 program stream; or a digital multiplex into a transport stream.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tools/cardhost/card_host.h"
#include "tools/record/record_options.h"
#include "tools/record/recorder.h"
#include "tools/record/sky.h"
#include "tools/record/stop_signal.h"
#include "tools/record/ts_main.h"

int main(int argc, char** argv) {
  record::BoundHeapArenas();
  std::vector<std::string> args(argv + 1, argv + argc);
  record::InstallStopSignals();
  // One help for every mode.
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      std::fputs(record::Usage(), stdout);
      return 0;
    }
  }
  // A digital channel records its transport stream instead.
  if (record::IsDigitalCommandLine(args)) return record::DigitalMain(args);
  record::CommandLine line;
  std::string error;
  if (!record::ParseCommandLine(args, &line, &error)) {
    std::fprintf(stderr, "record: %s\n", error.c_str());
    if (line.errorStatus == record::kExitBadCommandLine)
      std::fputs("(record --help lists the options)\n", stderr);
    return line.errorStatus;
  }
  if (line.help) {
    std::fputs(record::Usage(), stdout);
    return 0;
  }
  if (line.list) {
    std::fputs(record::DescribeSky().c_str(), stdout);
    return 0;
  }
  if (line.listBoards) {
    std::fputs("board types (--board TYPE) and what each records:\n", stdout);
    std::fputs(cardhost::DescribeBoards().c_str(), stdout);
    return 0;
  }
  // A stream to standard output: whatever else prints there goes to
  // standard error from the start (the video encoder's library prints its
  // processor report there when it is loaded).
  if (line.options.output == "-") record::TakeStandardOutput();
  const bool terminal = !line.quiet && isatty(STDERR_FILENO) == 1;
  record::Recorder recorder(line.options, {VIDCODER_PATH, AUDCODER_PATH, PSMUXER_PATH});
  // The card's start and tune come first (seconds, in real time).
  const bool starting = terminal && line.options.source == record::Source::Card;
  if (starting) std::fprintf(stderr, "\r%s", record::StartingLine());
  const bool built = recorder.Build();
  // The line goes; what follows writes its own.
  if (starting) std::fputs("\r\033[K", stderr);
  if (!built) {
    std::fprintf(stderr, "record: %s\n", recorder.Error().c_str());
    return record::ExitStatus(recorder.FailureKind());
  }
  if (const int signal = record::StopRequested()) {
    std::fprintf(stderr, "record: stopped by %s before the recording began; %s is as it was\n",
                 record::SignalName(signal), record::OutputName(line.options.output).c_str());
    return record::kExitStopped;
  }
  if (!line.quiet && line.options.source == record::Source::Card && !line.options.standardGiven &&
      !line.options.radio && recorder.Standard() != line.options.standard)
    std::fprintf(
        stderr, "record: the source sends %s (%s); recording that\n",
        record::StandardName(recorder.Standard()),
        recorder.Standard() == record::TvStandard::Ntsc ? "525 lines, 29.97 Hz" : "625 lines, 25 Hz");
  const bool ok = recorder.Run([&](const record::RecordProgress& p) {
    if (const int signal = record::StopRequested())
      recorder.RequestStop(std::string("stopped by ") + record::SignalName(signal));
    if (terminal) std::fprintf(stderr, "\r%s\033[K", record::ProgressLine(p).c_str());
  });
  if (terminal) std::fputc('\n', stderr);
  if (!ok) {
    std::fprintf(stderr, "record: %s\n", recorder.Error().c_str());
    return record::ExitStatus(recorder.FailureKind());
  }
  const record::RecordProgress p = recorder.Progress();
  if (!line.quiet) {
    std::fprintf(stderr, "record: wrote %s (%.1f s, %.2f MB)\n",
                 record::OutputName(line.options.output).c_str(), p.mediaSeconds,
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
