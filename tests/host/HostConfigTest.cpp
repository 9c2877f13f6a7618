// The configuration file: what it accepts, where and why it refuses, and
// the policy configuration it turns into.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string_view>
#include <tuple>

#include "host/HostConfig.h"
#include "host/JsonPositions.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Copies char by char because u8string() yields char8_t text, which does not convert to
// std::string by itself. The generic form puts "/" between the parts on Windows too, so a path
// built here can be compared with text written with "/".
std::string Utf8(const fs::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// The working folder as the host writes a resolved rule: the system's own
// separators, none at the end.
std::string WorkingFolder() {
  // The native form, unlike the generic one in Utf8: on Windows this keeps "\\" between the parts,
  // as resolved rules have it.
  const std::u8string text = fs::current_path().u8string();
  std::string folder(text.begin(), text.end());
  // A path ends in a separator here when it is a root. With "/" as the working folder the result
  // is "", so that "{cwd}{/}w" still expands to "/w" and not to "//w".
  if (folder.ends_with(fs::path::preferred_separator)) folder.pop_back();
  return folder;
}

// A rule written from the root, as the host resolves it: on Windows on the
// working folder's drive, with its separators.
std::string FromTheRoot(std::string rule) {
#if defined(_WIN32)
  std::replace(rule.begin(), rule.end(), '/', '\\');
  // The root name is the drive without a separator, such as "C:". The separator after it is the
  // rule's own first character.
  const std::u8string drive = fs::current_path().root_name().u8string();
  return std::string(drive.begin(), drive.end()) + rule;
#else
  // Elsewhere a rooted, normal rule is already in its resolved form.
  return rule;
#endif
}

// Parses text that is expected to be valid and reports the parser's own error if it is not. An
// ASSERT cannot be used in a function that returns a value, so after a failure the caller goes on
// with a default HostConfig. That is why callers check the number of rules with ASSERT_EQ before
// they index into them.
HostConfig MustParse(const std::string& text) {
  ConfigError error;
  std::optional<HostConfig> config = ParseHostConfig(text, "test.json", &error);
  EXPECT_TRUE(config) << error.ToString();
  return config.value_or(HostConfig{});
}

// ---------------------------------------------------------------------------
// Refused configurations: each names the field, why, and where.

struct InvalidCase {
  // Becomes the last part of the test's name through operator<<, so it may hold just letters and
  // digits and must be unique within its INSTANTIATE block.
  const char* name;
  // A view and not a char pointer, because a text may hold a NUL. A literal with the sv suffix
  // keeps its full length, where one converted from a pointer would end at the first NUL.
  std::string_view text;
  // A JSON Pointer to the member at fault; "" stands for the whole document.
  const char* field;
  // A part of the expected message, so a case pins the words that matter and leaves the rest of
  // the message free to change.
  const char* mentions;
  // Line and column both count from 1. A byte order mark at the start takes up no column: in the
  // case AfterByteOrderMark the key after "{" is at column 2.
  int line;
  int column;
};

// PrintToStringParamName prints the parameter to name the test, and it finds this operator.
// Without it the name would come from a dump of the struct, which is no valid test name.
std::ostream& operator<<(std::ostream& out, const InvalidCase& c) { return out << c.name; }

// Holds no state. It gives the INSTANTIATE blocks below one shared test body, each block adding
// its own prefix to the names.
class HostConfigRefuses : public testing::TestWithParam<InvalidCase> {};

TEST_P(HostConfigRefuses, NamesFieldReasonAndPosition) {
  const InvalidCase& c = GetParam();
  ConfigError error;
  // Built from the view and not from its data pointer, so that an embedded NUL and what follows it
  // reach the parser.
  EXPECT_FALSE(ParseHostConfig(std::string(c.text), "test.json", &error));
  EXPECT_EQ(error.file, "test.json");
  EXPECT_EQ(error.field, c.field);
  EXPECT_NE(error.message.find(c.mentions), std::string::npos) << error.message;
  EXPECT_EQ(error.line, c.line) << error.ToString();
  EXPECT_EQ(error.column, c.column) << error.ToString();
}

// A valid first line, so the member under test sits at line 2, column 3.
#define AFTER_RULES "{\"rules\": [{\"file\": \"/a\"}],\n  "

// Syntax errors are placed at the byte or token that cannot be read, not at the member's key. In
// TrailingComma the third line has four blanks, then "{" at column 5, the comma at 18 and the
// stray "}" at 19. In NumberOverflow the number begins at column 15, after its key at column 3.
// Text that ends early is placed just past its last byte, so after a final line feed that is
// column 1 of the next line.
INSTANTIATE_TEST_SUITE_P(
    Syntax, HostConfigRefuses,
    testing::Values(
        InvalidCase{"TrailingComma", "{\n  \"rules\": [\n    {\"file\": \"/a\",}\n  ]\n}",
                    "/rules/0", "unexpected '}'", 3, 19},
        InvalidCase{"EndsEarly", "{\n  \"rules\": [\n", "/rules", "unexpected end of input", 3, 1},
        InvalidCase{"NotUtf8", "{\"rules\": [{\"file\": \"/a\xFF\"}]}", "/rules/0/file",
                    "ill-formed UTF-8", 1, 24},
        InvalidCase{"NumberOverflow", "{\n  \"language\": 1e999\n}", "/language", "number overflow",
                    2, 15},
        InvalidCase{"TextAfterTheObject", "{\"rules\": [{\"file\": \"/a\"}]}\nx", "",
                    "expected end of input", 2, 1},
        InvalidCase{"Empty", "", "", "unexpected end of input", 1, 1},
        // The parser alone would stop reading at the NUL and accept the text.
        InvalidCase{"NulAfterTheObject", "{\"rules\": [{\"file\": \"/a\"}]}\n\0x"sv, "",
                    "unexpected NUL byte", 2, 1}),
    testing::PrintToStringParamName());

INSTANTIATE_TEST_SUITE_P(
    Keys, HostConfigRefuses,
    testing::Values(
        InvalidCase{"UnknownTopLevel", AFTER_RULES "\"colour\": 1\n}", "/colour",
                    "unknown key; expected one of \"module\"", 2, 3},
        InvalidCase{"WrongCaseTopLevel", "{\"Rules\": []}", "/Rules", "did you mean \"rules\"", 1,
                    2},
        InvalidCase{
            "UnknownInRule",
            "{\"rules\": [\n  {\"file\": \"/a\"},\n  {\"file\": \"/b\", \"mode\": \"x\"}\n]}",
            "/rules/1/mode", "unknown key", 3, 18},
        InvalidCase{"LowerCaseCommonParam",
                    "{\"rules\": [{\"file\": \"/a\"}],\n \"commonParams\": {\"Bsid\": \"7\", "
                    "\"account\": \"x\"}}",
                    "/commonParams/account", "unknown key; did you mean \"Account\"?", 2, 32},
        InvalidCase{"CorrectlySpeltVersion",
                    AFTER_RULES "\"commonParams\": {\"PolicyParamVersion\": \"1\"}}",
                    "/commonParams/PolicyParamVersion", "unknown key", 2, 20},
        InvalidCase{"KeyNeedingEscapes", AFTER_RULES "\"a/b~\": 1}", "/a~1b~0", "unknown key", 2,
                    3},
        InvalidCase{"AfterByteOrderMark", "\xEF\xBB\xBF{\"x\": 1}", "/x", "unknown key", 1, 2},
        InvalidCase{"EscapedKeyFoundInText", "{\"rul\\u0065s\": []}", "/rules",
                    "must hold at least one rule", 1, 2},
        InvalidCase{"DuplicateTopLevel",
                    "{\n  \"rules\": [{\"file\": \"/a\"}],\n  \"rules\": [{\"file\": \"/b\"}]\n}",
                    "/rules", "duplicate key; first given at line 2, column 3", 3, 3},
        InvalidCase{"DuplicateInRule", "{\"rules\": [{\"file\": \"/a\",\n  \"file\": \"/b\"}]}",
                    "/rules/0/file", "duplicate key", 2, 3},
        InvalidCase{"DuplicateBeforeOtherFaults", "{\"x\": 1, \"rules\": [], \"rules\": []}",
                    "/rules", "duplicate key", 1, 23}),
    testing::PrintToStringParamName());

// A value of the wrong type is reported at its member's key, so these errors sit at column 3
// although the value comes later. An array element has no key and is reported where it starts
// itself: the "/a" in RuleString is at column 12, just after the bracket. The two language limits
// are tried one step outside a signed 32-bit integer: 2147483648 is one above the largest value
// and -2147483649 one below the smallest.
INSTANTIATE_TEST_SUITE_P(
    Types, HostConfigRefuses,
    testing::Values(
        InvalidCase{"NotAnObject", "[\n]", "", "must be a JSON object, not an array", 1, 1},
        InvalidCase{"ModuleNumber", AFTER_RULES "\"module\": 5}", "/module",
                    "must be a string, not an integer", 2, 3},
        InvalidCase{"LanguageString", AFTER_RULES "\"language\": \"1\"}", "/language",
                    "must be an integer, not a string", 2, 3},
        InvalidCase{"LanguageFraction", AFTER_RULES "\"language\": 1.5}", "/language",
                    "must be an integer, not a fractional number", 2, 3},
        InvalidCase{"LanguageTooLarge", AFTER_RULES "\"language\": 2147483648}", "/language",
                    "must fit in 32 bits", 2, 3},
        InvalidCase{"LanguageTooSmall", AFTER_RULES "\"language\": -2147483649}", "/language",
                    "must fit in 32 bits", 2, 3},
        InvalidCase{"PolicyContentArray", AFTER_RULES "\"policyContent\": []}", "/policyContent",
                    "must be a string, not an array", 2, 3},
        InvalidCase{"RulesObject", "{\"rules\": {}}", "/rules", "must be an array, not an object",
                    1, 2},
        InvalidCase{"RuleString", "{\"rules\": [\"/a\"]}", "/rules/0",
                    "must be an object, not a string", 1, 12},
        InvalidCase{"FileNumber", "{\"rules\": [{\"file\": 5}]}", "/rules/0/file",
                    "must be a string", 1, 13},
        InvalidCase{"OperateBoolean", "{\"rules\": [{\"file\": \"/a\", \"operate\": true}]}",
                    "/rules/0/operate", "must be a string, not a boolean", 1, 27},
        InvalidCase{"RankNumber", "{\"rules\": [{\"file\": \"/a\", \"rank\": 1}]}", "/rules/0/rank",
                    "must be a string, not an integer", 1, 27},
        InvalidCase{"CommonParamsArray", AFTER_RULES "\"commonParams\": []}", "/commonParams",
                    "must be an object", 2, 3},
        InvalidCase{"CommonParamNumber", AFTER_RULES "\"commonParams\": {\"UserID\": 7}}",
                    "/commonParams/UserID", "must be a string", 2, 20},
        InvalidCase{"OutputsString", AFTER_RULES "\"outputs\": \"x.db\"}", "/outputs",
                    "must be an object, not a string", 2, 3},
        InvalidCase{"JsonLinesNull", AFTER_RULES "\"outputs\": {\"jsonLines\": null}}",
                    "/outputs/jsonLines", "must be a string, not null", 2, 15},
        InvalidCase{"LogBoolean", AFTER_RULES "\"log\": true}", "/log",
                    "must be a string, not a boolean", 2, 3},
        InvalidCase{"HashUnknown", AFTER_RULES "\"hash\": \"md5\"}", "/hash",
                    "must be \"off\" or \"sha256\"", 2, 3},
        InvalidCase{"WatcherUnknown", AFTER_RULES "\"watcher\": \"audit\"}", "/watcher",
                    "must be \"auto\", \"fanotify\" or \"inotify\"", 2, 3},
        InvalidCase{"CopySourcesUnknown", AFTER_RULES "\"copySources\": \"disk\"}", "/copySources",
                    "must be \"trees\" or \"filesystems\"", 2, 3},
#ifdef _WIN32
        InvalidCase{
            "CopySourcesOfLinux", AFTER_RULES "\"copySources\": \"filesystems\"}", "/copySources",
            "copies from outside the trees are Linux's; on Windows it must be \"trees\"", 2, 3},
        InvalidCase{"WatcherOfLinux", AFTER_RULES "\"watcher\": \"fanotify\"}", "/watcher",
                    "names a Linux watcher; on Windows it must be \"auto\"", 2, 3},
#endif
        InvalidCase{"HashLimitZero", AFTER_RULES "\"hashLimit\": 0}", "/hashLimit",
                    "must be a number of bytes above 0", 2, 3},
        InvalidCase{"HashLimitText", AFTER_RULES "\"hashLimit\": \"1M\"}", "/hashLimit",
                    "must be an integer, not a string", 2, 3},
        InvalidCase{"StateNumber", AFTER_RULES "\"state\": 1}", "/state",
                    "must be a string, not an integer", 2, 3},
        InvalidCase{"ExcludeString", AFTER_RULES "\"exclude\": \"*.tmp\"}", "/exclude",
                    "must be an array of patterns, not a string", 2, 3},
        InvalidCase{"ExcludeEmptyPattern", AFTER_RULES "\"exclude\": [\"*.tmp\", \"\"]}",
                    "/exclude/1", "must not be empty", 2, 24}),
    testing::PrintToStringParamName());

// A required member that is absent has no position of its own, so the error takes that of the
// object that should hold it: 1:1 for "rules", and for a rule without "file" the rule's brace at
// 2:3. A member that is present but unusable is reported at its key. Blankness is judged on the
// decoded text, so the escapes for tab, carriage return and line feed in BlankFile count as
// blanks.
INSTANTIATE_TEST_SUITE_P(
    Values, HostConfigRefuses,
    testing::Values(
        InvalidCase{"NoRules", "{\n  \"language\": 1\n}", "/rules", "is required", 1, 1},
        InvalidCase{"EmptyRules", "{\"rules\": []}", "/rules", "must hold at least one rule", 1, 2},
        InvalidCase{"RuleWithoutFile", "{\"rules\": [\n  {\"operate\": \"A\"}\n]}", "/rules/0/file",
                    "is required", 2, 3},
        InvalidCase{"EmptyFile", "{\"rules\": [{\"file\": \"\"}]}", "/rules/0/file",
                    "must not be empty", 1, 13},
        InvalidCase{"BlankFile", "{\"rules\": [{\"file\": \" \\t\\r\\n \"}]}", "/rules/0/file",
                    "must not be blank", 1, 13},
        // A rule that begins with its wildcard names no folder to watch.
        InvalidCase{"RuleWithoutFolder",
                    "{\"rules\": [{\"file\": \"/a/*\"},\n  {\"file\": \"*.docx\"}]}",
                    "/rules/1/file", "names no folder to watch", 2, 4},
        InvalidCase{"RuleWithoutFolderAfterBlanks", "{\"rules\": [{\"file\": \" *\"}]}",
                    "/rules/0/file", "names no folder to watch", 1, 13},
        InvalidCase{"NoOutput", AFTER_RULES "\"outputs\": {}}", "/outputs",
                    "must name at least one output", 2, 3},
        InvalidCase{"EmptySqlitePath", AFTER_RULES "\"outputs\": {\"sqlite\": \"\"}}",
                    "/outputs/sqlite", "must not be empty", 2, 15},
        InvalidCase{"EmptyLogPath", AFTER_RULES "\"log\": \"\"}", "/log", "must not be empty", 2,
                    3},
        InvalidCase{"EmptyOutputGroup", AFTER_RULES "\"outputGroup\": \"\"}", "/outputGroup",
                    "must not be empty", 2, 3}),
    testing::PrintToStringParamName());

// The store is the forwarder's queue, so it comes first.
#define AFTER_STORE AFTER_RULES "\"outputs\": {\"sqlite\": \"r.db\"},\n  "

#ifndef _WIN32
INSTANTIATE_TEST_SUITE_P(
    Forward, HostConfigRefuses,
    testing::Values(
        InvalidCase{"WithoutTheStore", AFTER_RULES "\"forward\": {\"to\": \"c:514\"}}", "/forward",
                    "needs the report store, which is its queue", 2, 3},
        InvalidCase{"WithoutCollector", AFTER_STORE "\"forward\": {\"protocol\": \"relp\"}}",
                    "/forward/to", "is required", 3, 3},
        InvalidCase{"NoPort", AFTER_STORE "\"forward\": {\"to\": \"logs.example.net\"}}",
                    "/forward/to", "must be \"HOST:PORT\"", 3, 15},
        InvalidCase{"PortZero", AFTER_STORE "\"forward\": {\"to\": \"logs:0\"}}", "/forward/to",
                    "the port must be a number from 1 to 65535", 3, 15},
        InvalidCase{"PortTooLarge", AFTER_STORE "\"forward\": {\"to\": \"logs:65536\"}}",
                    "/forward/to", "from 1 to 65535", 3, 15},
        InvalidCase{"PortNamed", AFTER_STORE "\"forward\": {\"to\": \"logs:syslog\"}}",
                    "/forward/to", "from 1 to 65535", 3, 15},
        InvalidCase{"BareIpv6", AFTER_STORE "\"forward\": {\"to\": \"::1:514\"}}", "/forward/to",
                    "an IPv6 address in brackets", 3, 15},
        InvalidCase{"HostWithSpace", AFTER_STORE "\"forward\": {\"to\": \"a b:514\"}}",
                    "/forward/to", "the host must be a name or an address", 3, 15},
        InvalidCase{"UnknownProtocol",
                    AFTER_STORE "\"forward\": {\"to\": \"c:514\", \"protocol\": \"udp\"}}",
                    "/forward/protocol", "must be \"relp\" or \"syslog\"", 3, 30},
        InvalidCase{"UnknownFormat",
                    AFTER_STORE "\"forward\": {\"to\": \"c:514\", \"format\": \"cef\"}}",
                    "/forward/format", "must be \"fomon\" or \"ocsf\"", 3, 30},
        InvalidCase{"CertWithoutKey",
                    AFTER_STORE "\"forward\": {\"to\": \"c:514\", \"tls\": {\"cert\": \"a.pem\"}}}",
                    "/forward/tls/key", "\"cert\" and \"key\" go together", 3, 30},
        InvalidCase{"EmptyCa",
                    AFTER_STORE "\"forward\": {\"to\": \"c:514\", \"tls\": {\"ca\": \"\"}}}",
                    "/forward/tls/ca", "must not be empty", 3, 38},
        InvalidCase{"RelpTlsWithoutCa",
                    AFTER_STORE "\"forward\": {\"to\": \"c:514\", \"tls\": {}}}", "/forward/tls/ca",
                    "is required for RELP over TLS", 3, 30},
        InvalidCase{"UnknownTlsKey",
                    AFTER_STORE "\"forward\": {\"to\": \"c:514\", \"tls\": {\"verify\": false}}}",
                    "/forward/tls/verify", "unknown key", 3, 38}),
    testing::PrintToStringParamName());
#else
// The target is one that the other build accepts, so what is refused here is forwarding itself.
// The message tells that apart from an unknown key, and the error sits at the "forward" key.
INSTANTIATE_TEST_SUITE_P(Forward, HostConfigRefuses,
                         testing::Values(InvalidCase{
                             "NotInTheWindowsBuild",
                             AFTER_STORE "\"forward\": {\"to\": \"c:514\"}}", "/forward",
                             "forwarding is not available in the Windows build", 3, 3}),
                         testing::PrintToStringParamName());
#endif

#undef AFTER_STORE
#undef AFTER_RULES

// The brackets balance, so the text is well-formed JSON and must be refused for its outermost
// type, not for its syntax. At 100000 levels, code that used a stack frame for each level could
// run out of stack before it got that far.
TEST(HostConfigRefuses, DeepNestingEndsInAnError) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  ConfigError error;
  EXPECT_FALSE(ParseHostConfig(deep, "deep.json", &error));
  EXPECT_EQ(error.message, "must be a JSON object, not an array");
}

