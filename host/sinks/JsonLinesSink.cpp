#include "host/sinks/JsonLinesSink.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/EscapedText.h"

namespace {

// A batch this large is written at once, without waiting for the bound.
constexpr size_t kBatchBytes = 256 * 1024;
// Write waits while this much is queued: a disk or reader that cannot keep up
// slows the event thread down instead of growing the queue without end.
constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// A burst's buffer is let go of once written: an agent at rest keeps little
// memory.
constexpr size_t kKeptBatchBytes = 1024 * 1024;

template <size_t N>
void Put(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t chunk = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    const char quad[4] = {kDigits[(chunk >> 18) & 63], kDigits[(chunk >> 12) & 63],
                          i + 1 < bytes.size() ? kDigits[(chunk >> 6) & 63] : '=',
                          i + 2 < bytes.size() ? kDigits[chunk & 63] : '='};
    out.append(quad, 4);
  }
}

// What a byte of a text asks for in a JSON string.
enum ByteKind : uint8_t { kAsItIs, kEscaped, kLeadsASequence };

constexpr std::array<ByteKind, 256> kByteKinds = [] {
  std::array<ByteKind, 256> kinds{};
  for (size_t b = 0; b < 256; ++b)
    kinds[b] = b >= 0x80                                        ? kLeadsASequence
               : b < 0x20 || b == 0x7F || b == '"' || b == '\\' ? kEscaped
                                                                : kAsItIs;
  return kinds;
}();

void AppendEscape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (byte) {
    case '"': Put(out, "\\\""); return;
    case '\\': Put(out, "\\\\"); return;
    case '\b': Put(out, "\\b"); return;
    case '\f': Put(out, "\\f"); return;
    case '\n': Put(out, "\\n"); return;
    case '\r': Put(out, "\\r"); return;
    case '\t': Put(out, "\\t"); return;
    default: {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 15]};
      out.append(escape, 6);
    }
  }
}

// Whether none of the eight bytes in `word` needs more than a copy: no
// control character, quote, backslash, DEL or byte of a multi-byte sequence.
// Each test is the classic "some byte is zero / below n" bit trick.
bool AllAsTheyAre(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  const auto below = [](uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHighs; };
  const auto equal = [&](uint64_t w, uint64_t c) { return below(w ^ (kOnes * c), 1); };
  return ((word & kHighs) | below(word, 0x20) | equal(word, '"') | equal(word, '\\') |
          equal(word, 0x7F)) == 0;
}

// Valid UTF-8 as a JSON string, with quotes, backslashes and every control
// character escaped; anything else as the base64 of its bytes, so no byte is
// lost or forged. One pass checks and copies, a run of plain bytes at a time:
// this runs for every text of every report.
void AppendText(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out += '"';
  const char* data = text.data();
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    uint64_t word;
    if (text.size() - i >= sizeof word) {
      std::memcpy(&word, data + i, sizeof word);
      if (AllAsTheyAre(word)) {
        i += sizeof word;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(data[i]);
    switch (kByteKinds[byte]) {
      case kAsItIs: ++i; break;
      case kLeadsASequence: {
        const size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
          out.resize(start);
          Put(out, "{\"base64\":\"");
          AppendBase64(out, text);
          Put(out, "\"}");
          return;
        }
        i += length;
        break;
      }
      case kEscaped:
        out.append(data + copied, i - copied);
        AppendEscape(out, byte);
        copied = ++i;
        break;
    }
  }
  out.append(data + copied, text.size() - copied);
  out += '"';
}

// `key` is the field's name, quoted, with its colon (and the comma before it).
template <size_t N>
void AppendField(std::string& out, const char (&key)[N], const std::string& text) {
  Put(out, key);
  AppendText(out, text);
}

template <size_t N>
void AppendNumber(std::string& out, const char (&key)[N], int32_t value) {
  Put(out, key);
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// The fields from the policy id to the items, without the comma before them.
void AppendHead(std::string& out, const StoredReport& stored) {
  const PolicyReport& r = stored.report;
  const PolicyCommParams& p = r.commParams;
  AppendField(out, "\"policyId\":", stored.policyId);
  AppendField(out, ",\"category\":", r.category);
  AppendField(out, ",\"description\":", r.description);
  AppendField(out, ",\"policyContent\":", r.policyContent);
  AppendField(out, ",\"auxText1\":", r.auxText1);
  AppendField(out, ",\"rank\":", r.rank);
  AppendField(out, ",\"auxText2\":", r.auxText2);
  AppendField(out, ",\"auxText3\":", r.auxText3);
  AppendField(out, ",\"auxText4\":", r.auxText4);
  AppendNumber(out, ",\"auxNumber1\":", r.auxNumber1);
  AppendNumber(out, ",\"typeCode\":", r.typeCode);
  AppendNumber(out, ",\"auxNumber2\":", r.auxNumber2);
  AppendField(out, ",\"auxText5\":", r.auxText5);
  AppendField(out, ",\"commParams\":{\"paramVersion\":", p.paramVersion);
  AppendField(out, ",\"account\":", p.account);
  AppendField(out, ",\"accountId\":", p.accountId);
  AppendField(out, ",\"orgId\":", p.orgId);
  AppendField(out, ",\"orgName\":", p.orgName);
  AppendField(out, ",\"userName\":", p.userName);
  AppendField(out, ",\"userId\":", p.userId);
  AppendField(out, ",\"authType\":", p.authType);
  AppendField(out, ",\"bsid\":", p.bsid);
  Put(out, "},\"items\":[");
}

}  // namespace

