// Copies where inotify is alone and names no process: a file added is a
// copy of one opened in the trees and still held as the copy's writing
// began, whoever opened it. A copier holds its source while it writes; a
// program that writes the same content anew does not, and a file whose
// writing was not seen cannot be told from another writer's: both are
// Adds. The watcher hears of openings and their closes (IN_OPEN,
// IN_CLOSE_NOWRITE) only where a rule wants copies; places are the
// notifications' own (bytes into what was read), which order them where
// their clock times are one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filemon/CopySources.h"
#include "filemon/EventDelivery.h"
#include "filemon/TreeState.h"

class OpensHeld {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::milliseconds(500);

  explicit OpensHeld(const TreeState& tree) : m_tree(tree) {}
  void Clear();

  // `name` in the folder of `watch` was opened, or closed without writing,
  // at place `at`.
  void Opened(int watch, std::string_view name, Clock::time_point now, uint64_t at);
  void LetGo(int watch, std::string_view name, uint64_t at);
  // Closed after writing: its openings were its writer's, no reading of
  // what it holds now.
  void ClosedWritten(int watch, std::string_view name);
  // A file was made, and its writing began at `at`.
  void Made(const std::string& path, Clock::time_point now);
  void Writing(const std::string& path, uint64_t at);
  // The question whether `path`, whose writing ended, copies one of the
  // files held as its writing began; null where none can be its source.
  EventDelivery::CopyCheck CheckFor(const std::string& path, Clock::time_point now);
  // What the delivery's thread tells of the files it opens itself.
  ::Opened OwnOpened();

 private:
  // The files the agent itself opens (to hash or compare them), on the
  // delivery's thread: each gives an IN_OPEN that is no program taking the
  // file up. Which event is the agent's cannot be told (a program's opening
  // may come before or after it), so the agent's openings are counted, each
  // once it is made: a file is taken up by a program only where it was
  // opened more often than the agent opened it.
  class OwnOpens {
   public:
    void Opened(const std::string& path);
    // How often the agent opened `path` from `from` (at most kKept back)
    // to `until`.
    size_t Between(const std::string& path, Clock::time_point from, Clock::time_point until);
    void Clear();
    static constexpr auto kKept = std::chrono::seconds(4);

   private:
    static constexpr size_t kMostKept = 1024;
    std::mutex m_mutex;
    std::unordered_map<std::string, std::deque<Clock::time_point>> m_opens;  // earliest first
  };
  struct Open {
    int watch;  // of its folder
    std::string name;
    Clock::time_point at;  // the last time
    size_t count;          // of openings one after the other
    uint64_t from;         // where the first was
    uint64_t closedAt;     // where the last of them was closed; 0 while one is held
    size_t closes;
  };
  struct FileMade {
    Clock::time_point at;
    uint64_t writing;  // where its first write was; 0: none seen
  };
  // The files opened in the trees since `since` by programs (not only by
  // the agent), held at `writing`, the latest first, but `except`; `read`:
  // when what was handled last was read (the agent's openings after it are
  // not told yet).
  std::vector<std::string> HeldAt(Clock::time_point since, Clock::time_point read,
                                  const std::string& except, uint64_t writing);

  static constexpr size_t kOpensKept = 64;
  static constexpr size_t kMadeKept = 4096;
  static constexpr size_t kMostSources = 16;  // compared, the latest first

  const TreeState& m_tree;
  std::deque<Open> m_opened;                         // the latest last
  std::unordered_map<std::string, FileMade> m_made;  // files made, not yet closed
  OwnOpens m_own;
};
