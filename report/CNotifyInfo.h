// One name/value item of a report.
#pragma once

#include <string>
#include <utility>

class CNotifyInfo {
 public:
  CNotifyInfo(std::string name, std::string value)
      : name(std::move(name)), value(std::move(value)) {}
  CNotifyInfo(const CNotifyInfo&) = default;
  CNotifyInfo& operator=(const CNotifyInfo&) = default;
  virtual ~CNotifyInfo() = default;

  std::string name;  // such as "checktime", "FilePath", "OperationName"
  std::string value;
};
