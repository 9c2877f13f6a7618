// What the component knows of an event beyond the record the policy is
// given. The policy's report does not carry it: the host attaches it to the
// report the policy makes of the event, which it submits during the delivery.
#pragma once

#include <string>

struct EventMarks {
  std::string renamedFrom;  // on a rename's new path: its old path
  std::string renamedTo;    // on a rename's old path: its new path
  bool operator==(const EventMarks&) const = default;
};
