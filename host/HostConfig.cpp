#include "host/HostConfig.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "host/EscapedText.h"
#include "host/JsonPositions.h"

namespace {

// Ordered, so that "commonParams" keeps the order of the file.
using Json = nlohmann::ordered_json;

// What the policy trims from a "file" value: a value of these alone watches nothing.
constexpr std::string_view kBlank = " \t\r\n\v\f";

constexpr std::string_view kDemoFolder = "./fomon-demo";

// What separates folders in a rule: '/', and the system's own ('\\' on Windows).
constexpr char kSeparators[] = {'/', static_cast<char>(std::filesystem::path::preferred_separator),
                                '\0'};

// `text` with control characters and bytes that are not UTF-8 as \xNN: an
// error message quotes the file, and must show safely on a terminal and
// convert to any code page.
std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8SequenceLength(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    if (length == 0 || (length == 1 && (c < 0x20 || c == 0x7F))) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// The parser's message without its exception prefix and without the position,
// which the error gives on its own.
std::string ParserMessage(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (what.starts_with("parse error at line ")) {
    const size_t end = what.find(": ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Finds where the parser stops on faults it reports without a byte position
// (number overflow): a pass that builds nothing.
class FaultFinder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const Json::exception&) override {
    // The position is just past the token; the token's start reads better.
    offset = position - std::min(position, lastToken.size());
    return false;
  }

  size_t offset = 0;
};

std::optional<Json> ParseJson(const std::string& text, const std::string& fileName,
                              ConfigError* error) {
  size_t offset = 0;
  std::string message;
  try {
    Json root = Json::parse(text);
    // The parser takes a NUL byte after the value for the end of the text and
    // would let whatever follows it pass unread.
    offset = text.find('\0');
    if (offset == std::string::npos) return root;
    message = "unexpected NUL byte; expected end of input";
  } catch (const Json::parse_error& e) {
    offset = e.byte > 0 ? e.byte - 1 : 0;  // `byte` counts from 1
    message = ParserMessage(e.what());
  } catch (const Json::exception& e) {
    FaultFinder finder;
    Json::sax_parse(text, &finder);
    offset = finder.offset;
    message = ParserMessage(e.what());
  }
  if (error) {
    const JsonPosition at = PositionOfOffset(text, offset);
    *error = ConfigError{fileName, at.line, at.column,
                         JsonPositions::EnclosingPointer(text, offset), message};
  }
  return std::nullopt;
}

struct Context {
  const JsonPositions& positions;
  const std::string& fileName;
  ConfigError* error;
};

bool FailAt(const Context& c, JsonPosition at, const std::string& pointer, std::string message) {
  if (c.error) *c.error = ConfigError{c.fileName, at.line, at.column, pointer, std::move(message)};
  return false;
}

// Records the error at `pointer`'s key; false, for `return Fail(...)`.
bool Fail(const Context& c, const std::string& pointer, std::string message) {
  return FailAt(c, c.positions.Locate(pointer), pointer, std::move(message));
}

std::string Described(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a fractional number";
    default: return "some other value";
  }
}

std::string MustBe(std::string_view what, const Json& value) {
  return "must be " + std::string(what) + ", not " + Described(value);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

// Reads one member's value into Target.
template <typename Target>
struct Member {
  std::string_view key;
  bool (*read)(const Context& c, const std::string& key, const Json& value,
               const std::string& pointer, Target* target);
};

template <typename Target>
std::string UnknownKey(std::string_view key, std::span<const Member<Target>> members) {
  // Keys are case-sensitive; a slip in case is the likely mistake.
  for (const Member<Target>& m : members) {
    if (EqualsIgnoringCase(m.key, key))
      return "unknown key; did you mean \"" + std::string(m.key) + "\"?";
  }
  std::string message = "unknown key; expected one of ";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) message += ", ";
    message += '"' + std::string(members[i].key) + '"';
  }
  return message;
}

// Reads an object whose keys must all be among `members`, in file order.
template <typename Target>
bool ReadObject(const Context& c, const Json& object, const std::string& pointer,
                std::span<const Member<Target>> members, Target* target) {
  if (!object.is_object()) return Fail(c, pointer, MustBe("an object", object));
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string member = pointer + "/" + JsonPointerToken(it.key());
    const auto found = std::find_if(members.begin(), members.end(),
                                    [&](const Member<Target>& m) { return m.key == it.key(); });
    if (found == members.end()) return Fail(c, member, UnknownKey(it.key(), members));
    if (!found->read(c, it.key(), it.value(), member, target)) return false;
  }
  return true;
}

