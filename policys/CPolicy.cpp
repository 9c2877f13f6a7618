#include "policys/CPolicy.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "policys/FileEventHandler.h"

CPolicy* g_pPolicy = nullptr;

namespace {

// Every live policy, oldest first, under the event lock. Destroying one of
// several must not leave the others without events, so g_pPolicy falls back
// to the newest survivor.
std::vector<CPolicy*> g_livePolicies;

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
  std::lock_guard lock(EventLock());
  g_livePolicies.push_back(this);
  g_pPolicy = this;
}

CPolicy::~CPolicy() {
  m_pFileMon = nullptr;
  {
    // Waits for an event in progress; none reaches this object afterwards.
    std::lock_guard lock(EventLock());
    std::erase(g_livePolicies, this);
    g_pPolicy = g_livePolicies.empty() ? nullptr : g_livePolicies.back();
  }
  m_lstRules.clear();
}

int32_t CPolicy::QuerySupport(std::string id) { return id == kFileOperationPolicyId ? 200 : -1; }

const char* CPolicy::GetDisplayString(int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(std::size(kEnglish))) return nullptr;
  return (m_nLanguage == kChineseLanguage ? kChinese : kEnglish)[index];
}
