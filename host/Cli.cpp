#include "host/Cli.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>

#include "host/ModuleLoader.h"
#include "host/sinks/JsonLinesSink.h"
#include "platform/LocalTime.h"
#include "platform/StopSignal.h"
#include "platform/TextEncoding.h"
#if defined(FOMON_HAVE_SQLITE)
#include "host/sinks/SqliteSink.h"
#endif

namespace {

constexpr char kPolicyId[] = "policy.win.monitor.fileoperation";
constexpr int kUsageError = 2;

void PrintEntry(const char* label, const char* text) {
  std::printf("  %-15s %s\n", label, text ? text : "(none)");
}

int Describe(const std::string& path) {
  ModuleLoadError error;
  auto module = LoadedModule::Load(path, &error);
  if (!module) {
    std::fprintf(stderr, "fomon: %s\n", error.message.c_str());
    return 1;
  }
  const InterfaceDescriptor& d = module->Descriptor();
  std::printf("module %s\n", module->Path().c_str());
  PrintEntry("interface", d.interfaceName);
  PrintEntry("version", d.version);
  PrintEntry("reserved", d.reserved);
  PrintEntry("identifier", d.identifier);
  PrintEntry("description", d.description);
  const auto author =
      d.author ? platform::CodePageToUtf8(d.author, platform::kCodePageGbk) : std::nullopt;
  PrintEntry("author", author ? author->c_str() : "(not valid GBK)");
  PrintEntry("build date", d.buildDate);
  std::printf("  %-15s %d\n", "commands", module->querySupportedCommand(std::string()));

  ICommonControl* control = nullptr;
  IPolicy* policy = module->createObject(d.interfaceName, &control, nullptr);
  if (!policy || !control) {
    std::fprintf(stderr, "fomon: %s: CreateObject(\"%s\") made no object\n", path.c_str(),
                 d.interfaceName);
    return 1;
  }
  std::printf("  %-15s %s -> %d\n", "QuerySupport", kPolicyId, control->QuerySupport(kPolicyId));
  policy->Release();
  return 0;
}

// A component that only keeps the rules the policy starts it with.
class RuleCapture final : public IFileMonComponent {
 public:
  std::list<FileMonRecord> rules;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = this;
    return 0;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  int32_t Start(FileMonEventCallback, FileMonConfig* config) override {
    if (config && config->rules) rules = *config->rules;
    return 0;
  }
  int32_t Control(int32_t) override { return 0; }
};

// Checks a configuration and shows its rules as the module hands them to the
// component: converted and in rule order.
int Check(const std::string& path) {
  ConfigError configError;
  const auto config = LoadHostConfigFile(path, &configError);
  if (!config) {
    std::fprintf(stderr, "fomon: %s\n", configError.ToString().c_str());
    return kUsageError;
  }
  std::printf("%s: valid, %zu rule(s)\n", path.c_str(), config->rules.size());

  ModuleLoadError loadError;
  auto module = LoadedModule::Load(
      config->modulePath.empty() ? LoadedModule::DefaultPath() : config->modulePath, &loadError);
  if (!module) {
    std::fprintf(stderr, "fomon: %s\n", loadError.message.c_str());
    return 1;
  }
  HostLog quiet(nullptr);  // the policy's own log lines say nothing about the file
  RuleCapture capture;
  HostServices services(quiet, config->policyContent, config->language, {});
  services.SetComponent(&capture);
  ICommonControl* control = nullptr;
  IPolicy* policy = module->createObject(module->Descriptor().interfaceName, &control, nullptr);
  if (!policy) {
    std::fprintf(stderr, "fomon: %s: CreateObject made no object\n", module->Path().c_str());
    return 1;
  }
  policy->SetHostServices(&services);
  const std::list<PolicyConfigNode> nodes = ToPolicyConfig(*config);
  policy->SetPolicyConfig(&nodes);
  policy->Exec(0);
  std::printf("rules as the module hands them to the file monitor, in order:\n");
  int index = 0;
  for (const FileMonRecord& rule : capture.rules)
    std::printf("  %2d  %-40s operate=%s rank=%s\n", ++index, rule.path.c_str(),
                rule.operation.c_str(), rule.rank.c_str());
  policy->Release();
  return 0;
}

#if defined(FOMON_HAVE_SQLITE)
// An ISO 8601 time in UTC ("2026-12-22", "2026-12-22T10:00", "...:05Z") or a
// span back from now ("30s", "10m", "2h", "7d"), as stored receive times.
std::optional<std::string> SinceTime(const std::string& text) {
  static const std::regex span("([0-9]+)([smhd])");
  static const std::regex iso(
      "([0-9]{4}-[0-9]{2}-[0-9]{2})(?:[T ]([0-9]{2}:[0-9]{2})(:[0-9]{2}(?:\\.[0-9]{1,3})?)?)?Z?");
  std::smatch match;
  if (std::regex_match(text, match, span)) {
    const long long amount = std::stoll(match[1]);
    const long long unit = match[2] == "s"   ? 1
                           : match[2] == "m" ? 60
                           : match[2] == "h" ? 3600
                                             : 86400;
    const long long then = static_cast<long long>(std::time(nullptr)) - amount * unit;
    std::tm utc{};
    if (!platform::ToUtcTime(then, &utc)) return std::nullopt;
    char out[40];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return std::string(out);
  }
  if (std::regex_match(text, match, iso)) {
    std::string out = match[1].str() + "T" + (match[2].matched ? match[2].str() : "00:00");
    std::string seconds = match[3].matched ? match[3].str() : ":00";
    if (seconds.find('.') == std::string::npos) seconds += ".000";
    while (seconds.size() < 7) seconds += '0';
    return out + seconds + "Z";
  }
  return std::nullopt;
}

std::string ItemValue(const PolicyReport& report, const char* name) {
  std::string value;
  for (const CNotifyInfo& item : report.items)
    if (item.name == name) value = item.value;
  return value;
}
#endif

}  // namespace

