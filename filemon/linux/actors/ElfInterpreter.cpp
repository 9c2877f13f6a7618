#include "filemon/linux/actors/ElfInterpreter.h"

#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t kMostHeaders = 256;  // a program has a dozen or so
constexpr size_t kMostPathBytes = 4096;

bool ReadAt(int fd, void* into, size_t size, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return pread(fd, into, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The same for both classes: the header and program header types.
template <class Header, class ProgramHeader>
std::optional<std::string> Interpreter(int fd) {
  Header header;
  if (!ReadAt(fd, &header, sizeof header, 0)) return std::nullopt;
  if (header.e_phentsize != sizeof(ProgramHeader) || header.e_phnum > kMostHeaders)
    return std::nullopt;
  std::vector<ProgramHeader> programs(header.e_phnum);
  if (!programs.empty() &&
      !ReadAt(fd, programs.data(), programs.size() * sizeof(ProgramHeader), header.e_phoff))
    return std::nullopt;
  for (const ProgramHeader& program : programs) {
    if (program.p_type != PT_INTERP) continue;
    if (program.p_filesz < 2 || program.p_filesz > kMostPathBytes) return std::nullopt;
    std::string path(program.p_filesz, '\0');
    if (!ReadAt(fd, path.data(), path.size(), program.p_offset)) return std::nullopt;
    // Ends in its NUL, and holds none before it.
    if (path.back() != '\0') return std::nullopt;
    path.pop_back();
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ElfInterpreter(int fd) {
  unsigned char ident[EI_NIDENT];
  if (!ReadAt(fd, ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return std::nullopt;
    // Headers in this machine's byte order only: a program of another order
    // does not run here.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;
#else
  if (ident[EI_DATA] != ELFDATA2MSB) return std::nullopt;
#endif
  if (ident[EI_CLASS] == ELFCLASS64) return Interpreter<Elf64_Ehdr, Elf64_Phdr>(fd);
  if (ident[EI_CLASS] == ELFCLASS32) return Interpreter<Elf32_Ehdr, Elf32_Phdr>(fd);
  return std::nullopt;
}
