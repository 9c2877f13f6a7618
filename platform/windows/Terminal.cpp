/*
 * Tells whether a stream is a character device such as a console; null gives false.
 */
#include "platform/Terminal.h"

#include <io.h>

namespace platform {

bool IsTerminal(std::FILE* stream) { return stream && _isatty(_fileno(stream)) != 0; }

}  // namespace platform