int FomonMain(int argc, char** argv, const ComponentFactory& makeComponent) {
  CLI::App app{"fomon: reports every file operation under a policy's paths"};
  app.require_subcommand(1);

  std::string configPath;
  CLI::App* run = app.add_subcommand("run", "run the agent until SIGINT or SIGTERM");
  run->add_option("--config", configPath, "configuration file (default: the demo config)");

  std::string modulePath;
  CLI::App* describe = app.add_subcommand("describe", "load a module and describe it");
  describe->add_option("module", modulePath, "module file (default: beside fomon)");

  std::string checkPath;
  CLI::App* check = app.add_subcommand("check", "validate a configuration file");
  check->add_option("file", checkPath, "configuration file")->required();

  std::string dbPath = "./fomon-demo/reports.db";
  std::string pathPattern, operation, since;
  bool json = false;
  CLI::App* reports = app.add_subcommand("reports", "list stored reports, newest last");
  reports->add_option("--db", dbPath, "SQLite report store");
  reports->add_option("--path", pathPattern, "file path pattern, \"*\" matches anything");
  reports->add_option("--op", operation, "operation code")
      ->check(CLI::IsMember({"A", "D", "E", "C", "R"}));
  reports->add_option("--since", since, "ISO 8601 UTC time, or a span such as 10m, 2h, 7d");
  reports->add_flag("--json", json, "JSON Lines instead of a table");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  if (*describe) return Describe(modulePath.empty() ? LoadedModule::DefaultPath() : modulePath);
  if (*check) return Check(checkPath);

  if (*reports) {
#if defined(FOMON_HAVE_SQLITE)
    ReportFilter filter;
    if (!pathPattern.empty()) filter.pathPattern = pathPattern;
    if (!operation.empty()) filter.operation = operation;
    if (!since.empty()) {
      filter.since = SinceTime(since);
      if (!filter.since) {
        std::fprintf(stderr, "fomon: --since: \"%s\" is neither an ISO 8601 time nor a span\n",
                     since.c_str());
        return kUsageError;
      }
    }
    std::string error;
    const auto stored = QueryReports(dbPath, filter, &error);
    if (!stored) {
      std::fprintf(stderr, "fomon: %s\n", error.c_str());
      return 1;
    }
    if (!json) std::printf("%-24s %-2s %s\n", "received (UTC)", "op", "path");
    for (const StoredReport& s : *stored) {
      if (json) {
        std::printf("%s\n", ReportToJsonLine(s).c_str());
      } else {
        const std::string op = ItemValue(s.report, "OperationName");
        std::printf("%-24s %-2s %s\n", s.receivedAt.c_str(), op.empty() ? "-" : op.c_str(),
                    ItemValue(s.report, "FilePath").c_str());
      }
    }
    return 0;
#else
    std::fprintf(stderr, "fomon: this build has no SQLite store to read\n");
    return 1;
#endif
  }

  // run
  HostConfig config;
  if (configPath.empty()) {
    config = DefaultHostConfig();
  } else {
    ConfigError configError;
    auto loaded = LoadHostConfigFile(configPath, &configError);
    if (!loaded) {
      std::fprintf(stderr, "fomon: %s\n", configError.ToString().c_str());
      return kUsageError;
    }
    config = *loaded;
  }
  std::FILE* logFile = stderr;
  if (config.logPath) {
    logFile = std::fopen(config.logPath->c_str(), "ab");
    if (!logFile) {
      std::fprintf(stderr, "fomon: %s: cannot open the log file: %s\n", config.logPath->c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  HostLog log(logFile);
  std::string error;
  const int code = RunAgent(config, makeComponent, platform::WaitForStopRequest, log, &error);
  if (code != 0) std::fprintf(stderr, "fomon: %s\n", error.c_str());
  if (logFile != stderr) std::fclose(logFile);
  return code;
}
