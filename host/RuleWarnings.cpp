/*
 * Walks the rules in order and collects a line of text per finding: first a folder on a pseudo
 * file system, then unknown words in the operation list. The two checks are independent, so one
 * rule can give two warnings, and a configuration without findings gives an empty list.
 */
#include "host/RuleWarnings.h"

#include <filesystem>

#include "filemon/OperationSet.h"

namespace {

constexpr const char* kKnownOperations =
    " (known: A, D, E, C, R or Add, Delete, Modify, Copy, Rename)";
constexpr const char* kNeverReports = "; the rule never reports";

// The folder the file monitor watches for a resolved rule: its text before
// the first "*", up to the last separator.
std::string WatchedFolder(const std::string& rule) {
  // On Windows the preferred separator is a wide character, hence the cast; on POSIX systems both
  // entries are '/'.
  const char separators[] = {'/', static_cast<char>(std::filesystem::path::preferred_separator),
                             '\0'};
  const std::string literal = rule.substr(0, rule.find('*'));
  const size_t cut = literal.find_last_of(separators);
  if (cut == std::string::npos) return literal;
  return cut == 0 ? literal.substr(0, 1) : literal.substr(0, cut);
}

bool AdmitsNothing(const OperationSet& set) {
  for (FileOperation operation :
       {FileOperation::kAdd, FileOperation::kDelete, FileOperation::kModify, FileOperation::kCopy,
        FileOperation::kRename})
    if (set.Admits(operation)) return false;
  return true;
}

}  // namespace

std::vector<std::string> RuleWarnings(const HostConfig& config,
                                      const PseudoFileSystemProbe& probe) {
  std::vector<std::string> warnings;
  // Read once for all rules: each rule's folder is asked about.
  const MountTable mounts = probe ? MountTable() : MountTable::Read();
  for (size_t i = 0; i < config.rules.size(); ++i) {
    const WatchRuleConfig& rule = config.rules[i];
    // The parenthesis stays open for each warning to close after its member's name, so the second
    // rule's can begin "rule 2 (/rules/1/file): ".
    const std::string at = "rule " + std::to_string(i + 1) + " (/rules/" + std::to_string(i) + "/";

    const std::string folder = WatchedFolder(rule.file);
    if (const auto kind = probe ? probe(folder) : mounts.PseudoFileSystemOf(folder)) {
      warnings.push_back(at + "file): " + folder + " is on a " + *kind +
                         " pseudo file system, which the file monitor does not watch" +
                         kNeverReports);
    }

    std::vector<std::string> unknown;
    const OperationSet operations = OperationSet::Parse(rule.operate, &unknown);
    if (!unknown.empty()) {
      std::string text = at + "operate): unknown operation" + (unknown.size() > 1 ? "s " : " ");
      for (size_t k = 0; k < unknown.size(); ++k)
        text += (k > 0 ? ", \"" : "\"") + unknown[k] + "\"";
      text += kKnownOperations;
      text += unknown.size() > 1 ? " admit nothing" : " admits nothing";
      // An unknown word alone does not prove the rule silent: the ending is added only when the
      // parsed set admits none of the five operations.
      if (AdmitsNothing(operations)) text += kNeverReports;
      warnings.push_back(std::move(text));
    }
  }
  return warnings;
}