bool ReadString(const Context& c, const Json& value, const std::string& pointer, std::string* out) {
  if (!value.is_string()) return Fail(c, pointer, MustBe("a string", value));
  *out = value.get_ref<const std::string&>();
  return true;
}

// A file name: a string that is not empty.
bool ReadPath(const Context& c, const Json& value, const std::string& pointer,
              std::optional<std::string>* out) {
  std::string path;
  if (!ReadString(c, value, pointer, &path)) return false;
  if (path.empty()) return Fail(c, pointer, "must not be empty");
  *out = std::move(path);
  return true;
}

bool ReadInt32(const Context& c, const Json& value, const std::string& pointer, int32_t* out) {
  if (!value.is_number_integer()) return Fail(c, pointer, MustBe("an integer", value));
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // Positive numbers arrive unsigned and may not fit int64_t.
  const bool fits = value.is_number_unsigned()
                        ? value.get<uint64_t>() <= static_cast<uint64_t>(kMax)
                        : value.get<int64_t>() >= kMin && value.get<int64_t>() <= kMax;
  if (!fits) return Fail(c, pointer, "must fit in 32 bits");
  *out = value.get<int32_t>();
  return true;
}

bool ReadHash(const Context& c, const std::string&, const Json& value, const std::string& pointer,
              HostConfig* config) {
  std::string hash;
  if (!ReadString(c, value, pointer, &hash)) return false;
  if (hash != "off" && hash != "sha256") return Fail(c, pointer, "must be \"off\" or \"sha256\"");
  config->hash = std::move(hash);
  return true;
}

bool ReadCopySources(const Context& c, const std::string&, const Json& value,
                     const std::string& pointer, HostConfig* config) {
  std::string sources;
  if (!ReadString(c, value, pointer, &sources)) return false;
  if (sources != "trees" && sources != "filesystems")
    return Fail(c, pointer, "must be \"trees\" or \"filesystems\"");
#ifdef _WIN32
  if (sources != "trees")
    return Fail(c, pointer,
                "copies from outside the trees are Linux's; on Windows it must be \"trees\"");
#endif
  config->copySources = std::move(sources);
  return true;
}

bool ReadWatcher(const Context& c, const std::string&, const Json& value,
                 const std::string& pointer, HostConfig* config) {
  std::string watcher;
  if (!ReadString(c, value, pointer, &watcher)) return false;
  if (watcher != "auto" && watcher != "fanotify" && watcher != "inotify")
    return Fail(c, pointer, "must be \"auto\", \"fanotify\" or \"inotify\"");
#ifdef _WIN32
  if (watcher != "auto")
    return Fail(c, pointer, "names a Linux watcher; on Windows it must be \"auto\"");
#endif
  config->watcher = std::move(watcher);
  return true;
}

bool ReadHashLimit(const Context& c, const std::string&, const Json& value,
                   const std::string& pointer, HostConfig* config) {
  if (!value.is_number_integer()) return Fail(c, pointer, MustBe("an integer", value));
  if (!value.is_number_unsigned() || value.get<uint64_t>() == 0)
    return Fail(c, pointer, "must be a number of bytes above 0");
  config->hashLimit = value.get<uint64_t>();
  return true;
}

std::string Utf8Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Whether `folder` begins "\\\\": on Windows a share ("\\\\host\\share\\"), a
// path taken verbatim ("\\\\?\\") or a device ("\\\\.\\"), none of which the
// standard library reads (it would put a share on the working folder's drive).
bool IsShare(std::string_view folder) {
  constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  const auto separator = [](char c) { return c == '/' || c == kSeparator; };
  return kSeparator == '\\' && folder.size() > 2 && separator(folder[0]) && separator(folder[1]) &&
         !separator(folder[2]);
}

