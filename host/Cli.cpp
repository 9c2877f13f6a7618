/*
 * Parses the command line and carries out the one subcommand it names. FomonMain binds the options
 * to local variables and, after parsing, passes them to Describe, Check, Service or Run, or lists
 * stored reports itself. Run prepares the configuration, output access and log, then hands control
 * to RunAgent; the service reaches the same Run through RunAsService. Describe and Check load a
 * module and make a policy object without running the agent. Failures are told on standard error
 * and become the exit code.
 */
#include "host/Cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>

#include "host/EscapedText.h"
#include "host/ModuleLoader.h"
#include "host/RuleWarnings.h"
#include "host/RunSummary.h"
#include "host/SinceTime.h"
#include "host/sinks/JsonLinesSink.h"
#include "host/sinks/SqliteSink.h"
#include "platform/DynamicLibrary.h"
#include "platform/ServiceManager.h"
#include "platform/StandardStreams.h"
#include "platform/StopSignal.h"
#include "platform/TextEncoding.h"

namespace {

constexpr char kPolicyId[] = "policy.win.monitor.fileoperation";
// Returned for a refused configuration file or --since value. Errors found while parsing the
// command line return CLI11's own codes instead, through app.exit.
constexpr int kUsageError = 2;

// A null text is replaced because passing null to %s is undefined.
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
  // The module holds this field as GBK bytes, so it is converted to UTF-8 before printing; when
  // there is no converted text, a fixed note is shown instead.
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
  // Must come before `module` leaves scope, because the object's code lives in the module.
  policy->Release();
  return 0;
}

// A component that only keeps the rules the policy starts it with.
class RuleCapture final : public IFileMonComponent {
 public:
  std::list<FileMonRecord> rules;
  // Answers every interface request with itself, whatever the id, and 0 is S_OK.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = this;
    return 0;
  }
  // The count is fixed because the object lives on Check's stack: releasing it must never delete
  // it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  int32_t Start(FileMonEventCallback, FileMonConfig* config) override {
    // The records are copied, since Check reads them only after Exec has returned and the caller's
    // list need not last beyond this call. A null configuration or list leaves the capture empty.
    if (config && config->rules) rules = *config->rules;
    return 0;
  }
  int32_t Control(int32_t) override { return 0; }
};

// Checks a configuration and shows its rules as the module hands them to the
// component: converted and in rule order.
int Check(const std::string& path) {
  // An invalid file ends the check with 2 before a module is loaded; a module that cannot be
  // loaded or makes no object gives 1. Warnings alone do not change the exit code.
  ConfigError configError;
  const auto config = LoadHostConfigFile(path, &configError);
  if (!config) {
    std::fprintf(stderr, "fomon: %s\n", configError.ToString().c_str());
    return kUsageError;
  }
  // What `run` would log as it starts, escaped as the log escapes it.
  const std::vector<std::string> warnings = RuleWarnings(*config);
  for (const std::string& warning : warnings)
    std::fprintf(stderr, "fomon: %s: warning: %s\n", path.c_str(), EscapedText(warning).c_str());
  std::printf("%s: valid, %zu rule(s)", path.c_str(), config->rules.size());
  if (!warnings.empty()) std::printf(", %zu warning(s)", warnings.size());
  std::printf("\n");

  ModuleLoadError loadError;
  auto module = LoadedModule::Load(
      config->modulePath.empty() ? LoadedModule::DefaultPath() : config->modulePath, &loadError);
  if (!module) {
    std::fprintf(stderr, "fomon: %s\n", loadError.message.c_str());
    return 1;
  }
  HostLog quiet(nullptr);  // the policy's own log lines say nothing about the file
  RuleCapture capture;
  // The empty sink list means that no report made during the check is stored or written anywhere.
  HostServices services(quiet, config->policyContent, config->language, {});
  services.SetComponent(&capture);
  ICommonControl* control = nullptr;
  IPolicy* policy = module->createObject(module->Descriptor().interfaceName, &control, nullptr);
  if (!policy) {
    std::fprintf(stderr, "fomon: %s: CreateObject made no object\n", module->Path().c_str());
    return 1;
  }
  policy->SetHostServices(&services);
  // A named variable rather than a temporary, so the pointer passed on the next line stays valid
  // through Exec and Release.
  const std::list<PolicyConfigNode> nodes = ToPolicyConfig(*config);
  policy->SetPolicyConfig(&nodes);
  // The services and the configuration must be set by now. The policy starts the component it was
  // lent, which here is RuleCapture, so its rules are recorded and no folder is watched. The
  // listing below relies on that start having happened before Exec returns.
  policy->Exec(0);
  std::printf("rules as the module hands them to the file monitor, in order:\n");
  int index = 0;
  for (const FileMonRecord& rule : capture.rules)
    std::printf("  %2d  %-40s operate=%s rank=%s\n", ++index, rule.path.c_str(),
                rule.operation.c_str(), rule.rank.c_str());
  if (config->forward)
    std::printf("stored reports forwarded to %s, format %s\n",
                config->forward->Destination().c_str(), config->forward->FormatName());
  policy->Release();
  return 0;
}

