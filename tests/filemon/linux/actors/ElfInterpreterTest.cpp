// The loader a program names, read from real programs and from made files.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "filemon/linux/actors/ElfInterpreter.h"

namespace {

namespace fs = std::filesystem;

std::optional<std::string> InterpreterOf(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open ") + path.string();
  const auto found = ElfInterpreter(fd);
  close(fd);
  return found;
}

// A 64-bit ELF with one PT_INTERP header whose bytes are `interp`, at
// `offset` (past the file's end when asked).
std::string MadeElf(const std::string& interp, uint64_t offset = 0) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_phoff = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  Elf64_Phdr program{};
  program.p_type = PT_INTERP;
  program.p_offset = offset ? offset : sizeof header + sizeof program;
  program.p_filesz = interp.size();
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(&program), sizeof program);
  return bytes + interp;
}

TEST(ElfInterpreter, NamesTheLoaderOfADynamicProgramOnly) {
  const auto dash = InterpreterOf("/bin/dash");
  ASSERT_TRUE(dash);
  EXPECT_NE(dash->find("ld-linux"), std::string::npos) << *dash;
  EXPECT_EQ(InterpreterOf("/sbin/ldconfig"), std::nullopt) << "linked statically";
  EXPECT_EQ(InterpreterOf(*dash), std::nullopt) << "the loader names none";
}

TEST(ElfInterpreter, FilesWhoseHeadersDoNotHoldNameNone) {
  const fs::path file =
      fs::temp_directory_path() / ("Fomon-Elf-" + std::to_string(std::random_device()()));
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> expected;
  };
  const std::string good = MadeElf(std::string("/lib/ld.so\0", 11));
  const Case cases[] = {
      {"a made program", good, "/lib/ld.so"},
      {"a script", "#!/bin/sh\necho hi\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"its headers cut short", good.substr(0, 70), std::nullopt},
      {"the path without its end", MadeElf("/lib/ld.so"), std::nullopt},
      {"a NUL inside the path", MadeElf(std::string("/lib\0ld.so\0", 11)), std::nullopt},
      {"the path past the end", MadeElf(std::string("/lib/ld.so\0", 11), 1 << 20), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file, std::ios::binary) << c.bytes;
    EXPECT_EQ(InterpreterOf(file), c.expected);
  }
  fs::remove(file);
}

}  // namespace
