// The names that notifications read but not yet handled move or remove, by
// watch. In a backlog, the file whose writing ended may have been renamed or
// removed long since: looking its name up would find nothing (slowly, when a
// rename took it) or another file made there later.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "filemon/linux/WatchedNameKey.h"

class NamesGoneAhead {
 public:
  // Counts the names that the notifications of `chunk`, as read, take away.
  void Add(std::string_view chunk) {
    for (size_t at = 0; at + sizeof(inotify_event) <= chunk.size();) {
      const auto* event = reinterpret_cast<const inotify_event*>(chunk.data() + at);
      if (Takes(*event)) ++m_counts[Key(*event)];
      at += sizeof(inotify_event) + event->len;
    }
  }
  // `event`, counted before, is being handled: it no longer lies ahead.
  void Handling(const inotify_event& event) {
    if (!Takes(event)) return;
    const auto it = m_counts.find(Key(event));
    if (it != m_counts.end() && --it->second == 0) m_counts.erase(it);
  }
  // A notification still ahead moves or removes the name `event` names.
  bool Gone(const inotify_event& event) const {
    return !m_counts.empty() && m_counts.count(Key(event)) > 0;
  }
  void Clear() { m_counts.clear(); }

 private:
  static bool Takes(const inotify_event& event) {
    return event.len > 0 && (event.mask & (IN_MOVED_FROM | IN_DELETE));
  }
  // The watch and the name, without the NULs that pad it.
  static std::string Key(const inotify_event& event) {
    return WatchedNameKey(event.wd, {event.name, strnlen(event.name, event.len)});
  }
  std::unordered_map<std::string, uint32_t> m_counts;
};
