// The Windows build forwards nothing yet: librelp and GnuTLS are not built
// for mingw-w64 here, and a forwarder that cannot connect is refused at
// start rather than left to queue silently.
#include <windows.h>

#include "host/forward/ForwardTransport.h"

std::unique_ptr<IForwardTransport> MakeForwardTransport(const ForwardTarget&, std::string* error) {
  *error = "forwarding is not available in the Windows build";
  return nullptr;
}

int64_t ForwardingProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

std::string ForwardingHostName() {
  char name[256] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size)) return {};
  return std::string(name, size);
}