// A rule's folder part (the text before its first "*", up to the last
// separator) made absolute from the working folder and lexically normal, so
// that the watcher watches the folder the rule names and the reports carry
// absolute paths; the wildcard part stays as written. A rule without "*" is a
// path, normalised whole. Blanks around the rule go first, as the policy
// trims them. False with `why` set when there is no folder or it cannot be
// resolved.
bool ResolveRule(std::string_view written, std::string* resolved, std::string* why) {
  namespace fs = std::filesystem;
  const auto pathOf = [](std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
  };
  const size_t first = written.find_first_not_of(kBlank);
  const std::string_view rule = written.substr(first, written.find_last_not_of(kBlank) - first + 1);
  const size_t star = rule.find('*');
  if (star == 0) {
    // Not taken from the working folder: like an exclusion, "*.docx" reads
    // as every such file anywhere, which no watch can give.
    *why =
        "names no folder to watch, so it could never report; begin it with one, such as "
        "./*.docx for the working folder";
    return false;
  }
  std::string_view folder = rule;  // a path: the whole of it
  if (star != std::string_view::npos) {
    const std::string_view literal = rule.substr(0, star);
    const size_t cut = literal.find_last_of(kSeparators);
    // "w*" is a name in the working folder; on Windows "C:w*" one in the
    // working folder of drive C.
    folder = cut != std::string_view::npos
                 ? literal.substr(0, cut + 1)
                 : literal.substr(0, pathOf(literal).root_name().native().size());
  }
  const std::string_view rest = rule.substr(folder.size());
  std::string prefix;  // what stays before the normal form
  fs::path normal;
  if (IsShare(folder)) {
    // "\\?\" and "\\.\" take the path as it stands; a share keeps its "\\".
    if (folder[2] == '?' || (folder[2] == '.' && folder.find_first_of(kSeparators, 2) == 3)) {
      *resolved = rule;
      return true;
    }
    prefix = "\\\\";
    normal = pathOf(folder.substr(2)).lexically_normal();
  } else {
    std::error_code failed;
    normal =
        fs::absolute(folder.empty() ? fs::path(".") : pathOf(folder), failed).lexically_normal();
    if (failed) {
      *why = "cannot be resolved from the working folder: " + failed.message();
      return false;
    }
  }
  // A path names a file or folder, never one ending in a separator.
  if (rest.empty() && !normal.has_filename() && normal.has_relative_path())
    normal = normal.parent_path();
  try {
    *resolved = prefix + Utf8Text(normal);
  } catch (const std::exception&) {
    *why = "cannot be resolved from the working folder: its name is not valid Unicode";
    return false;
  }
  if (!rest.empty() && !resolved->ends_with(fs::path::preferred_separator))
    *resolved += static_cast<char>(fs::path::preferred_separator);
  *resolved += rest;
  return true;
}

constexpr Member<WatchRuleConfig> kRuleMembers[] = {
    {"file",
     [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
        WatchRuleConfig* rule) {
       std::string written;
       if (!ReadString(c, value, pointer, &written)) return false;
       if (written.empty()) return Fail(c, pointer, "must not be empty");
       if (written.find_first_not_of(kBlank) == std::string::npos) {
         return Fail(c, pointer, "must not be blank");
       }
       std::string why;
       if (!ResolveRule(written, &rule->file, &why)) return Fail(c, pointer, why);
       return true;
     }},
    {"operate",
     [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
        WatchRuleConfig* rule) { return ReadString(c, value, pointer, &rule->operate); }},
    {"rank", [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
                WatchRuleConfig* rule) { return ReadString(c, value, pointer, &rule->rank); }},
};

bool ReadRules(const Context& c, const std::string&, const Json& value, const std::string& pointer,
               HostConfig* config) {
  if (!value.is_array()) return Fail(c, pointer, MustBe("an array", value));
  if (value.empty()) return Fail(c, pointer, "must hold at least one rule");
  config->rules.clear();
  for (size_t i = 0; i < value.size(); ++i) {
    const std::string element = pointer + "/" + std::to_string(i);
    WatchRuleConfig rule;
    if (!ReadObject<WatchRuleConfig>(c, value[i], element, kRuleMembers, &rule)) return false;
    if (!value[i].contains("file")) return Fail(c, element + "/file", "is required");
    config->rules.push_back(std::move(rule));
  }
  return true;
}

