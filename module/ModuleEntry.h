// The module's registration with the class library's extension-module chain.
#pragma once

#include "platform/ExtensionModule.h"

// The module's own extension-module record.
const ExtensionModuleRecord& ModuleExtensionRecord();
