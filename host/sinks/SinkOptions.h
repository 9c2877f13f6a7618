// What every sink is opened with besides its path.
#pragma once

#include <functional>
#include <string>

#include "platform/OutputFile.h"

struct SinkOptions {
  // Where a sink's messages go: the agent's log. None: standard error.
  std::function<void(const std::string&)> log;
  // Who may read the files the sink creates.
  platform::OutputAccess access;
};