using CommonParams = std::vector<std::pair<std::string, std::string>>;

bool ReadCommonParam(const Context& c, const std::string& key, const Json& value,
                     const std::string& pointer, CommonParams* params) {
  std::string text;
  if (!ReadString(c, value, pointer, &text)) return false;
  params->emplace_back(key, std::move(text));
  return true;
}

// The keys the policy's report parameters read; "PolicyParamVesion" is
// spelt as the policy spells it.
constexpr Member<CommonParams> kCommonParamMembers[] = {
    {"PolicyParamVesion", ReadCommonParam},
    {"Account", ReadCommonParam},
    {"AccountID", ReadCommonParam},
    {"AuthType", ReadCommonParam},
    {"OrgID", ReadCommonParam},
    {"OrgName", ReadCommonParam},
    {"UserID", ReadCommonParam},
    {"UserName", ReadCommonParam},
    {"Bsid", ReadCommonParam},
};

constexpr Member<HostConfig> kOutputMembers[] = {
    {"jsonLines",
     [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
        HostConfig* config) { return ReadPath(c, value, pointer, &config->jsonLinesPath); }},
    {"sqlite",
     [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
        HostConfig* config) { return ReadPath(c, value, pointer, &config->sqlitePath); }},
};

bool ReadOutputs(const Context& c, const std::string&, const Json& value,
                 const std::string& pointer, HostConfig* config) {
  config->jsonLinesPath.reset();
  config->sqlitePath.reset();
  if (!ReadObject<HostConfig>(c, value, pointer, kOutputMembers, config)) return false;
  if (!config->jsonLinesPath && !config->sqlitePath) {
    return Fail(c, pointer, "must name at least one output: \"jsonLines\" or \"sqlite\"");
  }
  return true;
}

// Paths never reported, in the rules' wildcard syntax.
bool ReadExclude(const Context& c, const std::string&, const Json& value,
                 const std::string& pointer, HostConfig* config) {
  if (!value.is_array()) return Fail(c, pointer, MustBe("an array of patterns", value));
  config->excludePatterns.clear();
  for (size_t i = 0; i < value.size(); ++i) {
    const std::string at = pointer + "/" + std::to_string(i);
    std::optional<std::string> pattern;
    if (!ReadPath(c, value[i], at, &pattern)) return false;
    config->excludePatterns.push_back(std::move(*pattern));
  }
  return true;
}

// One of a few words, each standing for a value.
template <typename Value>
bool ReadChoice(const Context& c, const Json& value, const std::string& pointer,
                std::initializer_list<std::pair<std::string_view, Value>> choices,
                const char* expected, Value* out) {
  std::string word;
  if (!ReadString(c, value, pointer, &word)) return false;
  for (const auto& [name, choice] : choices) {
    if (word == name) {
      *out = choice;
      return true;
    }
  }
  return Fail(c, pointer, expected);
}

// "HOST:PORT", "[IPv6]:PORT".
bool ReadCollector(const Context& c, const std::string&, const Json& value,
                   const std::string& pointer, ForwardTarget* target) {
  std::string to;
  if (!ReadString(c, value, pointer, &to)) return false;
  const char* kForm = "must be \"HOST:PORT\" (an IPv6 address in brackets: \"[::1]:514\")";
  const size_t colon = to.rfind(':');
  if (colon == std::string::npos || colon == 0) return Fail(c, pointer, kForm);
  std::string host = to.substr(0, colon);
  const std::string port = to.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return Fail(c, pointer, kForm);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail(c, pointer, kForm);
  }
  for (char ch : host)
    if (static_cast<unsigned char>(ch) <= ' ' || ch == '[' || ch == ']' || ch == '/')
      return Fail(c, pointer, "the host must be a name or an address");
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535)
    return Fail(c, pointer, "the port must be a number from 1 to 65535");
  target->host = std::move(host);
  target->port = port;
  return true;
}

bool ReadFileName(const Context& c, const Json& value, const std::string& pointer,
                  std::string* out) {
  std::optional<std::string> path;
  if (!ReadPath(c, value, pointer, &path)) return false;
  *out = std::move(*path);
  return true;
}

