// The installer's command line built from any folder, kind and arguments: it
// is the program's path quoted, a blank and the arguments unchanged, within
// the limits, or refused for the right reason.
#include <cstddef>
#include <cstdint>
#include <string>

#include "setup/setup_picker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto kind = static_cast<InstallerKind>(static_cast<int>(data[0] % 6) - 1);
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // Folder and arguments apart at the first zero byte; the arguments repeat
  // to reach the command line's limit now and then.
  const size_t split = rest.find('\0');
  const std::string folder = rest.substr(0, split);
  std::string arguments = split == std::string::npos ? std::string() : rest.substr(split + 1);
  if (!arguments.empty() && arguments[0] == '*') {
    const std::string unit = arguments;
    while (arguments.size() < kMaxCommandLine) arguments += unit;
  }

  InstallerCommand command;
  const InstallerCommandStatus status = BuildInstallerCommand(folder, kind, arguments, &command);
  const char* subPath = InstallerSubPath(kind);
  const std::string application = subPath != nullptr ? folder + subPath : std::string();
  const std::string line = "\"" + application + "\" " + arguments;
  switch (status) {
    case InstallerCommandStatus::kNoInstaller:
      if (subPath != nullptr) __builtin_trap();
      break;
    case InstallerCommandStatus::kPathTooLong:
      if (subPath == nullptr || application.size() <= kMaxInstallerPath) __builtin_trap();
      break;
    case InstallerCommandStatus::kCommandLineTooLong:
      if (subPath == nullptr || application.size() > kMaxInstallerPath || line.size() < kMaxCommandLine)
        __builtin_trap();
      break;
    case InstallerCommandStatus::kOk:
      if (command.application != application || command.commandLine != line ||
          line.size() >= kMaxCommandLine || application.size() > kMaxInstallerPath)
        __builtin_trap();
      break;
  }
  return 0;
}
