#include "filemon/PendingMoves.h"

void PendingMoves::Add(uint32_t cookie, std::string path, EntryInfo info,
                       std::shared_ptr<const Actor> actor) {
  m_moves.push_back({cookie, std::move(path), info, Clock::now(), std::move(actor)});
}

std::optional<PendingMoves::Move> PendingMoves::Take(
    const std::function<bool(const Move&)>& completes) {
  for (auto it = m_moves.begin(); it != m_moves.end(); ++it) {
    if (!completes(*it)) continue;
    Move move = std::move(*it);
    m_moves.erase(it);
    return move;
  }
  return std::nullopt;
}

void PendingMoves::ExpireTouching(const std::string& path, uint32_t cookie) {
  for (auto it = m_moves.begin(); it != m_moves.end();) {
    const std::string& from = it->path;
    // A cookie of 0 spares no move, whatever its own number.
    if ((cookie == 0 || it->cookie != cookie) &&
        (path == from || m_tree.Under(path, from) || m_tree.Under(from, path))) {
      // Moved out before the erase, since m_gone needs the path afterwards.
      const Move move = std::move(*it);
      it = m_moves.erase(it);
      m_gone(move);
    } else {
      ++it;
    }
  }
}

void PendingMoves::ExpireOld(Clock::time_point now) {
  // Add stamps and appends, so the front is the oldest and the first young move ends the loop.
  while (!m_moves.empty() && now - m_moves.front().when >= kPairing) {
    const Move move = std::move(m_moves.front());
    m_moves.pop_front();
    m_gone(move);
  }
}

void PendingMoves::ExpireAll() {
  while (!m_moves.empty()) {
    const Move move = std::move(m_moves.front());
    m_moves.pop_front();
    m_gone(move);
  }
}
