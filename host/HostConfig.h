// The agent's configuration file: a JSON object whose every field is
// documented in docs/configuration.md. Unknown keys are errors.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/PolicyConfig.h"
#include "host/forward/ForwardTarget.h"

struct WatchRuleConfig {
  std::string file;     // path or "*" pattern, as the policy reads "file"
  std::string operate;  // passed to the component unchanged
  std::string rank;     // passed to the component unchanged
};

struct HostConfig {
  std::string modulePath;     // empty: the module beside the program
  int32_t language = 0;       // 1: Chinese display texts
  std::string policyContent;  // handed to the policy as its content text
  std::vector<WatchRuleConfig> rules;
  // "PolicyCommParam" values under their exact keys, in file order.
  std::vector<std::pair<std::string, std::string>> commonParams;
  std::optional<std::string> jsonLinesPath;  // "-": standard output
  std::optional<std::string> sqlitePath;
  std::optional<std::string> logPath;  // none: standard error
  // A group that may read the outputs and the log the agent creates (0640);
  // none: only the agent's user (0600).
  std::optional<std::string> outputGroup;
  // Where the file monitor keeps its record of the watched folders across
  // runs; none: what changes while the agent is not running is not reported.
  std::optional<std::string> statePath;
  // Content hashes of added and modified files: "off" (default) or
  // "sha256", for files of at most hashLimit bytes.
  std::string hash = "off";
  uint64_t hashLimit = 64ull << 20;
  // Linux: who is named. File events come from inotify; "auto" (default)
  // names who acted from fanotify where the agent can use it; "fanotify"
  // always, or the start fails; "inotify" never.
  std::string watcher = "auto";
  // Linux: where a copy's source may be, where fanotify tells who read it:
  // "trees" (default), the watched folders; "filesystems", anywhere on
  // their file systems, at the cost of hearing of every read there.
  std::string copySources = "trees";
  // Paths the file monitor never reports, with "*" as in the rules.
  std::vector<std::string> excludePatterns;
  // Where the stored reports are sent on; none: they stay on the machine.
  std::optional<ForwardTarget> forward;
  // Folders the agent creates before it starts (the default configuration's
  // demo folder); not a key of the file.
  std::vector<std::string> createFolders;
};

// Where and why a configuration was refused.
struct ConfigError {
  std::string file;
  int line = 0;       // 1-based; 0 when the error has no position
  int column = 0;     // 1-based, in bytes
  std::string field;  // JSON pointer of the offending field, such as /rules/2/file
  std::string message;
  // "FILE:LINE:COLUMN: FIELD: MESSAGE"
  std::string ToString() const;
};

// Parses and checks a configuration text; `fileName` only names it in errors.
std::optional<HostConfig> ParseHostConfig(const std::string& text, const std::string& fileName,
                                          ConfigError* error);

// Reads and parses a configuration file.
std::optional<HostConfig> LoadHostConfigFile(const std::string& path, ConfigError* error);

// The configuration used without --config: watches ./fomon-demo/watched/,
// writes JSON Lines to standard output and the SQLite store to
// ./fomon-demo/reports.db.
HostConfig DefaultHostConfig();

// The policy configuration the host hands over with SetPolicyConfig: one
// group node holding the "filelist" and "PolicyCommParam" records.
std::list<PolicyConfigNode> ToPolicyConfig(const HostConfig& config);
