/*
 * Opens output files without following a symbolic link at the path, then writes, measures and
 * truncates them through the descriptor. NativeOpen picks the mode, and OpenNoFollow either
 * creates the file with it or appends to an existing one, whose mode and group it leaves alone and
 * at most warns about. ResolveOutputGroup has to fill in the access record before the open for a
 * named group to count.
 */
#include "platform/OutputFile.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace platform {

namespace {

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Opens without following a link at the path; creates a missing file with
// exactly `mode` (the umask could narrow it: 0640 under 077) and `group`.
int OpenNoFollow(const std::string& path, mode_t mode, const OutputAccess& access,
                 std::string* error, std::string* warning) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  // Creating and opening are separate steps, so that only a file made here has its group and mode
  // set. Another process can remove the file between the two, hence up to three rounds.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      // A user id of -1 leaves the owner as it is; only the group changes.
      const bool given = !access.groupId || fchown(fd, static_cast<uid_t>(-1),
                                                   static_cast<gid_t>(*access.groupId)) == 0;
      if (!given || fchmod(fd, mode) != 0) {
        *error = path + ": cannot set the file's " + (given ? "mode" : "group") + ": " +
                 ErrorText(errno);
        close(fd);
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) break;
    fd = open(path.c_str(), kFlags);
    if (fd >= 0) {
      struct stat st {};
      if (warning && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Permission bits outside `mode` count as wider: an existing 0644 against 0600 leaves
        // 0044, so a warning is due.
        const bool widerMode = (st.st_mode & 0777 & ~mode) != 0;
        // Group permissions matter when the file's group is not the chosen one; with no group
        // chosen, any group permission counts.
        const bool otherGroup =
            (st.st_mode & 0070) != 0 && (!access.groupId || st.st_gid != *access.groupId);
        if (widerMode || otherGroup) {
          *warning = path + ": mode " + OctalMode(st.st_mode) + ", group " +
                     std::to_string(st.st_gid) + ": more users may read it than fomon lets " +
                     "read the outputs it creates (" + OctalMode(mode) +
                     (access.groupId ? ", group " + std::to_string(*access.groupId) : "") +
                     "); left as it is";
        }
      }
      return fd;
    }
    if (errno == ELOOP) {
      *error = path + " is a symbolic link; refusing to write through it";
      return -1;
    }
    if (errno != ENOENT) break;  // removed between the two opens: try again
  }
  *error = path + ": cannot open for writing: " + ErrorText(errno);
  return -1;
}

}  // namespace

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r returns its text, which may not be the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

bool ResolveOutputGroup(const std::string& name, OutputAccess* access, std::string* error) {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct group entry {};
  struct group* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit, so the buffer doubles and the lookup is repeated; any
  // other result ends the loop.
  while ((rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (rc != 0) {
    *error = "cannot look up the group \"" + name + "\": " + ErrorText(rc);
    return false;
  }
  // An unknown group can come back as success with a null result, so it is told apart from a
  // failed lookup.
  if (!found) {
    *error = "no group named \"" + name + "\"";
    return false;
  }
  access->groupId = static_cast<uint32_t>(found->gr_gid);
  return true;
}

OutputFile::~OutputFile() {
  // A descriptor that is not owned is left open.
  if (m_native && m_native->owned && m_native->fd >= 0) close(m_native->fd);
}

int OutputFile::NativeOpen(const std::string& path, const OutputAccess& access, std::string* error,
                           std::string* warning) {
  // Group members may read the file only when a group was chosen; otherwise it is the owner's
  // alone.
  return OpenNoFollow(path, access.groupId ? 0640 : 0600, access, error, warning);
}

// May write less than asked: if 40 of 100 bytes went out, 40 is returned and the rest is left to
// the caller. Only an interrupted call is repeated here.
long long OutputFile::NativeWrite(Native& native, const char* data, size_t size, int* error) {
  for (;;) {
    const ssize_t count = write(native.fd, data, size);
    if (count > 0) return count;
    if (count < 0 && errno == EINTR) continue;
    // Nothing written without an error: a full file system by another name.
    *error = count < 0 ? errno : ENOSPC;
    return -1;
  }
}

long long OutputFile::NativeSize(Native& native) {
  struct stat st {};
  // Anything but a regular file, such as a pipe, has no meaningful size and gives -1.
  if (fstat(native.fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

bool OutputFile::NativeTruncate(Native& native, long long size) {
  while (ftruncate(native.fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Compares device and inode of the open file with what the path names now, so a renamed or
// replaced file is noticed. lstat makes a link put at the path count as another file. When a check
// fails for a reason other than a missing path, the answer stays true.
bool OutputFile::StillAtPath() const {
  if (m_standardOutput) return true;
  struct stat open {
  }, named{};
  if (fstat(m_native->fd, &open) != 0) return true;
  if (lstat(m_path.c_str(), &named) != 0) return errno != ENOENT && errno != ENOTDIR;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace platform
