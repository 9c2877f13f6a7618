// What the rules of a valid configuration still cannot do: an "operate" word
// the file monitor does not know, a folder on a pseudo file system it never
// watches. `fomon check` says each and `fomon run` logs each as it starts,
// with the rule's position: "rule 3 (/rules/2/operate): ...".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "filemon/FileSystemKind.h"
#include "host/HostConfig.h"

// The kind of pseudo file system ("proc", "sysfs", ...) `folder` is on, or
// nothing when it is on a real one or cannot be told.
using PseudoFileSystemProbe = std::function<std::optional<std::string>(const std::string& folder)>;

// Tests give a probe of their own; by default (null) the file monitor's,
// which never watches such a folder, with the mount table read once.
std::vector<std::string> RuleWarnings(const HostConfig& config,
                                      const PseudoFileSystemProbe& probe = nullptr);
