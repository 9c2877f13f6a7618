// Telling the system's service manager how the agent stands, so that a unit
// can wait until the watches hold: systemd's notification socket
// ($NOTIFY_SOCKET) on Linux. Where no manager asked, nothing is told.
#pragma once

#include <string>

namespace platform {

// The agent is ready: what it watches is watched. False, with why in
// `error`, when a manager asked and could not be told.
bool TellServiceReady(std::string& error);
// The agent is stopping; a failure to tell is not worth a word.
void TellServiceStopping();

}  // namespace platform
