// Whether a stream is a person's terminal rather than a file or a pipe.
#pragma once

#include <cstdio>

namespace platform {

bool IsTerminal(std::FILE* stream);

}  // namespace platform
