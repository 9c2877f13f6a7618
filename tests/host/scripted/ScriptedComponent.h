// A stand-in for the file-monitor component that only the test build of
// fomon has: once started, it plays the events of the script file named by
// FOMON_TEST_SCRIPT on a thread of its own.
//
// Script lines, tab-separated:
//   event  PATH  OPERATION  [TIME]     one event (TIME defaults to a counter)
//   burst  COUNT PREFIX     OPERATION  COUNT events, paths PREFIX0, PREFIX1, ...
//   wait   PATH                        logs "waiting for PATH", plays on once it exists
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "host/Agent.h"

class ScriptedComponent final : public AgentComponent, public IFileMonComponent {
 public:
  ScriptedComponent(std::string scriptPath, HostLog& log);
  ~ScriptedComponent() override;

  IFileMonComponent* Interface() override { return this; }
  void StopAndWait() override;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  int32_t Start(FileMonEventCallback callback, FileMonConfig* config) override;
  int32_t Control(int32_t code) override;

 private:
  void Play(FileMonEventCallback callback);

  const std::string m_scriptPath;
  HostLog& m_log;
  std::atomic<bool> m_stop{false};
  std::thread m_player;
};