constexpr Member<ForwardTls> kTlsMembers[] = {
    {"ca", [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
              ForwardTls* tls) { return ReadFileName(c, value, pointer, &tls->caFile); }},
    {"cert", [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
                ForwardTls* tls) { return ReadFileName(c, value, pointer, &tls->certFile); }},
    {"key", [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
               ForwardTls* tls) { return ReadFileName(c, value, pointer, &tls->keyFile); }},
    {"name", [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
                ForwardTls* tls) { return ReadFileName(c, value, pointer, &tls->peerName); }},
};

constexpr Member<ForwardTarget> kForwardMembers[] = {
    {"to", ReadCollector},
    {"protocol",
     [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
        ForwardTarget* target) {
       return ReadChoice<ForwardProtocol>(
           c, value, pointer,
           {{"relp", ForwardProtocol::kRelp}, {"syslog", ForwardProtocol::kSyslogTcp}},
           "must be \"relp\" or \"syslog\"", &target->protocol);
     }},
    {"format",
     [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
        ForwardTarget* target) {
       return ReadChoice<ForwardFormat>(
           c, value, pointer, {{"fomon", ForwardFormat::kFomon}, {"ocsf", ForwardFormat::kOcsf}},
           "must be \"fomon\" or \"ocsf\"", &target->format);
     }},
    {"tls",
     [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
        ForwardTarget* target) {
       ForwardTls tls;
       tls.enabled = true;
       if (!ReadObject<ForwardTls>(c, value, pointer, kTlsMembers, &tls)) return false;
       if (tls.certFile.empty() != tls.keyFile.empty())
         return Fail(c, pointer + (tls.certFile.empty() ? "/cert" : "/key"),
                     "\"cert\" and \"key\" go together: the agent's certificate and its key");
       target->tls = std::move(tls);
       return true;
     }},
};

bool ReadForward(const Context& c, const std::string&, const Json& value,
                 const std::string& pointer, HostConfig* config) {
#ifdef _WIN32
  (void)value;
  (void)config;
  return Fail(c, pointer, "forwarding is not available in the Windows build yet");
#else
  ForwardTarget target;
  if (!ReadObject<ForwardTarget>(c, value, pointer, kForwardMembers, &target)) return false;
  if (!value.contains("to")) return Fail(c, pointer + "/to", "is required");
  // librelp checks the collector's certificate against a CA file only.
  if (target.protocol == ForwardProtocol::kRelp && target.tls.enabled && target.tls.caFile.empty())
    return Fail(c, pointer + "/tls/ca", "is required for RELP over TLS");
  config->forward = std::move(target);
  return true;
#endif
}

constexpr Member<HostConfig> kTopMembers[] = {
    {"module",
     [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
        HostConfig* config) { return ReadString(c, value, pointer, &config->modulePath); }},
    {"language",
     [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
        HostConfig* config) { return ReadInt32(c, value, pointer, &config->language); }},
    {"policyContent",
     [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
        HostConfig* config) { return ReadString(c, value, pointer, &config->policyContent); }},
    {"rules", ReadRules},
    {"commonParams",
     [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
        HostConfig* config) {
       config->commonParams.clear();
       return ReadObject<CommonParams>(c, value, pointer, kCommonParamMembers,
                                       &config->commonParams);
     }},
    {"outputs", ReadOutputs},
    {"log", [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
               HostConfig* config) { return ReadPath(c, value, pointer, &config->logPath); }},
    {"exclude", ReadExclude},
    {"hash", ReadHash},
    {"hashLimit", ReadHashLimit},
    {"watcher", ReadWatcher},
    {"copySources", ReadCopySources},
    {"state",
     [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
        HostConfig* config) { return ReadPath(c, value, pointer, &config->statePath); }},
    {"outputGroup",
     [](const Context& c, const std::string&, const Json& value, const std::string& pointer,
        HostConfig* config) { return ReadPath(c, value, pointer, &config->outputGroup); }},
    {"forward", ReadForward},
};

