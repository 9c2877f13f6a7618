/*
 * Reads a tab-separated script on a worker thread and hands each resulting record to the callback
 * given to Start. Start launches Play; Control and StopAndWait raise m_stop, which Play checks
 * between lines, burst events and polls. Only StopAndWait also joins the thread.
 */
#include "tests/host/scripted/ScriptedComponent.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

ScriptedComponent::ScriptedComponent(std::string scriptPath, HostLog& log)
    : m_scriptPath(std::move(scriptPath)), m_log(log) {}

ScriptedComponent::~ScriptedComponent() { StopAndWait(); }

HRESULT STDMETHODCALLTYPE ScriptedComponent::QueryInterface(REFIID, void** object) {
  *object = static_cast<IFileMonComponent*>(this);
  return 0;
}

int32_t ScriptedComponent::Start(FileMonEventCallback callback, FileMonConfig*) {
  // Joins an earlier player first: assigning over a joinable std::thread terminates the program,
  // and clearing m_stop sooner could let the old player run on.
  StopAndWait();
  m_stop = false;
  m_player = std::thread([this, callback] { Play(callback); });
  return 0;
}

int32_t ScriptedComponent::Control(int32_t code) {
  // Only asks for the stop; a callback may still be running until StopAndWait returns.
  if (code == 2) m_stop = true;
  return 0;
}

void ScriptedComponent::StopAndWait() {
  m_stop = true;
  if (m_player.joinable()) m_player.join();
}

void ScriptedComponent::Play(FileMonEventCallback callback) {
  std::ifstream script(m_scriptPath);
  if (!script) {
    m_log.Write(1, "scripted", m_scriptPath + ": cannot read the script");
    return;
  }
  long counter = 0;
  const auto deliver = [&](std::string path, std::string op, std::string time) {
    // Lives on this stack frame, so the pointer is good only during the callback.
    FileMonRecord event{std::move(path), std::move(time), std::move(op), "1", "", ""};
    callback(&event);
  };
  std::string line;
  while (!m_stop && std::getline(script, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() >= 3 && fields[0] == "event") {
      // The counter is shared with bursts: an untimed event gets "1", then a burst of 2 gets "2"
      // and "3".
      deliver(fields[1], fields[2], fields.size() > 3 ? fields[3] : std::to_string(++counter));
    } else if (fields.size() >= 4 && fields[0] == "burst") {
      const long count = std::stol(fields[1]);
      for (long i = 0; i < count && !m_stop; ++i)
        deliver(fields[2] + std::to_string(i), fields[3], std::to_string(++counter));
    } else if (fields.size() >= 2 && fields[0] == "wait") {
      m_log.Write(1, "scripted", "waiting for " + fields[1]);
      while (!m_stop && !std::filesystem::exists(fields[1]))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Also logged when a stop cut the script short.
  m_log.Write(1, "scripted", "script played");
}