// ---------------------------------------------------------------------------
// The error's text.

struct ToStringCase {
  // Filled by position in the cases below: file, line, column, field, message. A change to the
  // order of ConfigError's members changes what these cases mean.
  ConfigError error;
  const char* text;
};

class HostConfigErrorText : public testing::TestWithParam<ToStringCase> {};

TEST_P(HostConfigErrorText, ReadsFileLineColumnFieldMessage) {
  EXPECT_EQ(GetParam().error.ToString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HostConfigErrorText,
    testing::Values(
        ToStringCase{{"c.json", 3, 7, "/rules/0/file", "must not be blank"},
                     "c.json:3:7: /rules/0/file: must not be blank"},
        ToStringCase{{"c.json", 0, 0, "", "cannot read the file"}, "c.json: cannot read the file"},
        ToStringCase{{"c.json", 1, 1, "", "must be a JSON object"},
                     "c.json:1:1: must be a JSON object"},
        ToStringCase{{"", 0, 0, "/log", "must not be empty"}, "/log: must not be empty"},
        // Quoted bytes that would upset a terminal, or not convert, are escaped.
        ToStringCase{{"c.json", 2, 3, "/a\x1B[2J", "unknown key"},
                     "c.json:2:3: /a\\x1B[2J: unknown key"},
        ToStringCase{{"c.json", 1, 5, "", "last read: '\"a\xFF\xED\xA0\x80'"},
                     "c.json:1:5: last read: '\"a\\xFF\\xED\\xA0\\x80'"},
        ToStringCase{{"配置.json", 1, 2, "/名", "unknown key"},
                     "配置.json:1:2: /名: unknown key"}));

// ---------------------------------------------------------------------------
// Accepted configurations.

TEST(HostConfigParse, MinimalConfigTakesTheDefaults) {
  const HostConfig config = MustParse("{\"rules\": [{\"file\": \"/w/*\"}]}");
  EXPECT_EQ(config.modulePath, "");
  EXPECT_EQ(config.language, 0);
  EXPECT_EQ(config.policyContent, "");
  ASSERT_EQ(config.rules.size(), 1u);
  // Already normal and rooted, so on Windows the rule gains the drive and its separators, and
  // elsewhere it comes back unchanged.
  EXPECT_EQ(config.rules[0].file, FromTheRoot("/w/*"));
  EXPECT_EQ(config.rules[0].operate, "");
  EXPECT_EQ(config.rules[0].rank, "");
  EXPECT_TRUE(config.commonParams.empty());
  // This default stands because "outputs" is absent as a whole; OutputsGivenReplaceTheDefault
  // below covers a configuration that has the key.
  EXPECT_EQ(config.jsonLinesPath, "-");
  EXPECT_EQ(config.sqlitePath, std::nullopt);
  EXPECT_EQ(config.logPath, std::nullopt);
  EXPECT_EQ(config.statePath, std::nullopt) << "no record unless one is asked for";
  EXPECT_EQ(config.hash, "off");
  EXPECT_EQ(config.watcher, "auto");
  EXPECT_EQ(config.copySources, "trees");
  EXPECT_TRUE(config.createFolders.empty());
}

// Windows has one watcher, which only "auto" names.
#ifdef _WIN32
#define FULL_WATCHER "auto"
#define FULL_COPY_SOURCES "trees"
#else
// Neither value is the default, so the test would notice a key that was accepted but not stored.
// On Windows the one accepted value is also the default, and the check is weaker there.
#define FULL_WATCHER "inotify"
#define FULL_COPY_SOURCES "filesystems"
#endif
// The compiler joins the raw literals and the macros between them into one text, so each macro's
// value lands between the quotes that end one piece and start the next. Backslashes in a raw
// literal reach the parser as written, where they are JSON escapes: "C:\\报告\\*.doc" is read as
// C:\报告\*.doc.
constexpr const char* kFullConfig = R"({
  "module": "/opt/fomon/MonitorFileOperation.so",
  "language": 1,
  "policyContent": "<policy id=\"p\"/>",
  "rules": [
    {"file": "/data/*", "operate": "A,D", "rank": "2"},
    {"file": "C:\\报告\\*.doc", "rank": "1"}
  ],
  "commonParams": {
    "UserName": "张三", "Bsid": "b", "Account": "acct", "OrgName": "Org", "AuthType": "ldap",
    "PolicyParamVesion": "v", "UserID": "uid", "OrgID": "oid", "AccountID": "aid"
  },
  "outputs": {"jsonLines": "reports.jsonl", "sqlite": "/var/lib/fomon/reports.db"},
  "log": "/var/log/fomon.log",
  "outputGroup": "adm",
  "exclude": ["*/.git/*", "*.tmp"],
  "state": "/var/lib/fomon/state",
  "hash": "sha256",
  "hashLimit": 1048576,
  "watcher": ")" FULL_WATCHER R"(",
  "copySources": ")" FULL_COPY_SOURCES R"("
})";

