// The folders fanotify names by their file handles, opened again: a
// descriptor kept on each file system met, through which a handle is
// opened (CAP_DAC_READ_SEARCH). Shared with the questions the delivery's
// thread asks later, which keep it alive: safe to use from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

class FolderHandles {
 public:
  FolderHandles() = default;
  FolderHandles(const FolderHandles&) = delete;
  FolderHandles& operator=(const FolderHandles&) = delete;
  ~FolderHandles();

  // Keeps a descriptor on the file system of the open folder `fd`; false,
  // with the reason in `error`, where it gives no handles.
  bool Keep(int fd, std::string& error);
  // The same where the folder's key (see FolderKeyOf) is known already.
  bool Keep(int fd, std::string_view key, std::string& error);
  // The folder the key (see FolderKey) names, opened with `flags`; -1
  // where it cannot be (gone, or on a file system not kept).
  int Open(std::string_view key, int flags) const;
  // Its path now; empty where it cannot be opened.
  std::string PathOf(std::string_view key) const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, int, std::less<>> m_fileSystems;  // fsid -> a descriptor on it
};
