/*
 * Asks isatty about the stream's descriptor; a null stream is no terminal.
 */
#include "platform/Terminal.h"

#include <unistd.h>

namespace platform {

bool IsTerminal(std::FILE* stream) { return stream && isatty(fileno(stream)) == 1; }

}  // namespace platform
