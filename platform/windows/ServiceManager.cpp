#include "platform/ServiceManager.h"

// The service control manager is told through the service's own status, as
// a service; run from a console, no manager waits.
namespace platform {

bool TellServiceReady(std::string&) { return true; }

void TellServiceStopping() {}

}  // namespace platform
