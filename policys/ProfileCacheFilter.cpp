// Reports about files in a user profile's local application-data folders are
// dropped: they are caches that churn constantly.
#include <string_view>

#include "framework/StringToUpper.h"
#include "policys/CPolicy.h"

namespace {

constexpr OsVersionCode kFirstNt6 = 108;  // Vista and later (109 also stands for later)

// Whether `text`, upper-cased a to z, contains `upper` (given in capitals).
// Searching without an upper-cased copy spares an allocation per event.
bool ContainsUpperCased(std::string_view text, std::string_view upper) {
  if (upper.size() > text.size()) return false;
  for (size_t start = 0; start + upper.size() <= text.size(); ++start) {
    size_t i = 0;
    while (i < upper.size() && UpperAscii(text[start + i]) == upper[i]) ++i;
    if (i == upper.size()) return true;
  }
  return false;
}

}  // namespace

bool CPolicy::IsProfileCachePath(const PolicyReport& report) {
  const std::string* path = nullptr;
  for (const CNotifyInfo& item : report.items)
    if (item.name == std::string_view("FilePath")) path = &item.value;  // the last one decides
  if (!path) return false;

  const size_t lastBackslash = path->rfind('\\');
  if (lastBackslash == std::string::npos) return false;
  const std::string_view folder = std::string_view(*path).substr(0, lastBackslash);

  OsVersionCode code = -1;
  int32_t servicePack = 0;
  GetOsVersionCode(&code, &servicePack);

  if (code >= kFirstNt6)
    return ContainsUpperCased(folder, "APPDATA\\LOCAL") ||
           ContainsUpperCased(folder, "APPDATA\\LOCALLOW");
  return ContainsUpperCased(folder, "DOCUMENTS AND SETTINGS") &&
         ContainsUpperCased(folder, "LOCAL SETTINGS");
}
