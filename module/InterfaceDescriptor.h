// The module's one interface descriptor.
#pragma once

#include "module/ModuleInterface.h"

// Static and read-only; the same table on every call.
const InterfaceDescriptor& ModuleInterfaceDescriptor();
