// The program loader an executable names (its ELF PT_INTERP), read from an
// open file. The kernel opens that loader for execution right after the
// program, and says so as it says of the program: an exec cache must not
// take the loader for a program the process runs next.
#pragma once

#include <optional>
#include <string>

// The loader's path; nothing for a file that is no ELF executable, one
// linked statically, or one whose headers do not hold. Reads with pread:
// the file's offset is left as it was.
std::optional<std::string> ElfInterpreter(int fd);