// The loop does not stop at a match, so the last item of that name wins. Names are compared
// exactly, and a missing item gives the empty text, which the table shows as "-" for the
// operation.
std::string ItemValue(const PolicyReport& report, const char* name) {
  std::string value;
  for (const CNotifyInfo& item : report.items)
    if (item.name == name) value = item.value;
  return value;
}

// `fomon run`, and the service's run: the agent until a stop is asked for.
// A service has no console: its log goes, unless the configuration names
// one, to fomon.log beside the configuration.
int Run(const std::string& configPath, const ComponentFactory& makeComponent,
        bool asService = false) {
  HostConfig config;
  // Only the plain `run` command can arrive here without a path; `service run` requires --config.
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
  // With C:\fomon\agent.json as the configuration, the log becomes C:\fomon\fomon.log. A path
  // already set in the configuration is kept.
  if (asService && !config.logPath)
    config.logPath = (std::filesystem::path(configPath).parent_path() / "fomon.log").string();
  std::string error;
  // Resolved before the log is opened, because the log file is created with this access as well.
  // Without an output group it keeps its default value.
  platform::OutputAccess access;
  if (config.outputGroup && !platform::ResolveOutputGroup(*config.outputGroup, &access, &error)) {
    std::fprintf(stderr, "fomon: /outputGroup: %s\n", error.c_str());
    return 1;
  }
  // Both logs are declared before the reference that picks one and before the agent runs, so the
  // chosen log outlives all of its use.
  HostLog standardError(stderr);
  std::unique_ptr<HostLog> logFile;
  if (config.logPath) {
    logFile = HostLog::Open(*config.logPath, access, &error);
    if (!logFile) {
      std::fprintf(stderr, "fomon: log %s\n", error.c_str());
      return 1;
    }
  }
  // Once it runs, the agent says what it does: in its log, and to a person
  // at the terminal even when the log goes to a file.
  HostLog& log = logFile ? *logFile : standardError;
  bool announced = false;
  // RunAgent first calls this after the policy has executed and the component reported no start
  // failure, so a failed start prints no summary. It is called again after each wait, about once a
  // second, hence the flag.
  const auto announceAndWait = [&](std::chrono::milliseconds limit) {
    if (!announced) {
      announced = true;
      // Without a log file the log already writes to standard error. The lines are therefore
      // echoed only when a log file exists as well, or each would appear twice on the terminal.
      const bool terminal = platform::IsTerminal(stderr);
      for (const std::string& line : RunSummary(config)) {
        log.Write(1, "fomon", line);
        // Escaped as the log escapes it: names in it must not act on the terminal.
        if (terminal && logFile) std::fprintf(stderr, "fomon: %s\n", EscapedText(line).c_str());
      }
      if (terminal) std::fprintf(stderr, "fomon: Ctrl-C stops the agent\n");
    }
    return platform::WaitForRequest(limit);
  };
  platform::IgnoreClosedPipes();
  // The lambda holds references to this function's locals, which is sound because RunAgent has
  // finished waiting when it returns.
  const int code = RunAgent(config, makeComponent, announceAndWait, log, access, &error);
  if (code != 0) std::fprintf(stderr, "fomon: %s\n", error.c_str());
  return code;
}

