// Rules' folders reached through links: each root is known by its rule's
// spelling, which is what the rules match and the reports carry, and asked
// about at the real folder its links led to when it was armed.
#pragma once

#include <string>
#include <unordered_map>

class RootLinks {
 public:
  explicit RootLinks(char separator) : m_separator(separator) {}

  // `spelled`, a root, is the folder `real`.
  void Link(const std::string& spelled, const std::string& real) { m_real[spelled] = real; }
  void Unlink(const std::string& spelled) { m_real.erase(spelled); }
  void Clear() { m_real.clear(); }

  // Where `path`, spelled as its root's rule does, is on disk.
  std::string Real(const std::string& path) const;

 private:
  char m_separator;
  std::unordered_map<std::string, std::string> m_real;
};
