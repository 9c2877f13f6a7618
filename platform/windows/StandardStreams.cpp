#include "platform/StandardStreams.h"

#include <io.h>

namespace platform {

// The C runtime marks descriptors 0 to 2 as taken even when the process
// starts without standard handles, so no file the agent opens gets them.
void OpenClosedStandardStreams() {}

bool IsTerminal(std::FILE* stream) { return stream && _isatty(_fileno(stream)) != 0; }

}  // namespace platform
