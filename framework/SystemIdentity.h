// Which Windows release runs, as a small code, and the computer's name as a
// single host label.
#pragma once

#include <cstdint>
#include <string>

#include "module/ICommonControl.h"
#include "platform/SystemApi.h"

// The release these version fields name; -1 when none matches.
OsVersionCode ClassifyOsVersion(DWORD platformId, DWORD major, DWORD minor, BYTE productType);

// Sets both outputs to -1, then asks the system for its version record (the
// extended one, else the plain one). False only when neither is given.
bool ProbeOsVersionCode(platform::ISystemApi& system, OsVersionCode* code, int32_t* servicePack);

// The first label of the fully qualified name, else the NetBIOS name, else
// the empty text.
std::string ProbeMachineName(platform::ISystemApi& system);
