#include "policys/CPolicy.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

CPolicy* g_pPolicy = nullptr;

namespace {

// The live-policy lock: held only briefly, never across a host call, so a
// host may create and destroy policies from inside the event's host calls.
std::mutex g_liveMutex;
// Every live policy, oldest first. Destroying one of several must not leave
// the others without events, so g_pPolicy falls back to the newest survivor.
std::vector<CPolicy*> g_livePolicies;
// The policy the event in progress uses, and the thread delivering it.
CPolicy* g_eventPolicy = nullptr;
std::thread::id g_eventThread;
std::condition_variable g_eventEnded;

const char* const kEnglish[] = {
    "Succeeded", "File Path", "File Operations", "Time", "Monitor the File Operation",
};

// GBK: 成功, 文件路径, 文件操作, 时间, 监视文件操作
const char* const kChinese[] = {
    "\xB3\xC9\xB9\xA6",
    "\xCE\xC4\xBC\xFE\xC2\xB7\xBE\xB6",
    "\xCE\xC4\xBC\xFE\xB2\xD9\xD7\xF7",
    "\xCA\xB1\xBC\xE4",
    "\xBC\xE0\xCA\xD3\xCE\xC4\xBC\xFE\xB2\xD9\xD7\xF7",
};

constexpr int32_t kChineseLanguage = 1;

}  // namespace

CPolicy::CPolicy() {
  std::lock_guard lock(g_liveMutex);
  g_livePolicies.push_back(this);
  g_pPolicy = this;
}

CPolicy::~CPolicy() {
  m_pFileMon = nullptr;
  {
    std::unique_lock lock(g_liveMutex);
    std::erase(g_livePolicies, this);
    g_pPolicy = g_livePolicies.empty() ? nullptr : g_livePolicies.back();
    // No later event can find this object; wait for one that already uses
    // it. On the event's own thread the event uses another policy: the host
    // must not destroy the one whose event it is from inside its calls.
    if (g_eventThread != std::this_thread::get_id())
      g_eventEnded.wait(lock, [this] { return g_eventPolicy != this; });
  }
  m_lstRules.clear();
}

CPolicy* AcquireEventPolicy() {
  std::lock_guard lock(g_liveMutex);
  g_eventPolicy = g_pPolicy;
  g_eventThread = std::this_thread::get_id();
  return g_eventPolicy;
}

void ReleaseEventPolicy() {
  {
    std::lock_guard lock(g_liveMutex);
    g_eventPolicy = nullptr;
    g_eventThread = {};
  }
  g_eventEnded.notify_all();
}

int32_t CPolicy::QuerySupport(std::string id) { return id == kFileOperationPolicyId ? 200 : -1; }

const char* CPolicy::GetDisplayString(int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(std::size(kEnglish))) return nullptr;
  return (m_nLanguage == kChineseLanguage ? kChinese : kEnglish)[index];
}
