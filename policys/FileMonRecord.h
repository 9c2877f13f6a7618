// What passes between the policy and the file-monitor component: one record
// type serves for a watch rule and for a file event.
#pragma once

#include <cstdint>
#include <list>
#include <string>

struct FileMonRecord {
  std::string path;       // rule: converted pattern; event: full path of the file
  std::string time;       // rule: empty; event: event time as text
  std::string operation;  // rule: "operate" value; event: "Add", "Delete", ...
  std::string rank;       // rule: "rank" value; event: rank sent with the event
  std::string extra1;
  std::string extra2;
};

// Handed to the component's Start. The policy owns it and the rule list.
struct FileMonConfig {
  int32_t mode;
  std::list<FileMonRecord>* rules;
};
