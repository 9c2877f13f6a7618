/*
 * Keeps a short queue of reads for each pid and finds which sources a set of processes read
 * shortly before a given moment. Read adds to one queue and caps it, ForgetOld drops what has aged
 * out, and ReadBy merges queues into one list without repeats. ForgetOld stops at the first young
 * entry, so the times passed for a pid must not go back.
 */
#include "filemon/linux/actors/ReadsByProcess.h"

#include <algorithm>
#include <iterator>

void ReadsByProcess::Read(int32_t pid, Source source, std::string_view object,
                          Clock::time_point at) {
  std::deque<OneRead>& reads = m_reads[pid];
  // A file read again moves to the end: one entry per file.
  for (auto it = reads.begin(); it != reads.end(); ++it)
    if (it->object == object && Same(it->source, source)) {
      // Object and source must both match: one object read under two names keeps two entries.
      reads.erase(it);
      break;
    }
  reads.push_back({std::move(source), std::string(object), at});
  if (reads.size() > kKept) reads.pop_front();
}

void ReadsByProcess::ForgetOld(Clock::time_point now) {
  for (auto it = m_reads.begin(); it != m_reads.end();) {
    std::deque<OneRead>& reads = it->second;
    while (!reads.empty() && now - reads.front().at > kWindow) reads.pop_front();
    it = reads.empty() ? m_reads.erase(it) : std::next(it);
  }
}

std::vector<ReadsByProcess::Source> ReadsByProcess::ReadBy(const std::set<int32_t>& readers,
                                                           Clock::time_point at,
                                                           const Source& except) const {
  std::vector<const OneRead*> read;
  for (const int32_t pid : readers)
    if (const auto reads = m_reads.find(pid); reads != m_reads.end())
      for (const OneRead& one : reads->second)
        if (at - one.at <= kWindow && !Same(one.source, except)) read.push_back(&one);
  // Sorted before repeats are dropped, so a source keeps its latest place: A read at 1 s, B at 2 s
  // and A by another process at 3 s give A, B.
  std::sort(read.begin(), read.end(),
            [](const OneRead* a, const OneRead* b) { return a->at > b->at; });
  std::vector<Source> sources;
  for (const OneRead* one : read)
    if (std::none_of(sources.begin(), sources.end(),
                     [&](const Source& known) { return Same(known, one->source); }))
      sources.push_back(one->source);
  return sources;
}
