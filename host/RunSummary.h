// What a run of the agent does, in words a person at the terminal reads
// first: what it watches and where its reports and its log go.
#pragma once

#include <string>
#include <vector>

#include "host/HostConfig.h"

// One line for the rules and one for each output, without a line end.
std::vector<std::string> RunSummary(const HostConfig& config);
