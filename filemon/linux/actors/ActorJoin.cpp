#include "filemon/linux/actors/ActorJoin.h"

#include <algorithm>

#include "filemon/linux/WatchedNameKey.h"

void ActorJoin::Clear() {
  m_names.clear();
  m_reads.clear();
  m_oldestLive = m_nextRead;
}

void ActorJoin::BeginRead(uint64_t horizon) { m_reads.push_back({m_nextRead++, horizon}); }

void ActorJoin::Add(int watch, std::string_view name, Kind kind,
                    std::shared_ptr<const Actor> actor) {
  if (m_reads.empty()) BeginRead(0);
  Name& entry = m_names[WatchedNameKey(watch, name)];
  entry.newest = m_reads.back().number;
  entry.twins.push_back({std::move(actor), entry.newest, kind});
}

// A twin read in read d is the twin of an operation read before read d+1
// began (its twin came first, or at most moments later): past that, it is
// one whose operation the kernel folded into another.
void ActorJoin::Advance(uint64_t at) {
  while (m_reads.size() >= 2 && at >= m_reads[1].horizon) m_reads.pop_front();
  if (!m_reads.empty()) m_oldestLive = m_reads.front().number;
}

bool ActorJoin::SameProcess(const std::shared_ptr<const Actor>& a,
                            const std::shared_ptr<const Actor>& b) {
  return a && b && a->pid == b->pid;
}

std::shared_ptr<const Actor> ActorJoin::Take(int watch, std::string_view name, Kind kind,
                                             uint64_t at) {
  Advance(at);
  if (m_names.empty()) return nullptr;
  const auto it = m_names.find(WatchedNameKey(watch, name));
  if (it == m_names.end()) return nullptr;
  Name& entry = it->second;
  std::vector<Twin>& twins = entry.twins;
  twins.erase(std::remove_if(twins.begin(), twins.end(),
                             [&](const Twin& twin) { return !Live(twin.read); }),
              twins.end());
  Taken& taken = entry.taken[kind];
  if (taken.set && !Live(taken.read)) taken = Taken{};
  const auto twin =
      std::find_if(twins.begin(), twins.end(), [&](const Twin& one) { return one.kind == kind; });
  if (twin == twins.end()) {
    // Folded by the kernel into the twin of an earlier one, of the same
    // process: known only where one process alone did so.
    return taken.set && !taken.mixed ? taken.actor : nullptr;
  }
  std::shared_ptr<const Actor> actor = std::move(twin->actor);
  if (taken.set && !SameProcess(taken.actor, actor)) taken.mixed = true;
  taken.actor = actor;
  taken.read = std::max(taken.read, twin->read);
  taken.set = true;
  twins.erase(twin);
  return actor;
}

void ActorJoin::Sweep(uint64_t handled) {
  Advance(handled);
  for (auto it = m_names.begin(); it != m_names.end();) {
    Name& entry = it->second;
    bool live = Live(entry.newest);
    for (const Taken& taken : entry.taken) live |= taken.set && Live(taken.read);
    it = live ? std::next(it) : m_names.erase(it);
  }
}
