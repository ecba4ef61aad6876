#include "zonefiles/internal/folder_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

namespace varnel::internal {

namespace {

// Every change to a file of the folder, and the folder itself going away.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                 IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                 IN_ONLYDIR;
// A folder on the path being renamed or removed; nothing else, so they cost nothing.
constexpr uint32_t kAncestorMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// The largest single event a read can return.
constexpr size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 16;
// How often a folder that could not be watched is tried again.
constexpr int64_t kRetryNanoseconds = 1'000'000'000;

int64_t MonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The folders above `folder` on its path: "a/b/c" gives "a/b" and "a"; "/a/b" gives "/a" and
// "/". A relative path stops at the current folder, which it follows wherever it moves.
std::vector<std::string> Ancestors(std::string folder) {
  std::vector<std::string> ancestors;
  while (folder.size() > 1 && folder.back() == '/') {
    folder.pop_back();
  }
  for (;;) {
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos) {
      break;
    }
    folder.resize(slash == 0 ? 1 : slash);
    while (folder.size() > 1 && folder.back() == '/') {
      folder.pop_back();
    }
    ancestors.push_back(folder);
    if (folder == "/") {
      break;
    }
  }
  return ancestors;
}

}  // namespace

TclFolderWatch::TclFolderWatch(std::string folder) : folder_(std::move(folder)) {}

TclFolderWatch::~TclFolderWatch() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool TclFolderWatch::IsRemoteFileSystem() const {
  struct statfs info {};
  if (::statfs(folder_.empty() ? "." : folder_.c_str(), &info) != 0) {
    return false;
  }
  // Changes made by other hosts raise no notification here.
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
    case 0x01021997UL:  // 9P
    case 0x00C36400UL:  // Ceph
    case 0x47504653UL:  // GPFS
      return true;
    default:
      return false;
  }
}

void TclFolderWatch::StopWatching() {
  if (folderWatch_ >= 0) {
    ::inotify_rm_watch(fd_, folderWatch_);
  }
  for (int watch : ancestorWatches_) {
    ::inotify_rm_watch(fd_, watch);
  }
  folderWatch_ = -1;
  ancestorWatches_.clear();
  watching_ = false;
}

bool TclFolderWatch::StartWatching(Changes& changes, Mode& mode) {
  const char* path = folder_.empty() ? "." : folder_.c_str();
  folderWatch_ = ::inotify_add_watch(fd_, path, kFolderMask);
  if (folderWatch_ < 0) {
    mode = errno == ENOENT || errno == ENOTDIR ? Mode::kNoFolder : Mode::kUnwatchable;
    return false;
  }
  // A folder reached through a symbolic link can be swapped for another by changing the
  // link, which no watch of ours would see.
  struct stat link {};
  const bool throughLink = !folder_.empty() && ::lstat(path, &link) == 0 && S_ISLNK(link.st_mode);
  if (throughLink || IsRemoteFileSystem()) {
    StopWatching();
    mode = Mode::kUnwatchable;
    return false;
  }
  for (const std::string& ancestor : Ancestors(folder_)) {
    int watch = ::inotify_add_watch(fd_, ancestor.c_str(), kAncestorMask);
    if (watch >= 0 && watch != folderWatch_) {
      ancestorWatches_.push_back(watch);
    }
  }
  watching_ = true;
  mode = Mode::kWatching;
  changes.ForgetAll();  // what happened before the watch began is unknown
  return true;
}

TclFolderWatch::Mode TclFolderWatch::Poll(Changes& changes) {
  if (watching_) {
    bool lost = false;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t length = ::read(fd_, buffer, sizeof buffer);
      if (length < 0 && errno == EINTR) {
        continue;
      }
      if (length <= 0) {
        break;  // EAGAIN: nothing queued
      }
      for (const char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        const bool ofFolder = event->wd == folderWatch_;
        // Ancestors are asked only for their renames and removals.
        const bool ofAncestor = std::find(ancestorWatches_.begin(), ancestorWatches_.end(),
                                          event->wd) != ancestorWatches_.end();
        const bool folderGone =
            ofFolder &&
            (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0;
        if ((event->mask & IN_Q_OVERFLOW) != 0 || ofAncestor || folderGone) {
          lost = true;
        } else if (ofFolder && event->len > 0) {
          changes.names.emplace_back(event->name);
          changes.renamedIn.push_back((event->mask & (IN_MOVED_TO | IN_CREATE)) != 0);
          changes.removed.push_back((event->mask & (IN_MOVED_FROM | IN_DELETE)) != 0);
        }
      }
      // A read that left room for another event emptied the queue: no second read needed.
      if (static_cast<size_t>(length) + kLargestEvent <= sizeof buffer) {
        break;
      }
    }
    if (overflowed_) {
      lost = true;
      overflowed_ = false;
    }
    if (!lost) {
      return Mode::kWatching;
    }
    StopWatching();
    changes.ForgetAll();
    lastMode_ = Mode::kUnwatchable;  // whatever comes next is a change of mode
  }

  // Not watching: the folder is missing, or notifications could not be had.
  if (disabled_) {
    return Mode::kUnwatchable;
  }
  if (lastMode_ == Mode::kUnwatchable && lastAttempt_ != 0 &&
      MonotonicNanoseconds() - lastAttempt_ < kRetryNanoseconds && !changes.everything) {
    return Mode::kUnwatchable;  // tried a moment ago
  }
  if (fd_ < 0) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }
  Mode mode = Mode::kUnwatchable;
  if (fd_ >= 0) {
    StartWatching(changes, mode);
  }
  lastAttempt_ = mode == Mode::kUnwatchable ? MonotonicNanoseconds() : 0;
  if (mode != lastMode_) {
    changes.ForgetAll();
  }
  lastMode_ = mode;
  return mode;
}

void TclFolderWatch::Disable() {
  if (watching_) {
    StopWatching();
  }
  disabled_ = true;
}

void TclFolderWatch::SimulateOverflow() {
  if (!watching_) {
    return;
  }
  char buffer[16384];
  while (::read(fd_, buffer, sizeof buffer) > 0) {
  }
  overflowed_ = true;
}

}  // namespace varnel::internal
