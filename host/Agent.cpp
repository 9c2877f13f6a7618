#include "host/Agent.h"

#include <filesystem>
#include <optional>

#include "host/ModuleLoader.h"
#include "host/RuleWarnings.h"
#include "host/forward/ReportForwarder.h"
#include "host/sinks/JsonLinesSink.h"
#include "host/sinks/SqliteSink.h"
#include "platform/ServiceManager.h"
#include "platform/TextEncoding.h"

namespace {

constexpr char kPolicyId[] = "policy.win.monitor.fileoperation";
// How often the agent checks that its outputs' paths still name the files it
// writes (logrotate moves them away) and that an output is left.
constexpr std::chrono::seconds kOutputCheckInterval{1};
// While the agent arms its watches, the service manager is told every 20 s that
// the start goes on for a minute more: a scan of a huge tree takes minutes,
// and a start that hangs still ends within a minute of its last word.
constexpr std::chrono::seconds kStartGoesOnEvery{20};
constexpr std::chrono::seconds kStartGoesOnFor{60};

// The configuration's texts in the ANSI code page the module works in; a text
// that page cannot hold is refused rather than passed on altered.
std::optional<HostConfig> InAnsiCodePage(const HostConfig& config, std::string* error) {
  HostConfig ansi = config;
  const auto convert = [&](std::string& text, const std::string& field) {
    auto converted = platform::Utf8ToAnsi(text);
    if (!converted) {
      *error = field + ": the text cannot be written in the system's code page";
      return false;
    }
    text = *converted;
    return true;
  };
  if (!convert(ansi.policyContent, "/policyContent")) return std::nullopt;
  for (size_t i = 0; i < ansi.rules.size(); ++i) {
    const std::string field = "/rules/" + std::to_string(i);
    if (!convert(ansi.rules[i].file, field + "/file") ||
        !convert(ansi.rules[i].operate, field + "/operate") ||
        !convert(ansi.rules[i].rank, field + "/rank"))
      return std::nullopt;
  }
  for (auto& [key, value] : ansi.commonParams)
    if (!convert(value, "/commonParams/" + key)) return std::nullopt;
  return ansi;
}

}  // namespace

int RunAgent(const HostConfig& config, const ComponentFactory& makeComponent,
             const RequestWait& waitForRequest, HostLog& log, const platform::OutputAccess& access,
             std::string* error) {
  const std::optional<HostConfig> ansi = InAnsiCodePage(config, error);
  if (!ansi) return 1;

  for (const std::string& folder : config.createFolders) {
    std::error_code failed;
    std::filesystem::create_directories(folder, failed);
    if (failed) {
      *error = folder + ": cannot create the folder: " + failed.message();
      return 1;
    }
  }

  SinkOptions options;
  options.log = [&log](const std::string& text) { log.Write(1, "fomon", text); };
  options.access = access;
  std::vector<std::unique_ptr<IReportSink>> sinks;
  JsonLinesSink* jsonLines = nullptr;
  if (config.jsonLinesPath) {
    auto sink = *config.jsonLinesPath == "-"
                    ? JsonLinesSink::StandardOutput(options)
                    : JsonLinesSink::Open(*config.jsonLinesPath, error, options);
    if (!sink) return 1;
    jsonLines = sink.get();
    sinks.push_back(std::move(sink));
  }
  SqliteSink* store = nullptr;
  if (config.sqlitePath) {
    auto sink = SqliteSink::Open(*config.sqlitePath, error, SqliteSink::kQueueCapacity, options);
    if (!sink) return 1;
    store = sink.get();
    sinks.push_back(std::move(sink));
  }
  // Reads what the store committed, with connections of its own.
  std::unique_ptr<ReportForwarder> forwarder;
  if (config.forward) {
    forwarder = ReportForwarder::Start(*config.sqlitePath, *config.forward, options, error);
    if (!forwarder) return 1;
  }
  std::vector<IReportSink*> sinkPointers;
  for (auto& sink : sinks) sinkPointers.push_back(sink.get());

  ModuleLoadError loadError;
  auto module = LoadedModule::Load(
      config.modulePath.empty() ? LoadedModule::DefaultPath() : config.modulePath, &loadError);
  if (!module) {
    *error = loadError.message;
    return 1;
  }

  for (const std::string& warning : RuleWarnings(config))
    log.Write(1, "fomon", "warning: " + warning);

  std::optional<platform::StartGoesOn> starting(
      std::in_place, kStartGoesOnEvery, kStartGoesOnFor,
      [&log](const std::string& why) { log.Write(1, "fomon", why); });
  std::unique_ptr<AgentComponent> component = makeComponent ? makeComponent(config, log) : nullptr;
  HostServices services(log, ansi->policyContent, config.language, sinkPointers);
  services.SetComponent(component ? component->Interface() : nullptr);

  ICommonControl* control = nullptr;
  uintptr_t context[2] = {0, 0};
  IPolicy* policy = module->createObject(module->Descriptor().interfaceName, &control, context);
  if (!policy || !control) {
    *error = module->Path() + ": CreateObject(\"IPolicy\") made no object";
    return 1;
  }
  policy->SetHostServices(&services);
  control->SetLanguage(config.language);
  const std::list<PolicyConfigNode> policyConfig = ToPolicyConfig(*ansi);
  policy->SetPolicyConfig(&policyConfig);
  if (policy->Exec(0) != 0) log.Write(1, "fomon", "the policy did not execute");
  starting.reset();
  const std::string failure = component ? component->StartFailure() : std::string();
  if (failure.empty()) {
    log.Write(1, "fomon", std::string("running ") + kPolicyId + " from " + module->Path());
    // A unit that waits for the agent starts what depends on it only now.
    if (std::string why; !platform::TellServiceReady(why)) log.Write(1, "fomon", why);
    for (;;) {
      const platform::AgentRequest request = waitForRequest(kOutputCheckInterval);
      if (request == platform::AgentRequest::kStop) break;
      if (request == platform::AgentRequest::kReopen) {
        log.Reopen("on SIGHUP");
        if (jsonLines) jsonLines->Reopen("on SIGHUP");
      } else {
        log.ReopenIfMoved();
        if (jsonLines) jsonLines->ReopenIfMoved();
      }
      if (jsonLines && jsonLines->Closed() && sinks.size() == 1) {
        log.Write(1, "fomon", "no output is left to write the reports to");
        break;
      }
    }
    log.Write(1, "fomon", "stopping");
    platform::TellServiceStopping();
  } else {
    *error = "the file monitor cannot start: " + failure;
  }
  // Before the component stops: its event thread may wait for room in the
  // store's queue, which a lock held by another program keeps full.
  if (store) store->BeginStop();
  control->done("");
  if (component) component->StopAndWait();  // no callback runs from here on
  policy->Release();
  for (auto& sink : sinks) sink->Flush();
  // Everything is stored now: the forwarder sends what it can of it before
  // it stops, and the rest after the next start.
  forwarder.reset();
  sinks.clear();
  module.reset();
  component.reset();
  return failure.empty() ? 0 : 1;
}
