// Configuration files with a mistake, and where the error must point: what
// `fomon check` and `fomon run` both refuse, on every system.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testfiles {

struct BadConfig {
  const char* name;
  std::string text;
  std::string mentions;  // in the error, after the file name
};

inline const auto kBadConfigs = testing::Values(
    BadConfig{"syntax", "{\n  \"rules\": [\n", "3:1"},
    BadConfig{"unknownKey", "{\n  \"rules\": [{\"file\": \"/x/*\"}],\n  \"colour\": 1\n}",
              "3:3: /colour"},
    BadConfig{"wrongType", "{\n  \"rules\": [{\"file\": 7}]\n}", "2:14: /rules/0/file"},
    BadConfig{"ruleWithoutFolder", "{\n  \"rules\": [{\"file\": \"*.docx\"}]\n}",
              "2:14: /rules/0/file: names no folder to watch"});

inline std::string BadConfigName(const testing::TestParamInfo<BadConfig>& info) {
  return info.param.name;
}

}  // namespace testfiles
