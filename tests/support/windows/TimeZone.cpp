// The C runtime (msvcrt, shared by the tests and the module) takes the zone
// from its own copy of TZ.
#include "tests/support/TimeZone.h"

#include <cstdlib>
#include <ctime>

namespace testing_support {

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  if (const char* previous = std::getenv("TZ")) m_previous = previous;
  _putenv_s("TZ", zone);
  _tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  _putenv_s("TZ", m_previous ? m_previous->c_str() : "");  // the empty value removes it
  _tzset();
}

}  // namespace testing_support
