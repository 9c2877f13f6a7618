// The file-monitor component "IAFileMon" that the host lends the policy:
// real file-system watching that matches paths against the policy's rules
// and delivers one event at a time from a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filemon/EventMarks.h"
#include "policys/IFileMonComponent.h"

struct FileMonitorOptions {
  // Files never reported: the agent's own outputs and log (a store's
  // journal files next to it count as the store). Known by what they are,
  // not by how a path spells them: a name in its folder (found through any
  // link or relative path, and again after a rotation there), and the file
  // itself, still the agent's when it is moved to another name.
  std::vector<std::string> excludedPaths;
  // Paths never reported either: patterns where "*" matches any run of
  // characters, separators included, compared without case (A to Z, and
  // every letter where the file system ignores case).
  std::vector<std::string> excludePatterns;
  // Where the component keeps its record of the watched trees across runs,
  // so that a start reports what changed while the agent was not running;
  // empty: no record, and such changes are not reported. Its files count
  // among the agent's own.
  std::string stateFolder;
  // Added and modified files up to this size are reported with the SHA-256
  // of their content (EventMarks::sha256); 0: no hashes. Where the build
  // cannot hash, the start says so.
  uint64_t hashLimit = 0;
  // Where the component says what it cannot do (a folder it cannot watch).
  std::function<void(const std::string&)> log;
  // Wraps each delivery: calling `policy` with `event` delivers it, on this
  // thread. The host learns so which event the policy's report comes from.
  // Null: the policy is called directly.
  std::function<void(FileMonRecord& event, const EventMarks& marks, FileMonEventCallback policy)>
      aroundDelivery;
  // Linux: who is told. The operations come from inotify; who did them
  // from fanotify, marked on the watched folders. kAuto: where fanotify can
  // be used (CAP_SYS_ADMIN), else no one is named; kFanotify: always, a
  // start refusing where it cannot; kInotify: never. The choice is logged
  // at each start.
  enum class Watcher { kAuto, kInotify, kFanotify };
  Watcher watcher = Watcher::kAuto;
  // Linux, where fanotify names who reads: where a copy's source may be.
  // kTrees: in the watched folders, whose reads alone are heard;
  // kFileSystems: anywhere on the file systems the trees are on, at the
  // cost of hearing of every read there.
  enum class CopySources { kTrees, kFileSystems };
  CopySources copySources = CopySources::kTrees;
  // Tests only: runs before each read of the system's notifications, on the
  // thread about to read, so a test can hold the reading back.
  std::function<void()> beforeRead;
  // Tests only, Linux: who reads the kernel's notifications. kAdaptive: the
  // watcher thread itself, and a reader thread while the watcher falls
  // behind; the others keep to one of them throughout.
  enum class Reading { kAdaptive, kWatcherOnly, kReaderOnly };
  Reading reading = Reading::kAdaptive;
  // Tests only, Linux: told when the reader thread takes the reading over
  // (true) and when it hands it back to the watcher (false), with the
  // reading's lock held: it must not call the component.
  std::function<void(bool reader)> onReadingMoved;
  // Tests only: watches beyond this many fail as at the system's limit of
  // watches (0: the system's own limit).
  size_t watchLimit = 0;
  // Tests only: runs on the watcher thread before it watches `folder`, the
  // nearest existing folder of an absent root, for the root's next folder.
  std::function<void(const std::string& folder)> beforeAwait;
};

// What the watcher watches now, for the host to tell.
struct FileMonitorState {
  size_t foldersWatched = 0;
  size_t foldersNotWatched = 0;  // left out for the system's limit of watches
  size_t rootsAbsent = 0;        // rules' folders not there, waited for
  // Who acted, where it is told: the folders marked for it, and the
  // processes known (each let go of once it has exited).
  size_t foldersMarked = 0;
  size_t processesKnown = 0;
};

class FileMonitor : public IFileMonComponent {
 public:
  // The system's watcher; null where there is none yet.
  static std::unique_ptr<FileMonitor> Create(FileMonitorOptions options);
  virtual ~FileMonitor() = default;

  // Ends watching; returns when no event callback runs or will run.
  virtual void StopAndWait() = 0;

  // Safe to call from any thread.
  virtual FileMonitorState State() const = 0;
  // Why the last Start failed (logged too); empty when it did not.
  std::string StartFailure() const {
    std::lock_guard lock(m_failureMutex);
    return m_startFailure;
  }

  // Code 2 ends watching.
  int32_t Control(int32_t code) override {
    if (code == 2) StopAndWait();
    return 0;
  }

  // The host owns the component: counting is a formality.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = static_cast<IFileMonComponent*>(this);
    return 0;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

 protected:
  // Start sets it; the host may ask from another thread.
  void SetStartFailure(const std::string& failure) {
    std::lock_guard lock(m_failureMutex);
    m_startFailure = failure;
  }

 private:
  mutable std::mutex m_failureMutex;
  std::string m_startFailure;
};