// Those fields are the same in most reports of a policy: their encoding is
// kept, and made again only when one of them differs.
class JsonHeadCache {
 public:
  void Append(std::string& out, const StoredReport& stored) {
    const auto texts = SharedTexts(stored);
    const auto numbers = SharedNumbers(stored);
    bool same = m_valid && numbers == m_numbers;
    for (size_t i = 0; same && i < texts.size(); ++i) same = *texts[i] == m_texts[i];
    if (!same) {
      for (size_t i = 0; i < texts.size(); ++i) m_texts[i] = *texts[i];
      m_numbers = numbers;
      m_encoded.clear();
      AppendHead(m_encoded, stored);
      m_valid = true;
    }
    out += m_encoded;
  }

 private:
  bool m_valid = false;
  std::array<std::string, kSharedTexts> m_texts;
  std::array<int32_t, 3> m_numbers{};
  std::string m_encoded;
};

void AppendJsonString(std::string& out, std::string_view text) { AppendText(out, text); }

void AppendJsonLine(std::string& out, const StoredReport& stored, JsonHeadCache* cache) {
  AppendField(out, "{\"receivedAt\":", stored.receivedAt);
  out += ',';
  if (cache)
    cache->Append(out, stored);
  else
    JsonHeadCache().Append(out, stored);
  bool first = true;
  for (const CNotifyInfo& item : stored.report.items) {
    if (first) {
      AppendField(out, "{\"name\":", item.name);
    } else {
      AppendField(out, ",{\"name\":", item.name);
    }
    first = false;
    AppendField(out, ",\"value\":", item.value);
    out += '}';
  }
  out += ']';
  // What the host attached: only the marks the event has.
  if (!stored.marks.renamedFrom.empty())
    AppendField(out, ",\"renamedFrom\":", stored.marks.renamedFrom);
  if (!stored.marks.renamedTo.empty()) AppendField(out, ",\"renamedTo\":", stored.marks.renamedTo);
  if (!stored.marks.detected.empty()) AppendField(out, ",\"detected\":", stored.marks.detected);
  if (!stored.marks.since.empty()) AppendField(out, ",\"since\":", stored.marks.since);
  if (!stored.marks.sha256.empty()) AppendField(out, ",\"sha256\":", stored.marks.sha256);
  if (!stored.marks.hashNote.empty()) AppendField(out, ",\"hashNote\":", stored.marks.hashNote);
  if (!stored.marks.copiedFrom.empty())
    AppendField(out, ",\"copiedFrom\":", stored.marks.copiedFrom);
  if (const auto& actor = stored.marks.actor) {
    // What is unknown of it is left out.
    Put(out, ",\"actor\":{\"pid\":");
    out += std::to_string(actor->pid);
    if (actor->ppid) AppendNumber(out, ",\"ppid\":", *actor->ppid);
    if (actor->uid) {
      Put(out, ",\"uid\":");
      out += std::to_string(*actor->uid);
    }
    if (!actor->user.empty()) AppendField(out, ",\"user\":", actor->user);
    if (!actor->exe.empty()) AppendField(out, ",\"exe\":", actor->exe);
    if (!actor->cmdline.empty()) AppendField(out, ",\"cmdline\":", actor->cmdline);
    out += '}';
  }
  Put(out, "}\n");
}

std::string ReportToJsonLine(const StoredReport& stored) {
  std::string out;
  out.reserve(768);
  AppendJsonLine(out, stored);
  out.pop_back();
  return out;
}

JsonLinesSink::JsonLinesSink(std::unique_ptr<platform::OutputFile> file, SinkOptions options)
    : m_file(std::move(file)),
      m_options(std::move(options)),
      m_failures("JSON Lines output " + m_file->Path(), "report(s)",
                 [this](const std::string& text) { Say(text); }),
      m_head(std::make_unique<JsonHeadCache>()) {
  m_writer = std::thread([this] { Run(); });
}

std::unique_ptr<JsonLinesSink> JsonLinesSink::StandardOutput(SinkOptions options) {
  return std::unique_ptr<JsonLinesSink>(
      new JsonLinesSink(platform::OutputFile::StandardOutput(), std::move(options)));
}

