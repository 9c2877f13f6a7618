// A host-services object that records every call the policy makes, for tests
// on both sides of the module boundary. Safe to call from several threads.
#pragma once

#include <cstdarg>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "module/IHostServices.h"

namespace testing_support {

// One mutex guards the recorded lists. The answers and hooks are public fields that a test writes
// without the lock, so set them before another thread starts calling.
class FakeHost final : public IHostServices {
  // The accessors' lambdas return by value, so the copy is complete before the guard unlocks and
  // the caller's list no longer changes. The mutex is not recursive: `fn` must not call Locked or
  // Record.
  template <typename Fn>
  auto Locked(Fn fn) const -> decltype(fn()) {
    std::lock_guard lock(m_mutex);
    return fn();
  }

 public:
  struct LogLine {
    int32_t level;
    std::string tag;
    std::string text;
    // Lets a test compare Logs() with a whole expected list.
    bool operator==(const LogLine&) const = default;
  };
  struct Submission {
    std::string policyId;
    std::list<PolicyReport> reports;  // deep copies, as a host must take them
  };

  // What the host answers.
  std::string content = "<policy content>";
  bool writesContent = true;  // false: GetPolicyContent leaves the caller's text alone
  void* component = nullptr;
  int32_t hostTime = 0;
  // Hooks that run inside the call of the same name (they may throw).
  std::function<void()> onGetPolicyContent;
  std::function<void()> onGetHostTime;
  std::function<void()> onSubmitReports;

  // Every call, by operation name, in order.
  std::vector<std::string> Calls() const {
    return Locked([&] { return m_calls; });
  }
  std::vector<LogLine> Logs() const {
    return Locked([&] { return m_logs; });
  }
  std::vector<Submission> Submissions() const {
    return Locked([&] { return m_submissions; });
  }
  std::vector<std::string> ContentIds() const {
    return Locked([&] { return m_contentIds; });
  }
  std::vector<std::string> ComponentNames() const {
    return Locked([&] { return m_componentNames; });
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    Record("QueryInterface");
    *object = this;
    return 0;
  }
  // The comma operator records the call, then yields 1. No count is kept and Release deletes
  // nothing, so the test owns the object's lifetime.
  ULONG STDMETHODCALLTYPE AddRef() override { return Record("AddRef"), 1; }
  ULONG STDMETHODCALLTYPE Release() override { return Record("Release"), 1; }

  int32_t GetPolicyContent(std::string policyId, std::string* out) override {
    Locked([&] {
      // Both lists grow under one lock, so the nth id belongs to the nth GetPolicyContent in the
      // call list.
      m_calls.push_back("GetPolicyContent");
      m_contentIds.push_back(policyId);
    });
    // Hooks run outside the lock, so they may read the accessors. This one runs after recording:
    // if it throws, the call is still listed.
    if (onGetPolicyContent) onGetPolicyContent();
    if (writesContent) *out = content;
    return 0;
  }
  void* GetComponent(const char* name) override {
    return Locked([&] {
      m_calls.push_back("GetComponent");
      // Building a std::string from a null pointer is undefined, so null is recorded as text.
      m_componentNames.push_back(name ? name : "(null)");
      return component;
    });
  }
  int32_t WriteLog(int32_t level, const char* tag, const char* format, ...) override {
    Locked([&] {
      m_calls.push_back("WriteLog");
      // The format is stored as passed and the variadic arguments are never read: "%d files" stays
      // "%d files".
      m_logs.push_back({level, tag ? tag : "(null)", format ? format : "(null)"});
    });
    return 0;
  }
  int32_t SubmitReports(std::string policyId, std::list<PolicyReport>* reports) override {
    // Runs before recording, so a hook that throws leaves neither a call nor a submission behind.
    if (onSubmitReports) onSubmitReports();
    Locked([&] {
      m_calls.push_back("SubmitReports");
      // Copies the list, so the caller may clear or reuse its own afterwards; `reports` must not
      // be null.
      m_submissions.push_back({policyId, *reports});
    });
    return 0;
  }
  int32_t GetHostTime() override {
    // As in SubmitReports, a throw here leaves the call unrecorded. A hook may also set hostTime,
    // which is read only afterwards.
    if (onGetHostTime) onGetHostTime();
    return Locked([&] {
      m_calls.push_back("GetHostTime");
      return hostTime;
    });
  }
  int32_t Reserved5() override { return Record("Reserved5"), 0; }
  int32_t Reserved6() override { return Record("Reserved6"), 0; }
  int32_t Reserved7() override { return Record("Reserved7"), 0; }
  int32_t Reserved9() override { return Record("Reserved9"), 0; }
  int32_t Reserved10() override { return Record("Reserved10"), 0; }
  int32_t Reserved12() override { return Record("Reserved12"), 0; }
  int32_t Reserved13() override { return Record("Reserved13"), 0; }
  int32_t Reserved14() override { return Record("Reserved14"), 0; }
  int32_t Reserved15() override { return Record("Reserved15"), 0; }

 private:
  void Record(const char* name) {
    Locked([&] { m_calls.push_back(name); });
  }

  // Mutable so that the const accessors can lock it.
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::vector<LogLine> m_logs;
  std::vector<Submission> m_submissions;
  std::vector<std::string> m_contentIds;
  std::vector<std::string> m_componentNames;
};

}  // namespace testing_support