TEST(HostConfigParse, FullConfigReadsEveryField) {
  const HostConfig config = MustParse(kFullConfig);
  EXPECT_EQ(config.modulePath, "/opt/fomon/MonitorFileOperation.so");
  EXPECT_EQ(config.language, 1);
  EXPECT_EQ(config.policyContent, "<policy id=\"p\"/>");
  // Must stop the test on a mismatch, because the lines below index into the rules.
  ASSERT_EQ(config.rules.size(), 2u);
  EXPECT_EQ(config.rules[0].file, FromTheRoot("/data/*"));
  EXPECT_EQ(config.rules[0].operate, "A,D");
  EXPECT_EQ(config.rules[0].rank, "2");
  // UTF-8 bytes, unchanged; a relative path where '\\' is no separator.
#if defined(_WIN32)
  EXPECT_EQ(config.rules[1].file, "C:\\报告\\*.doc");
#else
  // With no separator in it that this system knows, the whole text up to the wildcard is the start
  // of a file name, so the working folder is put in front and the backslashes stay.
  EXPECT_EQ(config.rules[1].file, WorkingFolder() + "/C:\\报告\\*.doc");
#endif
  EXPECT_EQ(config.rules[1].operate, "");
  EXPECT_EQ(config.rules[1].rank, "1");
  // Deliberately not in alphabetical order. nlohmann's default object type sorts its keys, so a
  // parser that simply walked such an object would return Account first and fail the comparison.
  const std::vector<std::pair<std::string, std::string>> inFileOrder = {
      {"UserName", "张三"}, {"Bsid", "b"},        {"Account", "acct"},
      {"OrgName", "Org"},   {"AuthType", "ldap"}, {"PolicyParamVesion", "v"},
      {"UserID", "uid"},    {"OrgID", "oid"},     {"AccountID", "aid"}};
  EXPECT_EQ(config.commonParams, inFileOrder);
  EXPECT_EQ(config.jsonLinesPath, "reports.jsonl");
  // Comparing an optional with a plain value is also false when the optional is empty, so no
  // separate check for presence is needed here.
  EXPECT_EQ(config.sqlitePath, "/var/lib/fomon/reports.db");
  EXPECT_EQ(config.logPath, "/var/log/fomon.log");
  EXPECT_EQ(config.outputGroup, "adm");
  EXPECT_EQ(config.statePath, "/var/lib/fomon/state");
  EXPECT_EQ(config.hash, "sha256");
  EXPECT_EQ(config.hashLimit, 1048576u);
  EXPECT_EQ(config.watcher, FULL_WATCHER);
  EXPECT_EQ(config.copySources, FULL_COPY_SOURCES);
  EXPECT_EQ(config.excludePatterns, (std::vector<std::string>{"*/.git/*", "*.tmp"}));
}

