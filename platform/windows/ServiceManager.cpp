#include "platform/ServiceManager.h"

#include <windows.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/StopSignal.h"
#include "platform/TextEncoding.h"
#include "platform/windows/SystemMessage.h"

// Run as a service, the agent tells the service control manager through the
// service's status; run from a console, no manager waits and nothing is told.
namespace platform {
namespace {

// How long the manager is told to wait for a start or a stop: the agent's
// stop takes the store's limit and the forwarder's at most.
constexpr DWORD kStartHint = 30000;
constexpr DWORD kStopHint = 15000;

std::mutex g_statusMutex;  // the manager's thread and the agent's both report
// Null until ServiceMain registers the handler, and so for a whole console run; Report then does
// nothing.
SERVICE_STATUS_HANDLE g_status = nullptr;
SERVICE_STATUS g_state{};
std::wstring g_name;
// Borrowed from RunAsService's caller: it stays valid because that call blocks for as long as the
// service runs.
const std::function<int()>* g_body = nullptr;
int g_exitCode = 0;

void Report(DWORD state, DWORD waitHint = 0, int exitCode = 0) {
  std::lock_guard lock(g_statusMutex);
  if (!g_status) return;
  // The manager's stop and the agent's own both say it stops: once is enough.
  if (state == SERVICE_STOP_PENDING && g_state.dwCurrentState == state) return;
  g_state.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  // Stop and shutdown are accepted only while running, so the manager refuses a stop sent during a
  // start.
  g_state.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  // A nonzero exit code travels in the service-specific field, which the manager reads only when
  // this one says so: exit code 3 is sent as ERROR_SERVICE_SPECIFIC_ERROR with 3 beside it.
  g_state.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  g_state.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
  g_state.dwWaitHint = waitHint;
  // A pending state counts its steps, so the manager sees it is not stuck.
  g_state.dwCheckPoint =
      state == SERVICE_RUNNING || state == SERVICE_STOPPED || state != g_state.dwCurrentState
          ? 0
          : g_state.dwCheckPoint + 1;
  // Stored only after the comparisons above have used the old state. A first start-pending report
  // thus carries checkpoint 0 and a second one 1.
  g_state.dwCurrentState = state;
  SetServiceStatus(g_status, &g_state);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Told before the stop is requested: in the other order the body could finish and report
      // stopped first, and this late pending state would overwrite it.
      Report(SERVICE_STOP_PENDING, kStopHint);
      RequestStop();
      return NO_ERROR;
    // The manager already holds the status last set, so there is nothing to send again.
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  {
    // Held across the registration, so a control that arrives at once waits in Report until the
    // handle is stored.
    std::lock_guard lock(g_statusMutex);
    g_status = RegisterServiceCtrlHandlerExW(g_name.c_str(), OnControl, nullptr);
  }
  if (!g_status) return;
  Report(SERVICE_START_PENDING, kStartHint);
  g_exitCode = (*g_body)();
  // The exit code is stored before this report, which allows the dispatcher to return and
  // RunAsService to read it.
  Report(SERVICE_STOPPED, 0, g_exitCode);
}

std::string Failure(const std::string& what) {
  // Read first, because the calls made while building the message may replace the thread's last
  // error.
  const DWORD code = GetLastError();
  std::string message = what + ": " + SystemMessage(code);
  if (code == ERROR_ACCESS_DENIED) message += " (run it as an administrator)";
  return message;
}

// Closes its handle on every way out of a function; locals are destroyed in reverse order, so the
// service's handle goes before the manager's.
struct ServiceHandle {
  SC_HANDLE handle = nullptr;
  ~ServiceHandle() {
    if (handle) CloseServiceHandle(handle);
  }
};

}  // namespace

bool TellServiceReady(std::string&) {
  Report(SERVICE_RUNNING);
  return true;
}

void TellServiceStopping() { Report(SERVICE_STOP_PENDING, kStopHint); }

// Each report counts a step, so the manager sees the start is not stuck.
bool TellServiceStartGoesOn(std::chrono::milliseconds more, std::string&) {
  Report(SERVICE_START_PENDING, static_cast<DWORD>(more.count()));
  return true;
}

bool InstallService(const ServiceDefinition& service, std::string& error) {
  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
  if (!manager.handle) {
    error = Failure("cannot open the service control manager");
    return false;
  }
  const std::wstring name = Utf8ToWide(service.name);
  const std::wstring display = Utf8ToWide(service.displayName);
  const std::wstring command = Utf8ToWide(service.commandLine);
  ServiceHandle created{CreateServiceW(manager.handle, name.c_str(), display.c_str(),
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                       nullptr, nullptr, nullptr, nullptr, nullptr)};
  if (!created.handle) {
    error = GetLastError() == ERROR_SERVICE_EXISTS
                ? "service " + service.name + " is installed already"
                : Failure("cannot create service " + service.name);
    return false;
  }
  std::wstring description = Utf8ToWide(service.description);
  // The structure takes a non-const pointer, hence the local writable string, which must outlive
  // the call below.
  SERVICE_DESCRIPTIONW text{description.data()};
  ChangeServiceConfig2W(created.handle, SERVICE_CONFIG_DESCRIPTION, &text);
  // Restarted 5 s after a failure, as the systemd unit is; the count starts
  // over after a day without one.
  SC_ACTION restart[3] = {
      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = 86400;
  actions.cActions = 3;
  actions.lpsaActions = restart;
  ChangeServiceConfig2W(created.handle, SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
  return true;
}

bool UninstallService(const std::string& name, std::string& error) {
  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.handle) {
    error = Failure("cannot open the service control manager");
    return false;
  }
  const std::wstring wide = Utf8ToWide(name);
  // Asks for just the rights used below: to query the state, send the stop and delete.
  ServiceHandle service{
      OpenServiceW(manager.handle, wide.c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS)};
  if (!service.handle) {
    error = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? "service " + name + " is not installed"
                                                           : Failure("cannot open service " + name);
    return false;
  }
  SERVICE_STATUS status{};
  if (QueryServiceStatus(service.handle, &status) && status.dwCurrentState != SERVICE_STOPPED) {
    // This only asks for the stop, so the loop below polls every 100 ms until the service has
    // stopped or 15 s have passed. The steady clock keeps that limit unaffected by changes of the
    // system time.
    ControlService(service.handle, SERVICE_CONTROL_STOP, &status);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopHint);
    while (QueryServiceStatus(service.handle, &status) &&
           status.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (status.dwCurrentState != SERVICE_STOPPED) {
      error = "service " + name + " did not stop within " + std::to_string(kStopHint / 1000) +
              " s; it is left installed";
      return false;
    }
  }
  // Windows only marks the service here; it disappears once the last open handle to it is closed,
  // including the one this function releases on return.
  if (!DeleteService(service.handle)) {
    error = Failure("cannot remove service " + name);
    return false;
  }
  return true;
}

int RunAsService(const std::string& name, const std::function<int()>& body, std::string& error) {
  g_name = Utf8ToWide(name);
  g_body = &body;
  // The null entry ends the table. The name lives in a global because ServiceMain reads it from
  // another thread.
  SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), ServiceMain}, {nullptr, nullptr}};
  // Returns once the service has stopped.
  if (!StartServiceCtrlDispatcherW(table)) {
    // This code is what a start from a console gives, so it gets advice instead of the system's
    // text.
    error = GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                ? "not started by the service control manager: `fomon service run` is what "
                  "the service runs; `fomon run` runs the agent from a console"
                : Failure("cannot connect to the service control manager");
    return -1;
  }
  return g_exitCode;
}

}  // namespace platform
