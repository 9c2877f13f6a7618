#include "host/sinks/JsonLinesSink.h"

#include <cerrno>
#include <cstring>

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
  out += "]}";
  return out;
}

JsonLinesSink::JsonLinesSink(std::FILE* out) : m_out(out) {}

std::unique_ptr<JsonLinesSink> JsonLinesSink::Open(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (!file) {
    if (error) *error = path + ": cannot open for writing: " + std::strerror(errno);
    return nullptr;
  }
  auto sink = std::make_unique<JsonLinesSink>(file);
  sink->m_owned = true;
  return sink;
}

JsonLinesSink::~JsonLinesSink() {
  Flush();
  if (m_owned) std::fclose(m_out);
}

void JsonLinesSink::Write(const std::vector<StoredReport>& reports) {
  std::string lines;
  for (const StoredReport& stored : reports) lines += ReportToJsonLine(stored) + "\n";
  std::lock_guard lock(m_mutex);
  std::fwrite(lines.data(), 1, lines.size(), m_out);
  std::fflush(m_out);  // a reader following the output sees whole lines at once
}

void JsonLinesSink::Flush() {
  std::lock_guard lock(m_mutex);
  std::fflush(m_out);
}
