// What the component knows of an event beyond the record the policy is
// given. The policy's report does not carry it: the host attaches it to the
// report the policy makes of the event, which it submits during the delivery.
#pragma once

#include <string>

struct EventMarks {
  std::string renamedFrom{};  // on a rename's new path: its old path
  std::string renamedTo{};    // on a rename's old path: its new path
  // Where the component found the operation: "start" for a difference
  // between the trees and their record, found as the agent started; empty
  // for one the system told of as it happened.
  std::string detected{};
  // With "start": the operation happened after this time (ISO 8601 in UTC),
  // when the agent last stopped or was last known to be running.
  std::string since{};
  // An added or modified file's content hash, where hashes are asked for:
  // SHA-256 in lower-case hexadecimal; or, where there is none, why
  // ("changing", "too large", "unreadable: ...").
  std::string sha256{};
  std::string hashNote{};
  bool operator==(const EventMarks&) const = default;
};
