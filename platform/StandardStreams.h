// Standard input, output and error as the agent finds them at start.
#pragma once

namespace platform {

// Call first thing in main, before anything opens a file. A process started
// with descriptor 0, 1 or 2 closed would hand that number to the next file
// it opens, and what it writes to standard error would land in, say, the
// JSON Lines file: each closed one is opened on the null device instead.
void OpenClosedStandardStreams();

}  // namespace platform
