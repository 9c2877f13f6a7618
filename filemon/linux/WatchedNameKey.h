// A name in the folder of an inotify watch as one key, to look it up by:
// the watch number's bytes, then the name. The number is of fixed size, so
// no two pairs give one key.
#pragma once

#include <string>
#include <string_view>

inline std::string WatchedNameKey(int watch, std::string_view name) {
  std::string key(reinterpret_cast<const char*>(&watch), sizeof watch);
  key += name;
  return key;
}
