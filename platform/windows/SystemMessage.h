// The system's text for an error code, as the loader and the watcher log it.
#pragma once

#include <string>

namespace platform {

// "TEXT (error CODE)", the text without its trailing full stop.
std::string SystemMessage(unsigned long code);

}  // namespace platform
