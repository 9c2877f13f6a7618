#include "host/forward/ForwardFormats.h"

#include <charconv>
#include <chrono>
#include <string_view>

#include "host/sinks/JsonLinesSink.h"

namespace {

// The OCSF schema version the mapping follows.
constexpr const char* kOcsfVersion = "1.1.0";

struct Activity {
  int id;
  const char* name;
};

// By the module's operation letter: A add, D delete, E modify, R rename,
// C copy (OCSF has no copy: "Other", with both files).
Activity ActivityOf(const std::string& operation) {
  if (operation == "A") return {1, "Create"};
  if (operation == "E") return {3, "Update"};
  if (operation == "D") return {4, "Delete"};
  if (operation == "R") return {5, "Rename"};
  if (operation == "C") return {99, "Copy"};
  return {0, "Unknown"};
}

// The value of the report's last item of that name, as the store keeps it.
const std::string* LastItem(const PolicyReport& report, std::string_view name) {
  const std::string* found = nullptr;
  for (const CNotifyInfo& item : report.items)
    if (item.name == name) found = &item.value;
  return found;
}

void AppendNumber(std::string& out, int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// `"key":"text"` after a comma, the text escaped as in the JSON lines.
void AppendText(std::string& out, std::string_view key, std::string_view text) {
  out += ",\"";
  out += key;
  out += "\":";
  AppendJsonString(out, text);
}

void AppendInteger(std::string& out, std::string_view key, int64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  AppendNumber(out, value);
}

// A file object: its path, name and folder; its hash where known. Windows
// reports name files with '\', Linux ones with '/'.
void AppendFile(std::string& out, std::string_view key, const std::string& path,
                const std::string& sha256) {
  out += ",\"";
  out += key;
  out += "\":{\"type_id\":0";
  AppendText(out, "path", path);
  const size_t slash = path.find_last_of("/\\");
  if (slash != std::string::npos) {
    AppendText(out, "name", std::string_view(path).substr(slash + 1));
    AppendText(out, "parent_folder", std::string_view(path).substr(0, slash == 0 ? 1 : slash));
  } else {
    AppendText(out, "name", path);
  }
  if (!sha256.empty()) {
    out += ",\"hashes\":[{\"algorithm_id\":3,\"algorithm\":\"SHA-256\"";
    AppendText(out, "value", sha256);
    out += "}]";
  }
  out += '}';
}

// The process's user, which is the actor's too; nothing where neither its
// number nor its name is known.
std::string UserOf(const Actor& actor) {
  if (!actor.uid && actor.user.empty()) return {};
  std::string user;
  if (actor.uid) user += ",\"uid\":\"" + std::to_string(*actor.uid) + "\"";
  if (!actor.user.empty()) AppendText(user, "name", actor.user);
  user[0] = '{';
  return user + '}';
}

void AppendActor(std::string& out, const Actor& actor) {
  const std::string user = UserOf(actor);
  out += ",\"actor\":{\"process\":{\"pid\":";
  AppendNumber(out, actor.pid);
  if (!actor.cmdline.empty()) AppendText(out, "cmd_line", actor.cmdline);
  if (!actor.exe.empty()) {
    out += ",\"file\":{\"type_id\":1";
    AppendText(out, "path", actor.exe);
    const size_t slash = actor.exe.find_last_of("/\\");
    AppendText(out, "name", slash == std::string::npos ? actor.exe : actor.exe.substr(slash + 1));
    out += '}';
  }
  if (actor.ppid) {
    out += ",\"parent_process\":{\"pid\":";
    AppendNumber(out, *actor.ppid);
    out += '}';
  }
  if (!user.empty()) out += ",\"user\":" + user;
  out += '}';
  if (!user.empty()) out += ",\"user\":" + user;
  out += '}';
}

void AppendOcsf(std::string& out, const StoredReport& stored, int64_t id,
                const ForwardOrigin& origin) {
  const EventMarks& marks = stored.marks;
  const std::string* operation = LastItem(stored.report, "OperationName");
  const std::string* path = LastItem(stored.report, "FilePath");
  const std::string* checkTime = LastItem(stored.report, "checktime");
  const Activity activity = ActivityOf(operation ? *operation : std::string());

  out += "{\"activity_id\":";
  AppendNumber(out, activity.id);
  AppendText(out, "activity_name", activity.name);
  out += ",\"category_uid\":1,\"category_name\":\"System Activity\"";
  out += ",\"class_uid\":1001,\"class_name\":\"File System Activity\"";
  AppendInteger(out, "type_uid", 1001 * 100 + activity.id);
  AppendText(out, "type_name", std::string("File System Activity: ") + activity.name);
  out += ",\"severity_id\":1,\"severity\":\"Informational\"";
  int64_t time = 0;
  if (ReceivedAtMilliseconds(stored.receivedAt, &time)) AppendInteger(out, "time", time);

  out += ",\"metadata\":{\"version\":\"";
  out += kOcsfVersion;
  out += '"';
  AppendText(out, "uid", origin.storeUid + "-" + std::to_string(id));
  AppendInteger(out, "sequence", id);
  out += ",\"product\":{\"name\":\"fomon\",\"vendor_name\":\"fomon\"";
  AppendText(out, "version", origin.version);
  out += "}}";

  out += ",\"device\":{\"type_id\":0";
  AppendText(out, "hostname", origin.hostname);
  out += '}';

  const std::string own = path ? *path : std::string();
  // A rename's two reports both name the old path as `file` and the new one
  // as `file_result`; a copy's names its source and the copy.
  if (activity.id == 5 && !marks.renamedTo.empty()) {
    AppendFile(out, "file", own, "");
    AppendFile(out, "file_result", marks.renamedTo, marks.sha256);
  } else if (activity.id == 5 && !marks.renamedFrom.empty()) {
    AppendFile(out, "file", marks.renamedFrom, "");
    AppendFile(out, "file_result", own, marks.sha256);
  } else if (activity.id == 99 && !marks.copiedFrom.empty()) {
    AppendFile(out, "file", marks.copiedFrom, "");
    AppendFile(out, "file_result", own, marks.sha256);
  } else {
    AppendFile(out, "file", own, marks.sha256);
  }
  if (marks.actor) AppendActor(out, *marks.actor);

  // What OCSF has no attribute for, under the agent's own names.
  out += ",\"unmapped\":{\"policyId\":";
  AppendJsonString(out, stored.policyId);
  AppendText(out, "rank", stored.report.rank);
  if (operation) AppendText(out, "operation", *operation);
  if (path) AppendText(out, "path", *path);
  if (checkTime) AppendText(out, "checktime", *checkTime);
  if (!marks.detected.empty()) AppendText(out, "detected", marks.detected);
  if (!marks.since.empty()) AppendText(out, "since", marks.since);
  if (!marks.hashNote.empty()) AppendText(out, "hashNote", marks.hashNote);
  out += "}}";
}

// The agent's own object: the store's names of the report, then its JSON
// line, whose opening brace gives way to a comma and whose line end is no
// part of the object.
void AppendFomon(std::string& out, const StoredReport& stored, int64_t id,
                 const ForwardOrigin& origin) {
  out += "{\"reportId\":";
  AppendNumber(out, id);
  AppendText(out, "storeUid", origin.storeUid);
  AppendText(out, "host", origin.hostname);
  const size_t line = out.size();
  AppendJsonLine(out, stored);
  out[line] = ',';
  out.pop_back();
}

void AppendBody(std::string& out, const StoredReport& stored, int64_t id,
                const ForwardOrigin& origin, ForwardFormat format) {
  if (format == ForwardFormat::kOcsf)
    AppendOcsf(out, stored, id, origin);
  else
    AppendFomon(out, stored, id, origin);
}

void AppendSyslogHeader(std::string& out, const StoredReport& stored, const ForwardOrigin& origin,
                        ForwardFormat format) {
  out += "<134>1 ";
  out += stored.receivedAt.empty() ? "-" : stored.receivedAt;
  out += ' ';
  out += origin.hostname;
  out += " fomon ";
  AppendNumber(out, origin.pid);
  out += format == ForwardFormat::kOcsf ? " ocsf - " : " report - ";
}

}  // namespace

bool ReceivedAtMilliseconds(const std::string& receivedAt, int64_t* out) {
  // "YYYY-MM-DDTHH:MM:SS.mmmZ", as every stored time is written.
  if (receivedAt.size() != 24 || receivedAt[23] != 'Z') return false;
  int fields[7];
  const size_t starts[] = {0, 5, 8, 11, 14, 17, 20};
  const size_t lengths[] = {4, 2, 2, 2, 2, 2, 3};
  for (int i = 0; i < 7; ++i) {
    const char* begin = receivedAt.data() + starts[i];
    const auto [end, ec] = std::from_chars(begin, begin + lengths[i], fields[i]);
    if (ec != std::errc() || end != begin + lengths[i]) return false;
  }
  using namespace std::chrono;
  const year_month_day date{year(fields[0]), month(static_cast<unsigned>(fields[1])),
                            day(static_cast<unsigned>(fields[2]))};
  if (!date.ok()) return false;
  *out = duration_cast<milliseconds>(sys_days(date).time_since_epoch()).count() +
         ((fields[3] * 60 + fields[4]) * 60 + fields[5]) * int64_t{1000} + fields[6];
  return true;
}

std::string ForwardedBody(const StoredReport& stored, int64_t id, const ForwardOrigin& origin,
                          ForwardFormat format) {
  std::string body;
  AppendBody(body, stored, id, origin, format);
  return body;
}

std::string SyslogMessage(const StoredReport& stored, const std::string& body,
                          const ForwardOrigin& origin, ForwardFormat format) {
  std::string message;
  AppendSyslogHeader(message, stored, origin, format);
  return message + body;
}

void ForwardMessage(std::string& out, const StoredReport& stored, int64_t id,
                    const ForwardOrigin& origin, ForwardFormat format) {
  out.clear();
  AppendSyslogHeader(out, stored, origin, format);
  AppendBody(out, stored, id, origin, format);
}

void AppendOctetCounted(std::string& out, const std::string& message) {
  AppendNumber(out, static_cast<int64_t>(message.size()));
  out += ' ';
  out += message;
}
