// Arbitrary bytes as a configuration file: parsing must end without a crash;
// an accepted text must make a well-formed policy configuration and be one
// the position index read to its end, and a refused one must say why.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/HostConfig.h"
#include "host/JsonPositions.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

size_t LineCount(const std::string& text) {
  size_t lines = 1;
  for (const char c : text) lines += c == '\n';
  return lines;
}

void CheckAccepted(const std::string& text, const HostConfig& config) {
  // The index must agree with the parser on a text the parser took whole.
  const JsonPositions positions(text);
  Check(positions.complete());
  Check(!positions.duplicate());
  Check(positions.Find("/rules/0").has_value());

  Check(!config.rules.empty());
  for (const WatchRuleConfig& rule : config.rules) {
    Check(rule.file.find_first_not_of(" \t\r\n\v\f") != std::string::npos);
    // Resolved: the watcher gets an absolute folder, the reports absolute paths.
    Check(std::filesystem::path(rule.file.substr(0, rule.file.find('*'))).is_absolute());
  }
  Check(config.jsonLinesPath || config.sqlitePath);

  const std::list<PolicyConfigNode> nodes = ToPolicyConfig(config);
  Check(nodes.size() == 1);
  const PolicyConfigNode& node = nodes.front();
  Check(node.kind == kPolicyConfigGroupNode);
  const auto filelist = node.children.find("filelist");
  Check(filelist != node.children.end() && filelist->second.size() == config.rules.size());
  for (const PolicyParamRecord& record : filelist->second) Check(record.size() == 3);
  const auto common = node.children.find("PolicyCommParam");
  Check((common != node.children.end()) == !config.commonParams.empty());
  if (common != node.children.end()) {
    Check(common->second.size() == 1 &&
          common->second.front().size() == config.commonParams.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The index must end on any bytes, whole or cut anywhere.
  const JsonPositions positions(text);
  positions.Locate(positions.stopPointer());
  JsonPositions::EnclosingPointer(text, size / 2);

  ConfigError error;
  const std::optional<HostConfig> config = ParseHostConfig(text, "fuzz.json", &error);
  if (config) {
    CheckAccepted(text, *config);
    return 0;
  }
  Check(!error.message.empty() && !error.ToString().empty());
  Check(error.line >= 0 && static_cast<size_t>(error.line) <= LineCount(text));
  Check(error.line == 0 || error.column >= 1);
  return 0;
}
