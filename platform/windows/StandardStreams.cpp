#include "platform/StandardStreams.h"

namespace platform {

// The C runtime marks descriptors 0 to 2 as taken even when the process
// starts without standard handles, so no file the agent opens gets them.
void OpenClosedStandardStreams() {}

}  // namespace platform