#ifndef _WIN32
// Covers a target with every key given, then one with the address alone, to tell the values that
// are read from the defaults.
TEST(HostConfigParse, ForwardNamesTheCollectorProtocolFormatAndTls) {
  ConfigError error;
  const auto config = ParseHostConfig(R"({"rules": [{"file": "/a"}],
    "outputs": {"sqlite": "r.db"},
    "forward": {"to": "[fd00::5]:6514", "protocol": "syslog", "format": "ocsf",
                "tls": {"ca": "/etc/fomon/ca.pem", "cert": "agent.pem", "key": "agent.key",
                        "name": "logs.example.net"}}})",
                                      "test.json", &error);
  // The optionals are dereferenced below, so both of these checks have to end the test if they
  // fail.
  ASSERT_TRUE(config) << error.ToString();
  ASSERT_TRUE(config->forward);
  const ForwardTarget& target = *config->forward;
  // The brackets separate the address's colons from the one before the port and are not part of
  // the host. The port is kept as text.
  EXPECT_EQ(target.host, "fd00::5");
  EXPECT_EQ(target.port, "6514");
  EXPECT_EQ(target.protocol, ForwardProtocol::kSyslogTcp);
  EXPECT_EQ(target.format, ForwardFormat::kOcsf);
  EXPECT_TRUE(target.tls.enabled);
  EXPECT_EQ(target.tls.caFile, "/etc/fomon/ca.pem");
  EXPECT_EQ(target.tls.certFile, "agent.pem");
  EXPECT_EQ(target.tls.keyFile, "agent.key");
  EXPECT_EQ(target.tls.peerName, "logs.example.net");
  // Goes the opposite way to the parsing: a host with colons gets its brackets back, and TLS adds
  // "+tls" to the protocol's name.
  EXPECT_EQ(target.Destination(), "syslog+tls://[fd00::5]:6514");

  const auto plain = ParseHostConfig(
      R"({"rules": [{"file": "/a"}], "outputs": {"sqlite": "r.db"}, "forward": {"to": "c:2514"}})",
      "test.json", &error);
  // The order matters: `plain` is tested first, so that `plain->forward` is not read from an empty
  // optional.
  ASSERT_TRUE(plain && plain->forward) << error.ToString();
  EXPECT_EQ(plain->forward->protocol, ForwardProtocol::kRelp) << "the default";
  EXPECT_EQ(plain->forward->format, ForwardFormat::kFomon);
  // TLS is off because the "tls" key is absent. An empty "tls" object already asks for it, which
  // is why RelpTlsWithoutCa above is refused for lack of a "ca".
  EXPECT_FALSE(plain->forward->tls.enabled);
  EXPECT_EQ(plain->forward->Destination(), "relp://c:2514");
}
#endif

