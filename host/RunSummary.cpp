/*
 * Builds three lines in a fixed order, rules, report outputs, log, and words an absent output
 * instead of leaving its line out.
 */
#include "host/RunSummary.h"

std::vector<std::string> RunSummary(const HostConfig& config) {
  std::string watching = "watching";
  for (const WatchRuleConfig& rule : config.rules) {
    // 8 is the length of "watching", so a longer text already holds a rule and needs a comma.
    watching += watching.size() > 8 ? ", " : " ";
    watching += rule.file;
    if (!rule.operate.empty()) watching += " (" + rule.operate + ")";
  }
  std::string reports = "reports to";
  const auto add = [&](const std::string& where) {
    reports += reports.size() > 10 ? ", " : " ";
    reports += where;
  };
  if (config.jsonLinesPath)
    add(*config.jsonLinesPath == "-" ? "standard output (JSON Lines)"
                                     : *config.jsonLinesPath + " (JSON Lines)");
  if (config.sqlitePath) add(*config.sqlitePath + " (SQLite; read it with fomon reports)");
  // Still 10 characters, the length of "reports to", means `add` never ran.
  if (reports.size() == 10) reports += " nowhere: the configuration names no output";
  return {watching, reports, "log to " + (config.logPath ? *config.logPath : "standard error")};
}