// `fomon service install|uninstall|run`: the agent as a Windows service.
int Service(bool install, bool uninstall, const std::string& name, const std::string& configPath,
            const ComponentFactory& makeComponent) {
  // With neither flag set the command is `service run`, since the parser requires one of the
  // three.
  std::string error;
  // The service starts in the system's folder: the configuration is named
  // absolutely, and the service works from its folder. (The command line
  // requires --config where it is used.)
  std::error_code ec;
  // Uninstalling takes no --config, so the path stays empty there. The error code overload keeps a
  // failure from throwing.
  const std::filesystem::path config =
      configPath.empty() ? std::filesystem::path() : std::filesystem::absolute(configPath, ec);
  if (install) {
    ConfigError configError;
    // The file is only checked here and the loaded result is dropped; the service loads it afresh
    // at each start. A refused file ends with 2 and registers nothing.
    if (!LoadHostConfigFile(config.string(), &configError)) {
      std::fprintf(stderr, "fomon: %s\n", configError.ToString().c_str());
      return kUsageError;
    }
    const std::string program = platform::ExecutableDirectory() + "fomon.exe";
    platform::ServiceDefinition definition;
    definition.name = name;
    definition.displayName = "File-operation monitor (" + name + ")";
    definition.description = "Reports every file operation under a security policy's paths.";
    // The quotes keep a path with spaces in one argument. The words and option names must match
    // those FomonMain declares: installed services keep this line, so renaming an option there
    // would stop them from starting.
    definition.commandLine = "\"" + program + "\" service run --name \"" + name + "\" --config \"" +
                             config.string() + "\"";
    if (!platform::InstallService(definition, error)) {
      std::fprintf(stderr, "fomon: service install: %s\n", error.c_str());
      return 1;
    }
    std::printf("service %s installed: starts at boot with %s\n", name.c_str(),
                config.string().c_str());
    return 0;
  }
  if (uninstall) {
    if (!platform::UninstallService(name, error)) {
      std::fprintf(stderr, "fomon: service uninstall: %s\n", error.c_str());
      return 1;
    }
    std::printf("service %s stopped and removed\n", name.c_str());
    return 0;
  }
  // run, as the manager started it
  std::filesystem::current_path(config.parent_path(), ec);
  const int code = platform::RunAsService(
      name, [&] { return Run(config.string(), makeComponent, true); }, error);
  // A negative code stands for a failure of RunAsService itself and becomes exit code 1. Other
  // codes pass through unchanged: 2 from a refused configuration stays 2.
  if (code < 0) std::fprintf(stderr, "fomon: service run: %s\n", error.c_str());
  return code < 0 ? 1 : code;
}

}  // namespace

