// The last step of every watcher: an operation on a path becomes an event
// for the policy when no exclusion covers the path and a rule wants it, with
// the rule's rank and the local time, delivered through the callback.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "filemon/FileMonitor.h"
#include "filemon/RuleSet.h"

class EventDelivery {
 public:
  // `options` gives the exclusions and the log; `toPolicy` turns a path the
  // watcher holds into the policy's text (false: it cannot, and the event
  // is logged instead of sent); none keeps the path as it is.
  // `foldCase`: the file system ignores case, folded so; the agent's own
  // paths are then matched without case too.
  EventDelivery(const FileMonitorOptions& options,
                std::function<bool(const std::string&, std::string&)> toPolicy = {},
                CaseFold foldCase = nullptr);

  // New rules and callback for a new start; logs the rules' unknown words.
  // The rules hold paths as the watcher does, not as the policy does.
  void Reset(RuleSet rules, FileMonEventCallback callback);
  const RuleSet& Rules() const { return m_rules; }

  void Emit(const std::string& path, FileOperation operation);
  // The two events of a rename: the old path, then the new one.
  void EmitRename(const std::string& from, const std::string& to);
  void Log(const std::string& text) const;

 private:
  bool Excluded(const std::string& path) const;
  bool ToPolicy(const std::string& path, std::string& out) const;

  const FileMonitorOptions& m_options;
  std::function<bool(const std::string&, std::string&)> m_toPolicy;
  std::vector<WatchPattern> m_excluded;
  std::vector<std::string> m_ownPaths;
  CaseFold m_foldCase;
  RuleSet m_rules;
  FileMonEventCallback m_callback = nullptr;
};

// A pattern as a configuration writes it ("*" for any run of characters)
// in the form the rules reach the component: lower-cased, ".*" and "\.".
std::string WildcardToPattern(std::string_view wildcard);