// Giving "outputs" clears the default as a whole instead of adding to it: with just "sqlite"
// named, the JSON lines output is gone rather than "-".
TEST(HostConfigParse, OutputsGivenReplaceTheDefault) {
  const HostConfig config =
      MustParse("{\"rules\": [{\"file\": \"/a\"}], \"outputs\": {\"sqlite\": \"r.db\"}}");
  EXPECT_EQ(config.jsonLinesPath, std::nullopt);
  EXPECT_EQ(config.sqlitePath, "r.db");
}

TEST(HostConfigParse, EscapesAndByteOrderMarkAreRead) {
  const HostConfig config = MustParse(
      "\xEF\xBB\xBF{\"rules\": [{\"file\": \"/d/\\u00e9\\ud83d\\ude00 \\\"q\\\"\"}], "
      "\"language\": -1}");
  ASSERT_EQ(config.rules.size(), 1u);
  EXPECT_EQ(config.rules[0].file, FromTheRoot("/d/\xC3\xA9\xF0\x9F\x98\x80 \"q\""));
  // A negative number is accepted for the language; the range check refuses what does not fit in
  // 32 bits, not what is below zero.
  EXPECT_EQ(config.language, -1);
}

// ---------------------------------------------------------------------------
// A rule's folder part, resolved against the working folder and normalised
// before the policy sees it; the wildcard part stays as written.

