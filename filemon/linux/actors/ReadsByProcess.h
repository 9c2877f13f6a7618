// What each process read in the watched folders in the last moments: a
// file it then writes anew with the content of one of them is a copy of
// it. Kept for kWindow, the latest kKept per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class ReadsByProcess {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::seconds(2);
  static constexpr size_t kKept = 16;

  struct Source {
    int watch;  // of its folder; -1 outside the trees
    std::string name;
    std::string outside;  // outside the trees: its folder's key (see FolderKey)
  };

  void Clear() { m_reads.clear(); }
  // `pid` read `source` (the file known as `object`).
  void Read(int32_t pid, Source source, std::string_view object, Clock::time_point at);
  void ForgetOld(Clock::time_point now);
  // What `readers` read in the kWindow before `at`, the latest first, but
  // `except` itself.
  std::vector<Source> ReadBy(const std::set<int32_t>& readers, Clock::time_point at,
                             const Source& except) const;
  size_t Processes() const { return m_reads.size(); }

 private:
  static bool Same(const Source& a, const Source& b) {
    return a.watch == b.watch && a.name == b.name && a.outside == b.outside;
  }
  struct OneRead {
    Source source;
    std::string object;
    Clock::time_point at;
  };
  std::unordered_map<int32_t, std::deque<OneRead>> m_reads;  // by pid, the latest last
};
