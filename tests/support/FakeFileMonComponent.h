// A file-monitor component that records what the policy asks of it and
// delivers events on request.
#pragma once

#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "policys/IFileMonComponent.h"

namespace testing_support {

class FakeFileMonComponent final : public IFileMonComponent {
 public:
  struct StartCall {
    FileMonEventCallback callback;
    FileMonConfig* config;
    int32_t mode;                    // as the config read at the call
    std::list<FileMonRecord> rules;  // copied at the call
  };

  std::vector<StartCall> Starts() const {
    std::lock_guard lock(m_mutex);
    return m_starts;
  }
  std::vector<int32_t> Controls() const {
    std::lock_guard lock(m_mutex);
    return m_controls;
  }

  // Calls the event function of the last Start with `event`.
  void Deliver(FileMonRecord& event) {
    if (FileMonEventCallback callback = Callback()) callback(&event);
  }

  // Delivers the events one at a time from a thread of the component's own,
  // as a real component does, and returns when all are delivered.
  void DeliverFromOwnThread(std::vector<FileMonRecord>& events) {
    std::thread worker([&] {
      for (FileMonRecord& event : events) Deliver(event);
    });
    worker.join();
  }

  // The event function of the last Start, or null.
  FileMonEventCallback Callback() const {
    std::lock_guard lock(m_mutex);
    return m_starts.empty() ? nullptr : m_starts.back().callback;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = this;
    return 0;
  }
  // Counted, so a test sees whether the policy ever counts what it borrows.
  ULONG STDMETHODCALLTYPE AddRef() override {
    std::lock_guard lock(m_mutex);
    return static_cast<ULONG>(++m_addRefs - m_releases + 1);
  }
  ULONG STDMETHODCALLTYPE Release() override {
    std::lock_guard lock(m_mutex);
    return static_cast<ULONG>(m_addRefs - ++m_releases + 1);
  }
  // How often AddRef and Release were called.
  std::pair<int, int> CountCalls() const {
    std::lock_guard lock(m_mutex);
    return {m_addRefs, m_releases};
  }

  int32_t Start(FileMonEventCallback callback, FileMonConfig* config) override {
    std::lock_guard lock(m_mutex);
    m_starts.push_back({callback, config, config ? config->mode : -1,
                        config && config->rules ? *config->rules : std::list<FileMonRecord>{}});
    return 0;
  }
  int32_t Control(int32_t code) override {
    std::lock_guard lock(m_mutex);
    m_controls.push_back(code);
    return 0;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<StartCall> m_starts;
  std::vector<int32_t> m_controls;
  int m_addRefs = 0;
  int m_releases = 0;
};

}  // namespace testing_support
