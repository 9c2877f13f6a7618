// What a sink or the forwarder says, in order, kept for the test to read:
// their messages go to the agent's log, from threads of their own.
#pragma once

#include <mutex>
#include <string>

#include "host/sinks/SinkOptions.h"

namespace testing_support {

class SaidLines {
 public:
  SinkOptions Options() {
    SinkOptions options;
    options.log = [this](const std::string& text) {
      std::lock_guard lock(m_mutex);
      m_text += text + "\n";
    };
    return options;
  }
  std::string Text() {
    std::lock_guard lock(m_mutex);
    return m_text;
  }
  bool Has(const std::string& part) { return Text().find(part) != std::string::npos; }

 private:
  std::mutex m_mutex;
  std::string m_text;
};

}  // namespace testing_support
