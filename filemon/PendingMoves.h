// The first halves of moves whose second half has not come yet. A move out
// of the watched trees is known only by that half failing to come: within
// kPairing, or before anything else happens at its path, above it or below
// it (reported first then, so each path's reports keep their order; other
// processes' notifications may come between the halves of a move).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "filemon/TreeState.h"

class PendingMoves {
 public:
  using Clock = std::chrono::steady_clock;
  struct Move {
    uint32_t cookie;  // the system's pairing number; 0 where it gives none
    std::string path;
    EntryInfo info;  // as known when it left
    Clock::time_point when;
    // Who moved it, where the watcher knows: a move out names it.
    std::shared_ptr<const Actor> actor{};
  };
  // Called for a move that left the trees.
  using Gone = std::function<void(const Move&)>;

  static constexpr auto kPairing = std::chrono::milliseconds(100);

  PendingMoves(const TreeState& tree, Gone gone) : m_tree(tree), m_gone(std::move(gone)) {}

  bool Empty() const { return m_moves.empty(); }
  void Clear() { m_moves.clear(); }
  // Timed from now: the notification may have waited in a backlog.
  void Add(uint32_t cookie, std::string path, EntryInfo info,
           std::shared_ptr<const Actor> actor = nullptr);
  // The first pending move that `completes` the second half, taken out.
  std::optional<Move> Take(const std::function<bool(const Move&)>& completes);

  // Something happened at `path`: moves at, above or below it are gone,
  // except the one with `cookie` (the second half being handled).
  void ExpireTouching(const std::string& path, uint32_t cookie = 0);
  void ExpireOld(Clock::time_point now);
  void ExpireAll();

 private:
  const TreeState& m_tree;
  Gone m_gone;
  std::deque<Move> m_moves;  // oldest first
};
