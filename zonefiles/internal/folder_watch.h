#pragma once
// Tells what changed in one folder since the last look, through inotify, without blocking.
//
// The kernel queues a change notification inside the system call that makes the change, so a
// change that finished before a question was sent is in the queue when the question's lookup
// drains it. The folder itself being removed, renamed or replaced, and any folder on its path
// being renamed or removed, count as "everything changed" and the folder is watched again
// from its path; so does a queue overflow. Where no notification can be had (no inotify
// instance or watch left, a network file system whose remote changes raise none, a folder
// path that is a symbolic link), Poll says so and the caller checks file identities itself.

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::internal {

class TclFolderWatch {
 public:
  enum class Mode {
    kWatching,     // every change since the last Poll is in its result
    kNoFolder,     // the path names no folder now: it holds no file
    kUnwatchable,  // no notifications: the caller must check each file itself
  };

  struct Changes {
    bool everything = false;         // forget all that is known of the folder
    std::vector<std::string> names;  // files created, changed, touched, removed or renamed
    // Per name: the notice of a file renamed or linked to that name (a replacement put in
    // place, see TclFileReplacement::Commit), or created there.
    std::vector<bool> renamedIn;
    // Per name: the notice of a file removed or renamed away from that name.
    std::vector<bool> removed;

    // Everything is to be forgotten: the names noted so far say nothing more.
    void ForgetAll() {
      everything = true;
      names.clear();
      renamedIn.clear();
      removed.clear();
    }
  };

  explicit TclFolderWatch(std::string folder);
  ~TclFolderWatch();
  TclFolderWatch(const TclFolderWatch&) = delete;
  TclFolderWatch& operator=(const TclFolderWatch&) = delete;

  const std::string& Folder() const { return folder_; }

  // Collects the changes queued since the last call and adds them to `changes`. Calls must
  // not overlap (the caller serializes them); each costs one non-blocking read while
  // watching, and one attempt to watch the folder again while it is missing.
  Mode Poll(Changes& changes);

  // Throws away every notification queued so far and acts as if the queue had overflowed:
  // the next Poll reports everything changed. Tests use it to reach the overflow path,
  // whose queue limit is a system-wide setting.
  void SimulateOverflow();

  // From now on Poll reports kUnwatchable, as where no notification can be had; tests use
  // it to reach the identity checks.
  void Disable();

 private:
  bool StartWatching(Changes& changes, Mode& mode);
  void StopWatching();
  bool IsRemoteFileSystem() const;

  std::string folder_;
  int fd_ = -1;
  bool watching_ = false;
  bool disabled_ = false;
  bool overflowed_ = false;
  int folderWatch_ = -1;
  std::vector<int> ancestorWatches_;
  Mode lastMode_ = Mode::kNoFolder;  // a new watch on an existing folder is a change
  int64_t lastAttempt_ = 0;          // when watching last failed (monotonic ns), else 0
};

}  // namespace varnel::internal
