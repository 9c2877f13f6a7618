// The component's copy of the policy's watch rules: for a path and an
// operation, the rank of the first rule, in the policy's order, whose
// pattern matches and whose "operate" admits the operation.
#pragma once

#include <list>
#include <optional>
#include <string>
#include <vector>

#include "filemon/OperationSet.h"
#include "filemon/WatchPattern.h"
#include "policys/FileMonRecord.h"

class RuleSet {
 public:
  RuleSet() = default;
  // `separator` is the system's path separator. Where it is '\\', a '/' in
  // a rule is one too, as Windows reads it: "c:/data/.*" watches c:\data.
  // `fold` compares paths with rules without case.
  RuleSet(const std::list<FileMonRecord>& rules, char separator, CaseFold fold = LowerAscii);

  // The rank to report with the event, or nothing when no rule wants it.
  std::optional<std::string> RankFor(std::string_view path, FileOperation operation) const {
    return RankForFolded(m_fold(path), operation);
  }
  // The same for a path already folded with the rules' `fold`.
  std::optional<std::string> RankForFolded(std::string_view folded, FileOperation operation) const;

  // Whether any rule admits `operation`.
  bool AnyAdmits(FileOperation operation) const;

  // The folders to watch, each once: the literal folder part of every
  // pattern, with folders inside another root left out.
  std::vector<std::string> WatchRoots() const;

  // "operate" words no rule understood, for the log.
  const std::vector<std::string>& UnknownOperations() const { return m_unknown; }

 private:
  struct Rule {
    WatchPattern pattern;
    OperationSet operations;
    std::string rank;
  };
  char m_separator = '/';
  CaseFold m_fold = LowerAscii;
  std::vector<Rule> m_rules;
  std::vector<std::string> m_unknown;
};