// The working folder in UTF-8 with '/' separators and no trailing one.
std::string WorkingFolder() {
  try {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::current_path(ec);
    if (ec) return ".";
    const std::u8string text = folder.generic_u8string();
    std::string result(text.begin(), text.end());
    if (result.ends_with('/')) result.pop_back();
    return result;
  } catch (const std::exception&) {
    return ".";  // not convertible to UTF-8
  }
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  try {
    // The name is UTF-8 on every system, like every other text of the host.
    const std::filesystem::path name(std::u8string(path.begin(), path.end()));
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    char buffer[16384];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      text->append(buffer, static_cast<size_t>(in.gcount()));
    }
    // A folder opens on some systems and then fails to read.
    return !in.bad();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string ConfigError::ToString() const {
  std::string out = Printable(file);
  if (line > 0) out += ":" + std::to_string(line) + ":" + std::to_string(column);
  if (!out.empty()) out += ": ";
  if (!field.empty()) out += Printable(field) + ": ";
  return out + Printable(message);
}

std::optional<HostConfig> ParseHostConfig(const std::string& text, const std::string& fileName,
                                          ConfigError* error) {
  std::optional<Json> root = ParseJson(text, fileName, error);
  if (!root) return std::nullopt;
  const JsonPositions positions(text);
  const Context c{positions, fileName, error};
  // The parser keeps one of two equal keys silently; which one was meant is unknown.
  if (const auto& duplicate = positions.duplicate()) {
    // Located by the repeated key: the pointer alone leads to the first one.
    FailAt(c, duplicate->position, duplicate->pointer,
           "duplicate key; first given at line " + std::to_string(duplicate->first.line) +
               ", column " + std::to_string(duplicate->first.column));
    return std::nullopt;
  }
  if (!root->is_object()) {
    Fail(c, "", "must be a JSON object, not " + Described(*root));
    return std::nullopt;
  }
  HostConfig config;
  if (!ReadObject<HostConfig>(c, *root, "", kTopMembers, &config)) return std::nullopt;
  if (!root->contains("rules")) {
    Fail(c, "/rules", "is required");
    return std::nullopt;
  }
  if (!root->contains("outputs")) config.jsonLinesPath = "-";
  // The store is the forwarder's queue: without it a report the collector
  // did not take would be lost.
  if (config.forward && !config.sqlitePath) {
    Fail(c, "/forward",
         "needs the report store, which is its queue: \"outputs\" must name \"sqlite\"");
    return std::nullopt;
  }
  return config;
}

std::optional<HostConfig> LoadHostConfigFile(const std::string& path, ConfigError* error) {
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    if (error) *error = ConfigError{path, 0, 0, "", "cannot read the file"};
    return std::nullopt;
  }
  return ParseHostConfig(text, path, error);
}

HostConfig DefaultHostConfig() {
  HostConfig config;
  config.policyContent = "<policy id=\"policy.win.monitor.fileoperation\"/>";
  // Absolute, so the rule still holds when the agent changes folder.
  std::string watched = WorkingFolder();
  watched += kDemoFolder.substr(1);
  watched += "/watched";
  config.rules.push_back({watched + "/*", "A,D,E,C,R", "1"});
  config.jsonLinesPath = "-";
  config.sqlitePath = std::string(kDemoFolder) + "/reports.db";
  config.statePath = std::string(kDemoFolder) + "/state";
  config.createFolders = {std::string(kDemoFolder) + "/watched"};
  return config;
}

std::list<PolicyConfigNode> ToPolicyConfig(const HostConfig& config) {
  PolicyConfigNode node;
  node.kind = kPolicyConfigGroupNode;
  node.section = "policy";
  std::list<PolicyParamRecord>& filelist = node.children["filelist"];
  for (const WatchRuleConfig& rule : config.rules) {
    filelist.push_back({{"filelist", "file", rule.file},
                        {"filelist", "operate", rule.operate},
                        {"filelist", "rank", rule.rank}});
  }
  if (!config.commonParams.empty()) {
    PolicyParamRecord& record = node.children["PolicyCommParam"].emplace_back();
    for (const auto& [key, value] : config.commonParams) {
      record.push_back({"PolicyCommParam", key, value});
    }
  }
  return {std::move(node)};
}