int FomonMain(int argc, char** argv, const ComponentFactory& makeComponent) {
  CLI::App app{"fomon: reports every file operation under a policy's paths"};
  // Exactly one subcommand is accepted, which is why the code after parsing can treat whatever is
  // left at the end as `run`.
  app.require_subcommand(1);

  // CLI11 keeps references to these variables and fills them during parse, so they must outlive
  // it, and an option not given leaves the initial value in place.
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
  std::string pathPattern, operation, since, user, exe;
  bool json = false;
  CLI::App* reports = app.add_subcommand("reports", "list stored reports, newest last");
  reports->add_option("--db", dbPath, "SQLite report store")->capture_default_str();
  reports->add_option("--path", pathPattern, "file path pattern, \"*\" matches anything");
  // The transform also rewrites the value to the listed spelling: "d" reaches the filter as "D".
  reports->add_option("--op", operation, "operation code, in either case")
      ->transform(CLI::IsMember({"A", "D", "E", "C", "R"}, CLI::ignore_case));
  reports->add_option("--since", since,
                      "ISO 8601 time (UTC unless it gives an offset such as -05:00), or a span "
                      "such as 10m, 2h, 7d");
  reports->add_option("--user", user, "the acting user's name, where the watcher knew it");
  reports->add_option("--exe", exe, "the acting program's path pattern, \"*\" matches anything");
  reports->add_flag("--json", json, "JSON Lines instead of a table");

  std::string serviceName = "fomon", serviceConfig;
  CLI::App* service = app.add_subcommand("service", "the agent as a Windows service");
  service->require_subcommand(1);
  CLI::App* install = service->add_subcommand("install", "register it to start at boot");
  CLI::App* uninstall = service->add_subcommand("uninstall", "stop it and remove it");
  CLI::App* serviceRun = service->add_subcommand("run", "what the service runs");
  // The commands can share the variables because only one of them is parsed in a run.
  for (CLI::App* command : {install, uninstall, serviceRun})
    command->add_option("--name", serviceName, "the service's name")->capture_default_str();
  for (CLI::App* command : {install, serviceRun})
    command->add_option("--config", serviceConfig, "configuration file")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help arrives here as well: app.exit prints the help or the error and returns
    // the matching code, 0 for help.
    return app.exit(e);
  }

  // An App converts to true when its subcommand was given on the command line.
  if (*describe) return Describe(modulePath.empty() ? LoadedModule::DefaultPath() : modulePath);
  if (*check) return Check(checkPath);

  if (*reports) {
    // An option left out, or given as an empty text, leaves its filter field unset.
    ReportFilter filter;
    if (!pathPattern.empty()) filter.pathPattern = pathPattern;
    if (!operation.empty()) filter.operation = operation;
    if (!user.empty()) filter.user = user;
    if (!exe.empty()) filter.exePattern = exe;
    if (!since.empty()) {
      std::string why;
      // The current time is passed in as the point from which a span such as 2h counts back.
      filter.since = SinceTime(since, static_cast<int64_t>(std::time(nullptr)), &why);
      if (!filter.since) {
        std::fprintf(stderr, "fomon: --since: %s\n", EscapedText(why).c_str());
        return kUsageError;
      }
    }
    std::string error;
    const auto stored = QueryReports(dbPath, filter, &error);
    if (!stored) {
      std::fprintf(stderr, "fomon: %s\n", error.c_str());
      return 1;
    }
    // Left out for JSON, so that every line of that output is one record.
    if (!json) std::printf("%-24s %-2s %s\n", "received (UTC)", "op", "path");
    for (const StoredReport& s : *stored) {
      if (json) {
        std::printf("%s\n", ReportToJsonLine(s).c_str());
      } else {
        const std::string op = ItemValue(s.report, "OperationName");
        // Names are any bytes: none may act on the terminal or forge a row.
        std::string path = EscapedText(ItemValue(s.report, "FilePath"));
        if (!s.marks.renamedTo.empty()) path += " -> " + EscapedText(s.marks.renamedTo);
        if (!s.marks.renamedFrom.empty()) path += " <- " + EscapedText(s.marks.renamedFrom);
        if (!s.marks.copiedFrom.empty())
          path += " (copy of " + EscapedText(s.marks.copiedFrom) + ")";
        if (s.marks.detected == "start")
          path += " (found at start; after " + EscapedText(s.marks.since) + ")";
        // Gives, for example, " [by /usr/bin/cp (412), root]". An unknown program shows as "?",
        // and an unknown user is dropped along with its comma.
        if (const auto& actor = s.marks.actor)
          path += " [by " + (actor->exe.empty() ? "?" : EscapedText(actor->exe)) + " (" +
                  std::to_string(actor->pid) + ")" +
                  (actor->user.empty() ? std::string() : ", " + EscapedText(actor->user)) + "]";
        std::printf("%-24s %-2s %s\n", EscapedText(s.receivedAt).c_str(),
                    op.empty() ? "-" : EscapedText(op).c_str(), path.c_str());
      }
    }
    return 0;
  }

  if (*service)
    return Service(install->parsed(), uninstall->parsed(), serviceName, serviceConfig,
                   makeComponent);
  // Only `run` is left here, with an empty path when --config was not given.
  return Run(configPath, makeComponent);
}
