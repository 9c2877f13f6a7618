// The platform layer writes debugger output to the file FOMON_DEBUG_OUTPUT
// names. A program that captures it names a file of its own before main, so
// that the variable never changes while a thread may read the environment;
// a capture reads what was appended while it lived.
#include "tests/support/DebugOutputCapture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

struct DebugOutputFile {
  fs::path path;
  DebugOutputFile() {
    std::error_code error;
    fs::path folder = fs::temp_directory_path(error);
    if (error) folder = "/tmp";
    path = folder / ("fomon-debug-output-" + std::to_string(getpid()) + ".txt");
    fs::remove(path, error);
    setenv("FOMON_DEBUG_OUTPUT", path.c_str(), 1);
  }
  ~DebugOutputFile() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  uintmax_t Size() const {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
  }
  std::string ReadFrom(uintmax_t offset) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(offset));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

const DebugOutputFile g_file;  // before main
uintmax_t g_start = 0;

}  // namespace

DebugOutputCapture::DebugOutputCapture() { g_start = g_file.Size(); }

DebugOutputCapture::~DebugOutputCapture() {
  if (m_active) Finish();
}

std::string DebugOutputCapture::Finish() {
  m_active = false;
  return g_file.ReadFrom(g_start);
}

}  // namespace testing_support