// `pattern` with "{cwd}" for the working folder, "{parent}" for the folder
// holding it, "{drive}" for its drive and "{/}" for the system's separator.
std::string Expand(std::string pattern) {
  // Taken without a separator at its end, since the patterns write "{/}" after "{cwd}" themselves.
  const std::string cwd = WorkingFolder();
  const std::u8string parent = fs::current_path().parent_path().u8string();
  // Empty on systems without drives, where "{drive}" then simply disappears.
  const std::u8string drive = fs::current_path().root_name().u8string();
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{cwd}", cwd},
                                   {"{parent}", {parent.begin(), parent.end()}},
                                   {"{drive}", {drive.begin(), drive.end()}},
                                   {"{/}", fs::path("/").make_preferred().string()}})
    for (size_t at; (at = pattern.find(key)) != std::string::npos;)
      pattern.replace(at, key.size(), value);
  return pattern;
}

struct ResolveCase {
  const char* name;
  // The rule as a user might write it, with Expand's placeholders where the text depends on the
  // machine.
  const char* written;
  // The rule as the host should store it. It goes through Expand too, so one case holds wherever
  // the tests are run.
  const char* resolved;
};

// Gives the tests their names, as the operator for InvalidCase does, so the same limits hold for
// the names.
std::ostream& operator<<(std::ostream& out, const ResolveCase& c) { return out << c.name; }

class HostConfigResolvesRules : public testing::TestWithParam<ResolveCase> {};

TEST_P(HostConfigResolvesRules, FolderPartAbsoluteAndNormal) {
  // Built as a JSON value and written out with dump(), which escapes the backslashes and control
  // characters. Pasting the expanded path into a JSON text by hand would break on a Windows path.
  const nlohmann::json rule = {{"file", Expand(GetParam().written)}};
  const HostConfig parsed =
      MustParse(nlohmann::json{{"rules", nlohmann::json::array({rule})}}.dump());
  ASSERT_EQ(parsed.rules.size(), 1u);
  EXPECT_EQ(parsed.rules[0].file, Expand(GetParam().resolved)) << GetParam().written;
}

INSTANTIATE_TEST_SUITE_P(
    Both, HostConfigResolvesRules,
    testing::Values(ResolveCase{"RelativeFolder", "w/*", "{cwd}{/}w{/}*"},
                    ResolveCase{"DotFolder", "./w/*", "{cwd}{/}w{/}*"},
                    ResolveCase{"ParentOfTheWorkingFolder", "../w/*.txt", "{parent}{/}w{/}*.txt"},
                    ResolveCase{"NamePrefixInTheWorkingFolder", "w*", "{cwd}{/}w*"},
                    ResolveCase{"RelativeFile", "notes.txt", "{cwd}{/}notes.txt"},
                    ResolveCase{"BlankAroundAsThePolicyTrims", " \t./w/* ", "{cwd}{/}w{/}*"}),
    testing::PrintToStringParamName());

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(
    Windows, HostConfigResolvesRules,
    testing::Values(
        ResolveCase{"Backslashes", "w\\*", "{cwd}\\w\\*"},
        ResolveCase{"DoubledAndDot", "C:/data//x/./*.log", "C:\\data\\x\\*.log"},
        ResolveCase{"Parent", "C:\\data\\..\\srv\\*", "C:\\srv\\*"},
        ResolveCase{"DriveRelative", "{drive}w\\*", "{cwd}\\w\\*"},
        ResolveCase{"DriveRelativeNamePrefix", "{drive}w*", "{cwd}\\w*"},
        ResolveCase{"RootRelative", "\\srv\\.\\x\\*", "{drive}\\srv\\x\\*"},
        ResolveCase{"Share", "\\\\host\\share\\.\\d\\*", "\\\\host\\share\\d\\*"},
        ResolveCase{"ShareWithSlashes", "//host/share/x/../d/*", "\\\\host\\share\\d\\*"},
        ResolveCase{"Verbatim", "\\\\?\\C:\\a\\.\\*", "\\\\?\\C:\\a\\.\\*"},
        ResolveCase{"WildcardPartAsWritten", "C:\\a\\*\\..\\x/./*", "C:\\a\\*\\..\\x/./*"}),
    testing::PrintToStringParamName());
#else
INSTANTIATE_TEST_SUITE_P(
    Posix, HostConfigResolvesRules,
    testing::Values(ResolveCase{"Absolute", "/srv/share/*.docx", "/srv/share/*.docx"},
                    ResolveCase{"DoubledSeparator", "/srv//share///*", "/srv/share/*"},
                    ResolveCase{"DotFolder", "/srv/./share/./*", "/srv/share/*"},
                    ResolveCase{"Parent", "/srv/x/../share/*", "/srv/share/*"},
                    ResolveCase{"ParentOfTheRoot", "/../srv/*", "/srv/*"},
                    ResolveCase{"Root", "/*", "/*"},
                    ResolveCase{"CaseKept", "/Srv/./Share/*", "/Srv/Share/*"},
                    ResolveCase{"NamePrefix", "/srv/./x*.d", "/srv/x*.d"},
                    ResolveCase{"WildcardPartAsWritten", "/srv/a/*/.././/*.docx",
                                "/srv/a/*/.././/*.docx"},
                    ResolveCase{"ExactFile", "/home//u/./notes/../a.txt", "/home/u/a.txt"},
                    ResolveCase{"ExactFolder", "/srv/x/..", "/srv"},
                    // Not a separator here: a relative name.
                    ResolveCase{"Backslash", "C:\\data\\*", "{cwd}/C:\\data\\*"}),
    testing::PrintToStringParamName());
#endif

// ---------------------------------------------------------------------------
// The policy configuration handed to the module.