std::unique_ptr<JsonLinesSink> JsonLinesSink::Open(const std::string& path, std::string* error,
                                                   SinkOptions options) {
  std::string failure, warning;
  auto file = platform::OutputFile::Open(path, options.access, &failure, &warning);
  if (!file) {
    if (error) *error = failure;
    return nullptr;
  }
  std::unique_ptr<JsonLinesSink> sink(new JsonLinesSink(std::move(file), std::move(options)));
  if (!warning.empty()) sink->Say(warning);
  return sink;
}

JsonLinesSink::~JsonLinesSink() {
  {
    std::lock_guard queue(m_queueMutex);
    m_stopping = true;
  }
  m_work.notify_one();
  m_writer.join();  // it writes everything queued before it ends
  std::lock_guard file(m_fileMutex);
  m_failures.Stopping();
  if (m_notWrittenSinceClosed > 0)
    Say("JSON Lines output " + m_file->Path() + ": " + std::to_string(m_notWrittenSinceClosed) +
        " report(s) not written since its reader closed it");
}

void JsonLinesSink::Say(const std::string& text) const {
  if (m_options.log) {
    m_options.log(text);
  } else {
    std::fprintf(stderr, "fomon: %s\n", text.c_str());
  }
}

void JsonLinesSink::Write(const std::vector<StoredReport>& reports) {
  if (reports.empty()) return;
  std::unique_lock queue(m_queueMutex);
  if (m_closed) {
    m_notWrittenSinceClosed += reports.size();
    return;
  }
  m_room.wait(queue, [this] { return m_queued.size() < kMaxQueuedBytes; });
  const size_t before = m_queued.size();
  // Straight into the queue: the writer only ever takes the lock to swap it.
  for (const StoredReport& stored : reports) AppendJsonLine(m_queued, stored, m_head.get());
  // The writer sleeps until there are lines, then until the bound or a full
  // batch: only those two moments need waking it.
  if (before == 0 || (before < kBatchBytes && m_queued.size() >= kBatchBytes)) m_work.notify_one();
}

void JsonLinesSink::Run() {
  std::unique_lock queue(m_queueMutex);
  for (;;) {
    m_work.wait(queue, [this] { return !m_queued.empty() || m_stopping; });
    if (m_queued.empty()) return;  // stopping, and everything is written
    // Let a batch gather: one write for many lines, each line at most the
    // bound late.
    m_work.wait_for(queue, kFlushBound,
                    [this] { return m_queued.size() >= kBatchBytes || m_stopping; });
    queue.unlock();
    {
      std::lock_guard file(m_fileMutex);
      WriteQueuedLocked();
    }
    queue.lock();
  }
}

void JsonLinesSink::WriteQueuedLocked() {
  if (m_writing.capacity() > kKeptBatchBytes) std::string().swap(m_writing);
  {
    std::lock_guard queue(m_queueMutex);
    m_writing.swap(m_queued);
  }
  m_room.notify_all();
  if (m_writing.empty()) return;
  const auto linesIn = [](std::string_view text) {
    return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  };
  if (m_closed) {
    const uint64_t lines = linesIn(m_writing);
    m_writing.clear();
    std::lock_guard queue(m_queueMutex);
    m_notWrittenSinceClosed += lines;
    return;
  }
  // One write for the batch: a reader following the output sees whole lines.
  const platform::OutputFile::Appended appended = m_file->AppendLines(m_writing);
  if (appended.error == 0) {
    m_writing.clear();
    m_failures.Succeeded();
    return;
  }
  const uint64_t lost = linesIn(std::string_view(m_writing).substr(appended.kept));
  m_writing.clear();
  if (appended.closed) {
    m_closed = true;
    Say("JSON Lines output " + m_file->Path() + ": its reader closed it (" +
        platform::ErrorText(appended.error) + "); " + std::to_string(lost) +
        " report(s) lost, and no more are written there");
    return;
  }
  m_failures.Failed(lost, platform::ErrorText(appended.error));
}

void JsonLinesSink::Flush() {
  std::lock_guard file(m_fileMutex);
  WriteQueuedLocked();
}

void JsonLinesSink::Reopen(const std::string& why) {
  std::lock_guard file(m_fileMutex);
  ReopenLocked(why);
}

void JsonLinesSink::ReopenIfMoved() {
  std::lock_guard file(m_fileMutex);
  if (!m_file->StillAtPath())
    ReopenLocked("as the path no longer names the file being written (moved away or deleted)");
}

void JsonLinesSink::ReopenLocked(const std::string& why) {
  if (m_file->IsStandardOutput() || m_closed) return;
  // What was queued before the reopen belongs to the file that was open.
  WriteQueuedLocked();
  std::string error, warning;
  if (!m_file->Reopen(&error, &warning)) {
    if (!m_reopenFailing)
      Say("JSON Lines output " + error + "; writing on to the file that was open");
    m_reopenFailing = true;
    return;
  }
  m_reopenFailing = false;
  Say("JSON Lines output " + m_file->Path() + ": reopened " + why);
  if (!warning.empty()) Say(warning);
}
