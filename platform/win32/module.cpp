// Modules (host shared libraries), processes (host programs), the version
// record, trace output, local memory and string helpers.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/host.h"
#include "platform/win32/internal.h"
#include "platform/win32/win_module.h"

// Passed to posix_spawn, so a started program inherits the host's environment.
extern char** environ;

using namespace win32_internal;

namespace {

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------
std::u16string Wide(LPCWSTR s) {
  // A null pointer gives an empty string; copying stops at the terminator.
  std::u16string out;
  if (s != nullptr)
    while (*s) out.push_back(*s++);
  return out;
}

// Copies text into a caller buffer of size characters with the platform's
// truncation rule; answers the characters written (without terminator).
DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
  // A zero-sized or missing buffer receives nothing and the call answers 0.
  if (size == 0 || buffer == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // On truncation the text is cut to size - 1 characters plus a terminator, and the answer is size
  // itself. Example: 10 characters into size 8 writes 7 characters and answers 8, so a result
  // equal to size means the text was cut.
  if (text.size() >= size) {
    std::memcpy(buffer, text.data(), (size - 1) * sizeof(WCHAR));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  // When the text fits, it is copied with its terminator and the answer is its length without it:
  // 5 characters into size 6 answers 5.
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(text.size());
}

// The same rule as CopyOut, counted in bytes.
DWORD CopyOutA(const std::string& text, LPSTR buffer, DWORD size) {
  if (size == 0 || buffer == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() >= size) {
    std::memcpy(buffer, text.data(), size - 1);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------
struct Module {
  // The program's own module also has no library handle; it is told apart from system modules by
  // the system flag.
  void* library = nullptr;  // dlopen handle; null for the stand-in's system modules
  std::u16string path;
  // Kept lower case so that lookups by name ignore ASCII case.
  std::u16string baseName;  // lower case
  // LoadLibrary raises this count and FreeLibrary lowers it; zero on a loaded library means it
  // counts as not loaded.
  LONG loads = 0;
  const ModuleResources* resources = nullptr;
  bool system = false;
};

// Allocated once and never deleted, so the lock stays usable during static destruction.
std::mutex& ModuleLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Guarded by ModuleLock. An HMODULE is a pointer to one of these entries, and this file never
// removes an entry, so a handle stays valid.
std::vector<Module*>& Modules() {
  static auto* modules = new std::vector<Module*>;
  return *modules;
}

// Written under ModuleLock.
Win32Machine g_machine;

std::u16string LowerBase(const std::u16string& path) {
  size_t slash = path.find_last_of(u"/\\");
  std::u16string base = slash == std::u16string::npos ? path : path.substr(slash + 1);
  for (auto& c : base)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return base;
}

// Matches either the exact full path or the lower-case base name; system modules are skipped, and
// the first match wins.
Module* FindByName(const std::u16string& name) {
  const std::u16string base = LowerBase(name);
  for (Module* m : Modules()) {
    if (!m->system && (m->path == name || m->baseName == base)) return m;
  }
  return nullptr;
}

// Only kernel32, with or without .dll, is a system module. It is made on first request with one
// load, and it is absent when the machine says kernel32 is not present.
Module* SystemModule(const std::u16string& name) {
  const std::u16string base = LowerBase(name);
  if (base != u"kernel32.dll" && base != u"kernel32") return nullptr;
  if (!g_machine.kernel32Present) return nullptr;
  for (Module* m : Modules())
    if (m->system && m->baseName == u"kernel32.dll") return m;
  auto* m = new Module;
  m->system = true;
  m->path = u"C:\\Windows\\System32\\kernel32.dll";
  m->baseName = u"kernel32.dll";
  m->loads = 1;
  Modules().push_back(m);
  return m;
}

std::u16string HostProgramPath() {
  char path[4096];
  // readlink does not terminate its result, so the answered length builds the string; a failure
  // gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return Win32Widen(std::string(path, n > 0 ? static_cast<size_t>(n) : 0));
}

// The first entry that has no library and is not a system module; it is created on first need.
Module* ProgramModule() {
  for (Module* m : Modules())
    if (m->library == nullptr && !m->system) return m;
  auto* m = new Module;
  m->path = HostProgramPath();
  m->baseName = LowerBase(m->path);
  m->loads = 1;
  Modules().push_back(m);
  return m;
}

// Accepts a handle only if it is in the list, so an unknown pointer is never dereferenced.
Module* Known(HMODULE handle) {
  auto* m = reinterpret_cast<Module*>(handle);
  for (Module* known : Modules())
    if (known == m) return m;
  return nullptr;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::u16string name = Wide(path);
  Module* module = nullptr;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(ModuleLock());
    if (Module* system = SystemModule(name)) {
      ++system->loads;
      return reinterpret_cast<HMODULE>(system);
    }
    module = FindByName(name);
    // A library already opened by name just gains a load, and its DllMain is not called again.
    if (module != nullptr && module->library != nullptr) {
      ++module->loads;
      return reinterpret_cast<HMODULE>(module);
    }
    // RTLD_LOCAL keeps the library's symbols out of the global scope; GetProcAddress looks them up
    // through this handle.
    void* library = dlopen(Win32Narrow(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    module = new Module;
    module->library = library;
    module->path = name;
    module->baseName = LowerBase(name);
    module->loads = 1;
    // The library's exported resource table, or null when it exports none.
    module->resources = static_cast<const ModuleResources*>(dlsym(library, "TvbModuleResources"));
    Modules().push_back(module);
    fresh = true;
  }
  // DllMain runs after the lock is released: std::mutex is not recursive, so a DllMain that calls
  // back into the module functions would otherwise block.
  if (fresh) {
    using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);
    if (auto entry = reinterpret_cast<DllMainFn>(dlsym(module->library, "DllMain"))) {
      // After a refusal the entry stays listed with zero loads, and GetModuleHandleW treats that
      // as not loaded.
      if (!entry(reinterpret_cast<HINSTANCE>(module), DLL_PROCESS_ATTACH, nullptr)) {
        std::lock_guard<std::mutex> lock(ModuleLock());
        module->loads = 0;
        SetLastError(1114);  // ERROR_DLL_INIT_FAILED
        return nullptr;
      }
    }
  }
  return reinterpret_cast<HMODULE>(module);
}

HMODULE LoadLibraryA(LPCSTR path) {
  // A null path goes on to LoadLibraryW so that it reports ERROR_INVALID_PARAMETER; any other path
  // is read as UTF-8.
  if (path == nullptr) return LoadLibraryW(nullptr);
  const std::u16string wide = Win32Widen(path);
  return LoadLibraryW(wide.c_str());
}

// Only the count drops; the library stays open and listed. A count already at zero makes the call
// fail, so each load allows one free.
BOOL FreeLibrary(HMODULE handle) {
  std::lock_guard<std::mutex> lock(ModuleLock());
  Module* m = Known(handle);
  if (m == nullptr || m->loads == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  --m->loads;
  return 1;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  std::lock_guard<std::mutex> lock(ModuleLock());
  // A null name always means the program's own module.
  if (name == nullptr) return reinterpret_cast<HMODULE>(ProgramModule());
  const std::u16string wide = Wide(name);
  if (Module* system = SystemModule(wide)) return reinterpret_cast<HMODULE>(system);
  Module* m = FindByName(wide);
  // A zero count hides an opened library, but the program's module, which has no library, is found
  // regardless.
  if (m == nullptr || (m->loads == 0 && m->library != nullptr)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(m);
}

HMODULE GetModuleHandleA(LPCSTR name) {
  if (name == nullptr) return GetModuleHandleW(nullptr);
  const std::u16string wide = Win32Widen(name);
  return GetModuleHandleW(wide.c_str());
}

// dladdr names the file that holds the address. That file maps to a known module, or to the
// program, or else to a new entry registered with one load.
HMODULE Win32ModuleFromAddress(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return nullptr;
  const std::u16string path = Win32Widen(info.dli_fname);
  std::lock_guard<std::mutex> lock(ModuleLock());
  if (Module* m = FindByName(path)) return reinterpret_cast<HMODULE>(m);
  Module* program = ProgramModule();
  if (program->path == path) return reinterpret_cast<HMODULE>(program);
  // A library the process linked (not loaded through LoadLibrary).
  auto* m = new Module;
  // RTLD_NOLOAD only answers a handle when the file is already in the process; otherwise the
  // handle stays null and so does the resource table.
  m->library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  m->path = path;
  m->baseName = LowerBase(path);
  m->loads = 1;
  if (m->library != nullptr)
    m->resources = static_cast<const ModuleResources*>(dlsym(m->library, "TvbModuleResources"));
  Modules().push_back(m);
  return reinterpret_cast<HMODULE>(m);
}

DWORD GetModuleFileNameW(HMODULE handle, LPWSTR buffer, DWORD size) {
  std::u16string path;
  {
    std::lock_guard<std::mutex> lock(ModuleLock());
    // A null handle means the program; the path is copied out after the lock is released.
    Module* m = handle == nullptr ? ProgramModule() : Known(handle);
    if (m == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = m->path;
  }
  return CopyOut(path, buffer, size);
}

DWORD GetModuleFileNameA(HMODULE handle, LPSTR buffer, DWORD size) {
  WCHAR wide[4096];
  // The path is read into a 4096-character wide buffer, then narrowed to UTF-8, so size and the
  // answer count bytes.
  const DWORD n = GetModuleFileNameW(handle, wide, 4096);
  if (n == 0) return 0;
  return CopyOutA(Win32Narrow(std::u16string(wide, n)), buffer, size);
}

FARPROC GetProcAddress(HMODULE handle, LPCSTR name) {
  std::lock_guard<std::mutex> lock(ModuleLock());
  Module* m = Known(handle);
  if (m == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The system module exports only GetSystemWow64DirectoryW, and only while the machine offers it.
  if (m->system) {
    if (std::strcmp(name, "GetSystemWow64DirectoryW") == 0 && g_machine.wow64DirectoryExport)
      return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&GetSystemWow64DirectoryW));
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // The program's module has no library, so its symbols are searched in the process's global
  // scope.
  void* library = m->library != nullptr ? m->library : RTLD_DEFAULT;
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL DisableThreadLibraryCalls(HMODULE) {
  return 1;
}

UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size) {
  // A configured error comes first; after it, a 32-bit system fails with
  // ERROR_CALL_NOT_IMPLEMENTED.
  if (g_machine.wow64DirectoryError != 0) {
    SetLastError(g_machine.wow64DirectoryError);
    return 0;
  }
  if (!g_machine.is64BitSystem) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  static const std::u16string path = u"C:\\Windows\\SysWOW64";
  // The path has 19 characters, so a missing buffer or one of 19 or fewer answers 20, the size
  // needed with the terminator.
  if (buffer == nullptr || size <= path.size()) return static_cast<UINT>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return static_cast<UINT>(path.size());
}

void Win32SetMachine(const Win32Machine& machine) {
  std::lock_guard<std::mutex> lock(ModuleLock());
  g_machine = machine;
}

void Win32SetProgramPath(const std::string& hostPath) {
  std::lock_guard<std::mutex> lock(ModuleLock());
  Module* program = ProgramModule();
  // An empty path restores the host program's real path; the base name follows either way.
  program->path = hostPath.empty() ? HostProgramPath() : Win32Widen(hostPath);
  program->baseName = LowerBase(program->path);
}

void Win32SetModuleResources(HMODULE handle, const ModuleResources* resources) {
  std::lock_guard<std::mutex> lock(ModuleLock());
  // An unknown handle is ignored without an error.
  if (Module* m = Known(handle)) m->resources = resources;
}

// Used by the window side.
const ModuleResources* Win32ModuleResources(HMODULE handle) {
  std::lock_guard<std::mutex> lock(ModuleLock());
  Module* m = Known(handle);
  // Null for an unknown handle, or for a module without a table.
  return m != nullptr ? m->resources : nullptr;
}

// ---------------------------------------------------------------------------
// Current directory and processes
// ---------------------------------------------------------------------------
DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
  char path[4096];
  if (getcwd(path, sizeof(path)) == nullptr) return 0;
  const std::u16string wide = Win32Widen(path);
  // A buffer that is too small or missing receives nothing; the answer is the size needed with the
  // terminator. On success the answer is the length without it.
  if (buffer == nullptr || size <= wide.size()) return static_cast<DWORD>(wide.size() + 1);
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(wide.size());
}

// The same rule in bytes of the host path; a failing getcwd answers 0.
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
  char path[4096];
  if (getcwd(path, sizeof(path)) == nullptr) return 0;
  const size_t length = std::strlen(path);
  if (buffer == nullptr || size <= length) return static_cast<DWORD>(length + 1);
  std::memcpy(buffer, path, length + 1);
  return static_cast<DWORD>(length);
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
  // The path is handed to chdir as UTF-8, with its separators unchanged.
  return chdir(Win32Narrow(Wide(path)).c_str()) == 0 ? 1 : 0;
}

namespace {

// Also backs the started program's thread handle, so both of its handles have the process kind.
struct ProcessObject : EndObject {
  ProcessObject() : EndObject(Kind::kProcess) {}
};

// The platform's command-line splitting: blanks separate arguments, quotes
// group, 2n backslashes before a quote give n and open or close the group,
// 2n + 1 give n and a literal quote.
std::vector<std::string> SplitArguments(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    std::string arg;
    bool quoted = false;
    // Blanks end an argument only outside a quoted group.
    while (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
      size_t slashes = 0;
      while (i < text.size() && text[i] == '\\') ++slashes, ++i;
      if (i < text.size() && text[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg.push_back('"');
        } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          arg.push_back('"');
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        // The backslashes were literal; the next character is taken unless it is a blank that ends
        // the argument.
        if (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) arg.push_back(text[i++]);
      }
    }
    // Pushed even when empty, so "" yields an empty argument.
    out.push_back(arg);
  }
  return out;
}

// The program token of a command line and what follows it.
void SplitProgram(const std::string& line, std::string* program, std::string* rest) {
  // A quoted program token runs to the next quote, with no escapes, and an unclosed quote takes
  // the rest of the line. The rest keeps its leading blanks, which SplitArguments skips. Example:
  // "C:\App\x.exe" /q gives C:\App\x.exe and " /q".
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] == '"') {
    const size_t end = line.find('"', i + 1);
    *program = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    *rest = end == std::string::npos ? std::string() : line.substr(end + 1);
  } else {
    size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    *program = line.substr(i, end - i);
    *rest = line.substr(end);
  }
}

// Only the separators change; a drive prefix stays in the path.
std::string HostPath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::mutex& StartLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Guarded by StartLock.
std::vector<Win32ProcessStart>& Starts() {
  static auto* starts = new std::vector<Win32ProcessStart>;
  return *starts;
}

BOOL SpawnProgram(const std::string* application, const std::string* commandLine,
                  const std::string* directory, LPPROCESS_INFORMATION info, Win32ProcessStart* record);

BOOL StartProcess(const std::string* application, const std::string* commandLine,
                  const std::string* directory, LPPROCESS_INFORMATION info) {
  Win32ProcessStart record;
  record.hasApplication = application != nullptr;
  if (application != nullptr) record.application = *application;
  record.hasCommandLine = commandLine != nullptr;
  if (commandLine != nullptr) record.commandLine = *commandLine;
  // The record is stored whether or not the start succeeded, with started set from the result.
  const BOOL started = SpawnProgram(application, commandLine, directory, info, &record);
  record.started = started != 0;
  std::lock_guard<std::mutex> lock(StartLock());
  Starts().push_back(std::move(record));
  return started;
}

BOOL SpawnProgram(const std::string* application, const std::string* commandLine,
                  const std::string* directory, LPPROCESS_INFORMATION info, Win32ProcessStart* record) {
  std::string program, rest;
  if (commandLine != nullptr) SplitProgram(*commandLine, &program, &rest);
  // A given application name replaces the command line's first token, and the remaining tokens
  // still become the arguments.
  if (application != nullptr) {
    program = *application;
    if (commandLine == nullptr) rest.clear();
  }
  // Neither a name nor a command-line token gives ERROR_FILE_NOT_FOUND.
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  const std::string path = HostPath(program);
  std::vector<std::string> args;
  args.push_back(path);
  for (auto& a : SplitArguments(rest)) args.push_back(a);
  // Filled before the executable check, so a failed start still shows its program and arguments.
  record->program = path;
  record->arguments.assign(args.begin() + 1, args.end());
  std::vector<char*> argv;
  // argv points into the strings in args, which live until posix_spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (access(path.c_str(), X_OK) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The working directory is converted to host form and applied only in the child.
  if (directory != nullptr) posix_spawn_file_actions_addchdir_np(&actions, HostPath(*directory).c_str());
  pid_t pid = 0;
  const int error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Any spawn error is reported as ERROR_FILE_NOT_FOUND.
  if (error != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  auto process = std::make_shared<ProcessObject>();
  auto thread = std::make_shared<ProcessObject>();
  // A detached thread reaps the child, retrying waitpid after EINTR. The shared pointers keep both
  // objects alive even after their handles are closed.
  std::thread([process, thread, pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives its status; a child killed by a signal reports 1.
    const DWORD code = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 1;
    End(thread.get(), code);
    End(process.get(), code);
  }).detach();
  if (info != nullptr) {
    info->hProcess = NewHandle(process);
    info->hThread = NewHandle(thread);
    info->dwProcessId = static_cast<DWORD>(pid);
    // The child's pid also serves as its thread id.
    info->dwThreadId = static_cast<DWORD>(pid);
  }
  return 1;
}

}  // namespace

BOOL CreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                    DWORD, LPVOID, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION info) {
  // Startup and process information are required, along with at least one of the application name
  // and the command line.
  if (startupInfo == nullptr || info == nullptr || (application == nullptr && commandLine == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Copies are made so StartProcess still gets null for an argument that was not given.
  const std::string app = application ? application : "";
  const std::string line = commandLine ? commandLine : "";
  const std::string dir = currentDirectory ? currentDirectory : "";
  return StartProcess(application ? &app : nullptr, commandLine ? &line : nullptr,
                      currentDirectory ? &dir : nullptr, info);
}

BOOL CreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD, LPVOID, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION info) {
  if (startupInfo == nullptr || info == nullptr || (application == nullptr && commandLine == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Wide turns a null argument into an empty string; the null tests below still pass nullptr for
  // it.
  const std::string app = Win32Narrow(Wide(application));
  const std::string line = Win32Narrow(Wide(commandLine));
  const std::string dir = Win32Narrow(Wide(currentDirectory));
  return StartProcess(application ? &app : nullptr, commandLine ? &line : nullptr,
                      currentDirectory ? &dir : nullptr, info);
}

std::vector<Win32ProcessStart> Win32ProcessStarts() {
  std::lock_guard<std::mutex> lock(StartLock());
  return Starts();
}

void Win32ClearProcessStarts() {
  std::lock_guard<std::mutex> lock(StartLock());
  Starts().clear();
}

// Answers STILL_ACTIVE until the reaper thread ends the object; it is read under WaitLock, which
// guards every waitable object's state.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  auto object = Lookup(process);
  if (!object || object->kind != Object::Kind::kProcess || exitCode == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Guards against the reaper thread writing the exit code at the same moment.
  std::lock_guard<std::mutex> lock(WaitLock());
  *exitCode = static_cast<EndObject*>(object.get())->exitCode;
  return 1;
}

// ---------------------------------------------------------------------------
// Version
// ---------------------------------------------------------------------------
namespace {

std::mutex& VersionLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

Win32Version& TheVersion() {
  static auto* version = new Win32Version;
  return *version;
}

// The record size chooses the form. Only the basic or the extended size is accepted, and either
// can be refused on purpose through failBasic or failExtended.
template <typename Record, typename Extended, typename Char>
BOOL FillVersion(Record* info, DWORD basicSize, DWORD extendedSize) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const DWORD size = info->dwOSVersionInfoSize;
  Win32Version v;
  {
    std::lock_guard<std::mutex> lock(VersionLock());
    // The settings are copied under the lock and then filled in without holding it.
    v = TheVersion();
  }
  const bool extended = size == extendedSize;
  if ((size != basicSize && !extended) || (extended && v.failExtended) || (!extended && v.failBasic)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = v.platformId;
  std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  // Each byte becomes one character, and at most 127 are copied, so a terminator always remains.
  for (size_t i = 0; i < v.servicePack.size() && i < 127; ++i)
    info->szCSDVersion[i] = static_cast<Char>(static_cast<unsigned char>(v.servicePack[i]));
  if (extended) {
    // The cast is valid because the caller's record has the extended size.
    auto* ex = reinterpret_cast<Extended*>(info);
    ex->wServicePackMajor = v.servicePackMajor;
    ex->wServicePackMinor = v.servicePackMinor;
    ex->wSuiteMask = v.suiteMask;
    ex->wProductType = v.productType;
    ex->wReserved = 0;
  }
  return 1;
}

}  // namespace

void Win32SetVersion(const Win32Version& version) {
  std::lock_guard<std::mutex> lock(VersionLock());
  TheVersion() = version;
}

Win32Version Win32GetVersion() {
  std::lock_guard<std::mutex> lock(VersionLock());
  return TheVersion();
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  return FillVersion<OSVERSIONINFOA, OSVERSIONINFOEXA, CHAR>(info, sizeof(OSVERSIONINFOA),
                                                             sizeof(OSVERSIONINFOEXA));
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  return FillVersion<OSVERSIONINFOW, OSVERSIONINFOEXW, WCHAR>(info, sizeof(OSVERSIONINFOW),
                                                              sizeof(OSVERSIONINFOEXW));
}

// ---------------------------------------------------------------------------
// Trace output
// ---------------------------------------------------------------------------
namespace {

std::mutex& DebugLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// An empty function means trace output is discarded.
std::function<void(const std::string&)>& DebugSink() {
  static auto* sink = new std::function<void(const std::string&)>;
  return *sink;
}

}  // namespace

void Win32SetDebugSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(DebugLock());
  DebugSink() = std::move(sink);
}

void OutputDebugStringA(LPCSTR text) {
  std::lock_guard<std::mutex> lock(DebugLock());
  // Calls to the sink are serialised by DebugLock.
  if (DebugSink() && text != nullptr) DebugSink()(text);
}

void OutputDebugStringW(LPCWSTR text) {
  // Wide text reaches the sink as UTF-8.
  if (text != nullptr) OutputDebugStringA(Win32Narrow(Wide(text)).c_str());
}

// ---------------------------------------------------------------------------
// Local memory
// ---------------------------------------------------------------------------
namespace {

// Blocks handed out by LocalAlloc and not yet freed.
std::atomic<size_t> g_localBlocks{0};

}  // namespace

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // A zero-byte request still gets one byte, so it answers a real block and is counted;
  // LMEM_ZEROINIT selects calloc.
  void* block =
      (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes == 0 ? 1 : bytes) : std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ++g_localBlocks;
  return block;
}

HLOCAL LocalFree(HLOCAL block) {
  if (block != nullptr) {
    // The power side is told while the address is still allocated. A null block is not counted,
    // and the answer is null either way.
    NoteLocalFree(block);
    std::free(block);
    --g_localBlocks;
  }
  return nullptr;
}

size_t Win32LocalAllocations() {
  return g_localBlocks.load();
}

// ---------------------------------------------------------------------------
// String helpers
// ---------------------------------------------------------------------------
std::u16string Win32Widen(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c;
    size_t extra = 0;
    // The lead byte sets the first bits and the number of continuation bytes: C3 A9 gives (3 << 6)
    // | 0x29 = U+00E9.
    if (c >= 0xF0 && c < 0xF8)
      cp = c & 0x07, extra = 3;
    else if (c >= 0xE0)
      cp = c & 0x0F, extra = 2;
    else if (c >= 0xC0)
      cp = c & 0x1F, extra = 1;
    // A continuation byte with no lead becomes U+FFFD.
    if (c >= 0x80 && extra == 0) cp = 0xFFFD;
    ++i;
    for (size_t k = 0; k < extra; ++k, ++i) {
      // A short or broken sequence becomes U+FFFD, and i stays on the byte that broke it, so that
      // byte is read again as a new lead.
      if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        cp = 0xFFFD;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    // Code points above the BMP become a surrogate pair: U+1F600 gives 0xF600, which splits into
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Win32Narrow(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    // A valid high/low pair is joined into one code point; a lone surrogate is encoded as three
    // bytes as it stands.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

int lstrlenW(LPCWSTR text) {
  int n = 0;
  if (text != nullptr)
    while (text[n]) ++n;
  return n;
}

int lstrlenA(LPCSTR text) {
  return text == nullptr ? 0 : static_cast<int>(std::strlen(text));
}

// Compares code unit by code unit; null reads as empty, and the answer is only -1, 0 or 1.
int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  const std::u16string x = Wide(a), y = Wide(b);
  return x < y ? -1 : (x == y ? 0 : 1);
}

// Only ASCII letters are folded to lower case before comparing.
int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  std::u16string x = Wide(a), y = Wide(b);
  for (auto* s : {&x, &y})
    for (auto& c : *s)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return x < y ? -1 : (x == y ? 0 : 1);
}

// Copies at most max - 1 characters and always terminates; a null source gives an empty string.
LPWSTR lstrcpynW(LPWSTR target, LPCWSTR source, int max) {
  if (target == nullptr || max <= 0) return target;
  int i = 0;
  for (; i < max - 1 && source != nullptr && source[i]; ++i) target[i] = source[i];
  target[i] = 0;
  return target;
}

// The code page and flags are ignored, and the text is always read as UTF-8.
int MultiByteToWideChar(UINT, DWORD, LPCSTR text, int bytes, LPWSTR wide, int chars) {
  if (text == nullptr) return 0;
  // A negative length takes the text up to its terminator and counts the terminator too, so it is
  // written out as well.
  std::string input = bytes < 0 ? std::string(text) + std::string(1, '\0') : std::string(text, bytes);
  const std::u16string out = Win32Widen(input);
  // A zero-sized target asks for the size needed; a smaller target fails with
  // ERROR_INSUFFICIENT_BUFFER and writes nothing.
  if (chars == 0) return static_cast<int>(out.size());
  if (wide == nullptr || chars < static_cast<int>(out.size())) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT, DWORD, LPCWSTR wide, int chars, LPSTR text, int bytes, LPCSTR,
                        LPBOOL usedDefault) {
  if (wide == nullptr) return 0;
  std::u16string input = chars < 0 ? Wide(wide) + std::u16string(1, u'\0') : std::u16string(wide, chars);
  const std::string out = Win32Narrow(input);
  // The conversion never substitutes a default character, so this flag is always cleared.
  if (usedDefault != nullptr) *usedDefault = 0;
  if (bytes == 0) return static_cast<int>(out.size());
  if (text == nullptr || bytes < static_cast<int>(out.size())) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(text, out.data(), out.size());
  return static_cast<int>(out.size());
}
