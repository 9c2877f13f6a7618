// Reports about files in a user profile's local application-data folders are
// dropped: they are caches that churn constantly.
#include <string_view>

#include "framework/StringToUpper.h"
#include "policys/CPolicy.h"

namespace {
constexpr OsVersionCode kFirstNt6 = 108;  // Vista and later (109 also stands for later)
}  // namespace

bool CPolicy::IsProfileCachePath(const PolicyReport& report) {
  std::string path;
  for (const CNotifyInfo& item : report.items)
    if (item.name == "FilePath") path = item.value;  // the last one decides

  const size_t lastBackslash = path.rfind('\\');
  if (lastBackslash == std::string::npos) return false;
  std::string folder = path.substr(0, lastBackslash);
  StringToUpper(folder);

  OsVersionCode code = -1;
  int32_t servicePack = 0;
  GetOsVersionCode(&code, &servicePack);

  const auto contains = [&](std::string_view text) {
    return folder.find(text) != std::string::npos;
  };
  if (code >= kFirstNt6) return contains("APPDATA\\LOCAL") || contains("APPDATA\\LOCALLOW");
  return contains("DOCUMENTS AND SETTINGS") && contains("LOCAL SETTINGS");
}
