/*
 * Turns a run of failed writes into a few log lines with a count of what was lost. The first
 * failure opens an outage, later ones speak at most once per interval, and a success or a stop
 * closes it with the total. Nothing here locks, so calls must not overlap.
 */
#include "host/sinks/WriteFailures.h"

#include <utility>

WriteFailures::WriteFailures(std::string what, std::string unit, Say say,
                             std::chrono::steady_clock::duration interval)
    : m_what(std::move(what)),
      m_unit(std::move(unit)),
      m_say(std::move(say)),
      m_interval(interval) {}

void WriteFailures::Failed(uint64_t lost, const std::string& why) {
  m_lostInAll += lost;
  m_lostInOutage += lost;
  m_lostUnsaid += lost;
  const auto now = std::chrono::steady_clock::now();
  if (!m_failing) {
    m_failing = true;
    m_say(m_what + ": cannot write (" + why + "); " + std::to_string(lost) + " " + m_unit +
          " lost; until writing works again, at most one line per " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(m_interval).count()) +
          " s says how many more");
  } else if (now - m_lastSaid >= m_interval) {
    // Losses of 5, then 2 within the interval, then 4 after it give "6 more" and "11 since the
    // first".
    m_say(m_what + ": still cannot write (" + why + "); " + std::to_string(m_lostUnsaid) +
          " more " + m_unit + " lost, " + std::to_string(m_lostInOutage) + " since the first");
  } else {
    // Leaves the time and the unsaid count alone, so the next line includes this loss.
    return;
  }
  m_lastSaid = now;
  m_lostUnsaid = 0;
}

void WriteFailures::Succeeded() {
  if (!m_failing) return;
  m_say(m_what + ": writing again; " + std::to_string(m_lostInOutage) + " " + m_unit +
        " could not be written and are lost");
  m_failing = false;
  // m_lostInAll stays, as it counts across outages.
  m_lostInOutage = m_lostUnsaid = 0;
}

void WriteFailures::Stopping() {
  if (!m_failing) return;
  m_say(m_what + ": stopping while writes fail; " + std::to_string(m_lostInOutage) + " " + m_unit +
        " could not be written and are lost");
  m_failing = false;
  m_lostInOutage = m_lostUnsaid = 0;
}
