// What the component knows of an event beyond the record the policy is
// given. The policy's report does not carry it: the host attaches it to the
// report the policy makes of the event, which it submits during the delivery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The process whose file event made the report, where the watcher knows
// processes: pid, and what was known of it when its events were read.
struct Actor {
  int32_t pid = 0;
  std::optional<int32_t> ppid;  // its parent
  std::optional<uint32_t> uid;  // its real user
  std::string user;             // that user's name; empty where unknown
  std::string exe;              // the program's path
  std::string cmdline;          // its arguments, spaces between; empty where unknown
  bool operator==(const Actor&) const = default;
};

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
  // Who did it; nothing where the watcher does not know (it never guesses).
  std::optional<Actor> actor{};
  // On a copy: the file it copies, as the component holds paths.
  std::string copiedFrom{};
  bool operator==(const EventMarks&) const = default;
};
