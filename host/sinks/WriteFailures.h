// An output that cannot write (a full disk) says so in a few lines, not one
// per report: the first failure at once, then at most one line per interval
// with the count, and how many were lost once writing works again. Nothing
// is lost without a word.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class WriteFailures {
 public:
  using Say = std::function<void(const std::string&)>;
  // `what` names the output and `unit` what it loses ("report(s)").
  WriteFailures(std::string what, std::string unit, Say say,
                std::chrono::steady_clock::duration interval = std::chrono::seconds(10));

  // `lost` more could not be written, because of `why`.
  void Failed(uint64_t lost, const std::string& why);
  // A write succeeded: ends an outage, saying how much it lost.
  void Succeeded();
  // At stop: says what an outage still going on has lost.
  void Stopping();

  uint64_t LostInAll() const { return m_lostInAll; }

 private:
  std::string m_what, m_unit;
  Say m_say;
  std::chrono::steady_clock::duration m_interval;
  bool m_failing = false;
  uint64_t m_lostInOutage = 0;
  uint64_t m_lostUnsaid = 0;  // since the last line about this outage
  uint64_t m_lostInAll = 0;
  std::chrono::steady_clock::time_point m_lastSaid;
};
