#include "filemon/FileSystemKind.h"

// Windows mounts no pseudo file systems into its folders.
MountTable MountTable::Read() { return {}; }

std::optional<std::string> MountTable::PseudoFileSystemOf(const std::string&) const {
  return std::nullopt;
}

std::optional<std::string> PseudoFileSystemOf(const std::string&) { return std::nullopt; }
