/*
 * Turns a code address into a readable name for reports. RoutineName first asks dladdr and returns
 * a dynamic symbol that starts exactly at the address. Otherwise it maps the module's file and
 * searches its .symtab for a function that covers the address, trying /proc/self/exe when the
 * module was named by a relative path. Failing that, it uses dladdr's symbol, then "address in
 * module", then the bare address. Nothing is cached, so every lookup that misses the dynamic
 * symbols opens and maps the file again.
 */
#include "platform/kernel/routine_names.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ki {

namespace {

// __cxa_demangle returns malloc'd text that is freed here. On any failure, including a plain C
// name that is not mangled, the symbol is returned as given.
std::string Demangled(const char* symbol) {
  int status = 0;
  char* text = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return symbol;
  std::string name = text;
  std::free(text);
  return name;
}

// The function symbol of the module's own symbol table (.symtab) that holds
// `address` (taken relative to the module's load base unless the module is
// not position independent). Read only for a report.
std::string FromSymbolTable(const char* path, uintptr_t base, uintptr_t address) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  // A file shorter than an ELF header is rejected before mapping, so reading the header stays
  // inside the file.
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    close(fd);
    return {};
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping keeps the file open on its own, so the descriptor can be closed at once.
  close(fd);
  if (mapped == MAP_FAILED) return {};
  const auto* bytes = static_cast<const uint8_t*>(mapped);
  std::string name;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes);
  // The section headers are read only when the magic, the 64-bit class, the entry size and the
  // bounds of the section table all check out.
  const bool valid = std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
                     header->e_ident[EI_CLASS] == ELFCLASS64 && header->e_shentsize == sizeof(Elf64_Shdr) &&
                     header->e_shoff + uint64_t(header->e_shnum) * sizeof(Elf64_Shdr) <= size;
  if (valid) {
    // Symbols of an ET_EXEC file hold absolute addresses; elsewhere they are relative to the load
    // base. For example, base 0x7f0000000000 and address 0x7f0000001234 give 0x1234 to compare
    // with st_value.
    const uintptr_t offset = header->e_type == ET_EXEC ? address : address - base;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + header->e_shoff);
    for (unsigned i = 0; i < header->e_shnum && name.empty(); ++i) {
      const Elf64_Shdr& table = sections[i];
      // A symbol table's sh_link names its string table, and the index is checked before use.
      if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
      const Elf64_Shdr& strings = sections[table.sh_link];
      if (table.sh_offset + table.sh_size > size || strings.sh_offset + strings.sh_size > size) continue;
      const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes + table.sh_offset);
      const size_t count = table.sh_size / sizeof(Elf64_Sym);
      for (size_t k = 0; k < count; ++k) {
        const Elf64_Sym& s = symbols[k];
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_name >= strings.sh_size) continue;
        // A symbol of size zero is treated as one byte long, so it matches only its exact start
        // address.
        if (offset < s.st_value || offset >= s.st_value + (s.st_size != 0 ? s.st_size : 1)) continue;
        const char* text = reinterpret_cast<const char*>(bytes + strings.sh_offset + s.st_name);
        // A name with no terminating NUL before the end of the string table is skipped.
        if (strnlen(text, strings.sh_size - s.st_name) == strings.sh_size - s.st_name) continue;
        name = Demangled(text);
        break;
      }
    }
  }
  munmap(mapped, size);
  return name;
}

}  // namespace

std::string RoutineName(const void* address) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%p", address);
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0) return hex;
  if (info.dli_sname != nullptr && info.dli_saddr == address) return Demangled(info.dli_sname);
  if (info.dli_fname != nullptr) {
    std::string name = FromSymbolTable(info.dli_fname, reinterpret_cast<uintptr_t>(info.dli_fbase),
                                       reinterpret_cast<uintptr_t>(address));
    // The program itself may be named as it was started (a relative path).
    if (name.empty() && info.dli_fname[0] != '/')
      name = FromSymbolTable("/proc/self/exe", reinterpret_cast<uintptr_t>(info.dli_fbase),
                             reinterpret_cast<uintptr_t>(address));
    if (!name.empty()) return name;
    // dladdr's symbol is the nearest one at or below the address. It is used only when the symbol
    // table found nothing.
    if (info.dli_sname != nullptr) return Demangled(info.dli_sname);
    return std::string(hex) + " in " + info.dli_fname;
  }
  return hex;
}

}  // namespace ki