TEST(HostConfigToPolicy, OneGroupNodeWithARecordPerRuleInOrder) {
  HostConfig config;
  config.rules = {{"/b/*", "A", "2"}, {"/a/*", "D,E", ""}};
  config.commonParams = {{"UserName", "u"}, {"Account", "a"}};
  const std::list<PolicyConfigNode> nodes = ToPolicyConfig(config);
  ASSERT_EQ(nodes.size(), 1u);
  // A reference into `nodes`, as are the ones taken below, so the list has to outlive them.
  const PolicyConfigNode& node = nodes.front();
  EXPECT_EQ(node.kind, kPolicyConfigGroupNode);
  EXPECT_EQ(node.section, "policy");
  // One child per section: the rules under "filelist" and the common parameters under
  // "PolicyCommParam".
  ASSERT_EQ(node.children.size(), 2u);

  // Turns a record into plain tuples, which can be compared and printed in one go. The section is
  // kept in them because it is repeated in every entry, next to being the key the record is filed
  // under.
  const auto entries = [](const PolicyParamRecord& record) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const PolicyParamEntry& e : record) out.emplace_back(e.section, e.key, e.value);
    return out;
  };
  using Entries = std::vector<std::tuple<std::string, std::string, std::string>>;
  // at() throws if the section is missing, which fails the test instead of adding an empty list as
  // operator[] would.
  const std::list<PolicyParamRecord>& filelist = node.children.at("filelist");
  ASSERT_EQ(filelist.size(), 2u);
  EXPECT_EQ(entries(filelist.front()), (Entries{{"filelist", "file", "/b/*"},
                                                {"filelist", "operate", "A"},
                                                {"filelist", "rank", "2"}}));
  // The second rule has no rank and still gets a "rank" entry with an empty value, so each of the
  // two records has the same three keys in the same order.
  EXPECT_EQ(entries(filelist.back()), (Entries{{"filelist", "file", "/a/*"},
                                               {"filelist", "operate", "D,E"},
                                               {"filelist", "rank", ""}}));

  // Unlike the rules, which get one record each, the common parameters share a single record with
  // one entry per parameter.
  const std::list<PolicyParamRecord>& common = node.children.at("PolicyCommParam");
  ASSERT_EQ(common.size(), 1u);
  EXPECT_EQ(entries(common.front()),
            (Entries{{"PolicyCommParam", "UserName", "u"}, {"PolicyCommParam", "Account", "a"}}));
}

TEST(HostConfigToPolicy, NoCommonParamRecordWhenNoneAreGiven) {
  const HostConfig config = MustParse("{\"rules\": [{\"file\": \"/a\"}], \"commonParams\": {}}");
  const std::list<PolicyConfigNode> nodes = ToPolicyConfig(config);
  ASSERT_EQ(nodes.size(), 1u);
  // Without parameters the section is absent altogether, not there with an empty record; code that
  // reads it has to allow for that.
  EXPECT_EQ(nodes.front().children.count("PolicyCommParam"), 0u);
  EXPECT_EQ(nodes.front().children.at("filelist").size(), 1u);
}

TEST(HostConfigDefault, WatchesTheDemoFolderUnderTheWorkingFolder) {
  const HostConfig config = DefaultHostConfig();
  EXPECT_EQ(config.modulePath, "");
  EXPECT_EQ(config.language, 0);
  EXPECT_EQ(config.policyContent, "<policy id=\"policy.win.monitor.fileoperation\"/>");
  ASSERT_EQ(config.rules.size(), 1u);
  const std::string file = config.rules[0].file;
  // Written with "/" on every system, which is why the expected text comes from Utf8 and not from
  // WorkingFolder. The default does not show the system's separators that a parsed rule gets.
  EXPECT_EQ(file, Utf8(fs::current_path()) + "/fomon-demo/watched/*");
  EXPECT_TRUE(fs::path(file).is_absolute()) << file;
  EXPECT_EQ(file.find('\\'), std::string::npos) << file;
  EXPECT_EQ(config.rules[0].operate, "A,D,E,C,R");
  EXPECT_EQ(config.rules[0].rank, "1");
  EXPECT_TRUE(config.commonParams.empty());
  EXPECT_EQ(config.jsonLinesPath, "-");
  EXPECT_EQ(config.sqlitePath, "./fomon-demo/reports.db");
  EXPECT_EQ(config.statePath, "./fomon-demo/state") << "beside the store";
  EXPECT_EQ(config.logPath, std::nullopt);
  // The same folder that the rule above watches, here relative to the working folder. If one of
  // the two paths changes, the other has to change with it, or the folder that is created is not
  // the one that is watched.
  EXPECT_EQ(config.createFolders, std::vector<std::string>{"./fomon-demo/watched"});
}

// ---------------------------------------------------------------------------
// Files.

