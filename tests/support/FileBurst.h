// A burst of file operations of every kind for a killed agent to be caught
// in: files made, renamed, written again and removed, `count` rounds of it.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/WholeFiles.h"

namespace testing_support {

inline void FileOperationBurst(const std::filesystem::path& folder, int count) {
  for (int i = 0; i < count; ++i) {
    const std::filesystem::path made = folder / ("f" + std::to_string(i));
    testfiles::WriteFile(made, "x");
    if (i % 3 == 1) std::filesystem::rename(made, folder / ("g" + std::to_string(i)));
    if (i % 3 == 2) testfiles::WriteFile(made, "longer");
    if (i % 5 == 4) std::filesystem::remove(folder / ("f" + std::to_string(i - 1)));
  }
}

}  // namespace testing_support
