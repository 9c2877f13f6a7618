#include "host/sinks/JsonLinesSink.h"

#include <algorithm>
#include <cstdio>

#include "platform/TextEncoding.h"

namespace {

void AppendBase64(std::string& out, const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t chunk = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(chunk >> 18) & 63];
    out += kDigits[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[chunk & 63] : '=';
  }
}

// Valid UTF-8 as a JSON string, with quotes, backslashes and every control
// character escaped; anything else as the base64 of its bytes, so no byte is
// lost or forged. Written by hand: a JSON library's document tree costs ten
// times as much, on the event thread.
void AppendText(std::string& out, const std::string& text) {
  if (!platform::IsValidUtf8(text)) {
    out += "{\"base64\":\"";
    AppendBase64(out, text);
    out += "\"}";
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void AppendField(std::string& out, const char* name, const std::string& text) {
  out += '"';
  out += name;
  out += "\":";
  AppendText(out, text);
  out += ',';
}

void AppendNumber(std::string& out, const char* name, int32_t value) {
  out += '"';
  out += name;
  out += "\":";
  out += std::to_string(value);
  out += ',';
}

}  // namespace

std::string ReportToJsonLine(const StoredReport& stored) {
  const PolicyReport& r = stored.report;
  const PolicyCommParams& p = r.commParams;
  std::string out;
  out.reserve(768);
  out += '{';
  AppendField(out, "receivedAt", stored.receivedAt);
  AppendField(out, "policyId", stored.policyId);
  AppendField(out, "category", r.category);
  AppendField(out, "description", r.description);
  AppendField(out, "policyContent", r.policyContent);
  AppendField(out, "auxText1", r.auxText1);
  AppendField(out, "rank", r.rank);
  AppendField(out, "auxText2", r.auxText2);
  AppendField(out, "auxText3", r.auxText3);
  AppendField(out, "auxText4", r.auxText4);
  AppendNumber(out, "auxNumber1", r.auxNumber1);
  AppendNumber(out, "typeCode", r.typeCode);
  AppendNumber(out, "auxNumber2", r.auxNumber2);
  AppendField(out, "auxText5", r.auxText5);
  out += "\"commParams\":{";
  AppendField(out, "paramVersion", p.paramVersion);
  AppendField(out, "account", p.account);
  AppendField(out, "accountId", p.accountId);
  AppendField(out, "orgId", p.orgId);
  AppendField(out, "orgName", p.orgName);
  AppendField(out, "userName", p.userName);
  AppendField(out, "userId", p.userId);
  AppendField(out, "authType", p.authType);
  AppendField(out, "bsid", p.bsid);
  out.back() = '}';
  out += ",\"items\":[";
  for (const CNotifyInfo& item : r.items) {
    out += '{';
    AppendField(out, "name", item.name);
    AppendField(out, "value", item.value);
    out.back() = '}';
    out += ',';
  }
  if (!r.items.empty()) out.pop_back();
  out += ']';
  // What the host attached: only the marks the event has.
  for (const auto& [name, text] : {std::pair{"renamedFrom", &stored.marks.renamedFrom},
                                   std::pair{"renamedTo", &stored.marks.renamedTo}}) {
    if (text->empty()) continue;
    out += ",\"";
    out += name;
    out += "\":";
    AppendText(out, *text);
  }
  out += '}';
  return out;
}

JsonLinesSink::JsonLinesSink(std::unique_ptr<platform::OutputFile> file, SinkOptions options)
    : m_file(std::move(file)),
      m_options(std::move(options)),
      m_failures("JSON Lines output " + m_file->Path(), "report(s)",
                 [this](const std::string& text) { Say(text); }) {}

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
  std::lock_guard lock(m_mutex);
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
  std::string lines;
  for (const StoredReport& stored : reports) lines += ReportToJsonLine(stored) + "\n";
  std::lock_guard lock(m_mutex);
  if (m_closed) {
    m_notWrittenSinceClosed += reports.size();
    return;
  }
  // One write for the batch: a reader following the output sees whole lines.
  const platform::OutputFile::Appended appended = m_file->AppendLines(lines);
  if (appended.error == 0) {
    m_failures.Succeeded();
    return;
  }
  const auto lost = static_cast<uint64_t>(
      std::count(lines.begin() + static_cast<std::ptrdiff_t>(appended.kept), lines.end(), '\n'));
  if (appended.closed) {
    m_closed = true;
    Say("JSON Lines output " + m_file->Path() + ": its reader closed it (" +
        platform::ErrorText(appended.error) + "); " + std::to_string(lost) +
        " report(s) lost, and no more are written there");
    return;
  }
  m_failures.Failed(lost, platform::ErrorText(appended.error));
}

// Every write goes straight to the system: nothing waits in a buffer.
void JsonLinesSink::Flush() {}

void JsonLinesSink::Reopen(const std::string& why) {
  std::lock_guard lock(m_mutex);
  ReopenLocked(why);
}

void JsonLinesSink::ReopenIfMoved() {
  std::lock_guard lock(m_mutex);
  if (!m_file->StillAtPath())
    ReopenLocked("as the path no longer names the file being written (moved away or deleted)");
}

void JsonLinesSink::ReopenLocked(const std::string& why) {
  if (m_file->IsStandardOutput() || m_closed) return;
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

bool JsonLinesSink::Closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}