class HostConfigFile : public testing::Test {
 protected:
  // Makes a fresh folder for each test. The random number in its name keeps tests that run at the
  // same time in separate processes from deleting each other's files.
  void SetUp() override {
    folder_ =
        fs::temp_directory_path() / ("fomon-host-config-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // With an error code passed in, remove_all does not throw, so a folder that cannot be removed
    // does not fail a test that has passed.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Returns the path as UTF-8 with "/" between its parts, the form in which the tests hand it to
  // LoadHostConfigFile and expect it back in errors.
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = folder_ / name;
    // Binary mode keeps the "\r\n" of the tests as written; text mode on Windows would turn "\n"
    // into "\r\n" once more. The stream is a temporary that closes at the end of this statement,
    // so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return Utf8(path);
  }

  fs::path folder_;
};

TEST_F(HostConfigFile, MissingFileCannotBeRead) {
  const std::string path = Utf8(folder_ / "absent.json");
  ConfigError error;
  EXPECT_FALSE(LoadHostConfigFile(path, &error));
  EXPECT_EQ(error.file, path);
  EXPECT_EQ(error.line, 0);
  EXPECT_EQ(error.field, "");
  EXPECT_EQ(error.ToString(), path + ": cannot read the file");
}

// On POSIX systems a folder can be opened for reading and it is the read that fails. The loader
// therefore has to notice a failed read as well as a failed open, or a folder would look like an
// empty file.
TEST_F(HostConfigFile, FolderCannotBeRead) {
  ConfigError error;
  EXPECT_FALSE(LoadHostConfigFile(Utf8(folder_), &error));
  EXPECT_EQ(error.message, "cannot read the file");
}

TEST_F(HostConfigFile, ReadsTheFileAndNamesItInErrors) {
  // CRLF line ends: the position still counts lines by "\n".
  const std::string good = Write("good.json", "{\r\n  \"rules\": [{\"file\": \"/a\"}]\r\n}\r\n");
  ConfigError error;
  const std::optional<HostConfig> config = LoadHostConfigFile(good, &error);
  ASSERT_TRUE(config) << error.ToString();
  EXPECT_EQ(config->rules.at(0).file, FromTheRoot("/a"));

  const std::string bad = Write("配置.json", "{\r\n  \"rules\": [{\"file\": 1}]\r\n}\r\n");
  // Uses `error` again after a load that succeeded, so the comparison below checks that the text
  // comes from this second call.
  EXPECT_FALSE(LoadHostConfigFile(bad, &error));
  // On the second line "rules" starts at column 3, the bracket is at 12, the brace at 13 and the
  // key "file" at 14. The carriage return belongs to the end of the line before and shifts
  // nothing.
  EXPECT_EQ(error.ToString(), bad + ":2:14: /rules/0/file: must be a string, not an integer");
}

class HostConfigExamples : public testing::TestWithParam<const char*> {};

// Reads an example from the source tree, so the build has to define FOMON_SOURCE_DIR as a string
// literal. A failed load is reported here, and the empty result is returned for callers that need
// the contents.
std::optional<HostConfig> LoadExample(const std::string& name) {
  ConfigError error;
  std::optional<HostConfig> config =
      LoadHostConfigFile(std::string(FOMON_SOURCE_DIR) + "/examples/" + name, &error);
  EXPECT_TRUE(config) << error.ToString();
  return config;
}

// The result can be dropped, because LoadExample itself fails the test if the file does not parse.
TEST_P(HostConfigExamples, Parse) { LoadExample(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Files, HostConfigExamples, testing::Values("minimal.json", "full.json"));

TEST(HostConfigExample, FullExampleGivesEveryField) {
  const std::optional<HostConfig> config = LoadExample("full.json");
  ASSERT_TRUE(config);
  // Given, but empty: the module beside the program, so it runs from any folder.
  EXPECT_TRUE(config->modulePath.empty());
  EXPECT_FALSE(config->policyContent.empty());
  // The same number of common parameters as kFullConfig above gives.
  EXPECT_EQ(config->commonParams.size(), 9u);
  EXPECT_TRUE(config->jsonLinesPath && config->sqlitePath && config->logPath && config->statePath);
  // Not "outputGroup": only a group the agent's user is in can be given, so
  // the example would not run as shipped; the configuration page shows it.
  EXPECT_FALSE(config->outputGroup);
  for (const WatchRuleConfig& rule : config->rules) {
    // Fails if either of the two is empty, so every rule in the example has to show both of the
    // optional keys.
    EXPECT_FALSE(rule.operate.empty() || rule.rank.empty()) << rule.file;
  }
}

// ---------------------------------------------------------------------------
// The position index behind the errors.

TEST(HostConfigPositions, FindsKeysAndElementsByPointer) {
  const JsonPositions positions("{\"a\": {\"b~c\": [10,\n  {\"d/e\": null}]},\n \"\\u00e9\": 1}");
  EXPECT_TRUE(positions.complete());
  struct Expected {
    const char* pointer;
    int line, column;
  };
  for (const Expected& e : {Expected{"", 1, 1}, Expected{"/a", 1, 2}, Expected{"/a/b~0c", 1, 8},
                            Expected{"/a/b~0c/0", 1, 16}, Expected{"/a/b~0c/1", 2, 3},
                            Expected{"/a/b~0c/1/d~1e", 2, 4}, Expected{"/\xC3\xA9", 3, 2}}) {
    const std::optional<JsonPosition> found = positions.Find(e.pointer);
    ASSERT_TRUE(found) << e.pointer;
    EXPECT_EQ(found->line, e.line) << e.pointer;
    EXPECT_EQ(found->column, e.column) << e.pointer;
  }
  // Find wants an exact match: a member that is not there, an element past the end of the array
  // and a pointer without its leading "/" all give nothing.
  EXPECT_FALSE(positions.Find("/a/x"));
  EXPECT_FALSE(positions.Find("/a/b~0c/2"));
  EXPECT_FALSE(positions.Find("a"));
  const JsonPosition nearest = positions.Locate("/a/x/y");
  EXPECT_EQ(nearest.line, 1);
  EXPECT_EQ(nearest.column, 2);
}

// The index is built from the raw text and meets the same deep input as the parser, so it too must
// cope with 100000 levels.
TEST(HostConfigPositions, DeepNestingIsIndexedWithoutRecursion) {
  const JsonPositions positions(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_TRUE(positions.complete());
  ASSERT_TRUE(positions.Find("/0/0/0"));
  // Each step of the pointer goes one bracket further in: "" is at column 1, "/0" at 2, "/0/0" at
  // 3 and "/0/0/0" at 4.
  EXPECT_EQ(positions.Find("/0/0/0")->column, 4);
}

struct MalformedCase {
  const char* text;
  // Where the index was when it stopped, as a JSON Pointer; "" when it was in no member or
  // element.
  const char* stopPointer;
};

class HostConfigPositionsMalformed : public testing::TestWithParam<MalformedCase> {};

// The index stops at the fault and names the member it was in: the field of
// a syntax error.
TEST_P(HostConfigPositionsMalformed, StopsInTheMemberOfTheFault) {
  const JsonPositions positions(GetParam().text);
  EXPECT_FALSE(positions.complete());
  EXPECT_EQ(positions.stopPointer(), GetParam().stopPointer);
}

// A member counts from the end of its key until the comma after its value. So a text that ends
// right after the key "a" stops in /a, a second comma after "a": 1 stops in the object itself, and
// a key that is cut off halfway names nothing. An array element counts once it has begun: "[1, "
// followed by the end stops in /a, while a "{" after that comma makes it /a/1.
INSTANTIATE_TEST_SUITE_P(
    Texts, HostConfigPositionsMalformed,
    testing::Values(MalformedCase{"", ""}, MalformedCase{"]", ""},
                    MalformedCase{"{\"a\": [1, {\"b\": ", "/a/1/b"},
                    MalformedCase{"{\"a\": [1, ", "/a"}, MalformedCase{"{\"a\"", "/a"},
                    MalformedCase{"{\"a\": 1,, }", ""}, MalformedCase{"{\"a\": 1]", "/a"},
                    MalformedCase{"[1] 2", ""}, MalformedCase{"\"open", ""},
                    MalformedCase{"{\"k\\", ""}, MalformedCase{"{\"a\": \"\\u12", "/a"},
                    MalformedCase{"{\"a\": [\"\\ud800\", ", "/a"}));

// An offset past the end is treated as the end, which here lies after the "file" key and its
// colon, hence /rules/0/file. At offset 0 nothing has been read, so no member encloses it.
TEST(HostConfigPositions, EnclosingPointerClampsTheOffset) {
  const std::string text = "{\"rules\": [{\"file\": ";
  EXPECT_EQ(JsonPositions::EnclosingPointer(text, text.size() + 100), "/rules/0/file");
  EXPECT_EQ(JsonPositions::EnclosingPointer(text, 0), "");
}

}  // namespace
