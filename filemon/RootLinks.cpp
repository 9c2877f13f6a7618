#include "filemon/RootLinks.h"

// Roots do not nest: at most one is a prefix of `path`.
std::string RootLinks::Real(const std::string& path) const {
  if (m_real.empty()) return path;
  for (size_t cut = path.size(); cut != std::string::npos && cut > 0;
       cut = path.rfind(m_separator, cut - 1)) {
    const auto it = m_real.find(path.substr(0, cut));
    if (it != m_real.end()) return it->second + path.substr(cut);
  }
  return path;
}
