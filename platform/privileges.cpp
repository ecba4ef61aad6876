/*
 * Looks up a system user with the reentrant passwd call and switches the process to that user,
 * checking each step and throwing on the first that fails.
 */
#include "platform/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace varnel {

namespace {

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void Check(bool holds, const char* what) {
  if (!holds)
    throw std::runtime_error(std::string("Privileges not dropped: ") + what);
}

}  // namespace

std::optional<SystemUser> FindSystemUser(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system gives no size; the buffer then starts at 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer is too small, so it doubles and retries; a missing user or any other
  // error leaves found null and gives nothing.
  while (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr)
    return std::nullopt;
  return SystemUser{found->pw_uid, found->pw_gid};
}

void RunAsUser(const SystemUser& user) {
  // glibc applies each of these to every thread of the process.
  if (::setgroups(0, nullptr) != 0)
    ThrowErrno("setgroups");
  Check(::getgroups(0, nullptr) == 0, "supplementary groups remain");
  // Groups change before the user id because once it is no longer root, the group ids can no
  // longer be changed.
  if (::setresgid(user.gid, user.gid, user.gid) != 0)
    ThrowErrno("setresgid");
  gid_t realGid = 0, effectiveGid = 0, savedGid = 0;
  Check(::getresgid(&realGid, &effectiveGid, &savedGid) == 0 && realGid == user.gid &&
            effectiveGid == user.gid && savedGid == user.gid,
        "group id unchanged");
  if (::setresuid(user.uid, user.uid, user.uid) != 0)
    ThrowErrno("setresuid");
  uid_t realUid = 0, effectiveUid = 0, savedUid = 0;
  Check(::getresuid(&realUid, &effectiveUid, &savedUid) == 0 && realUid == user.uid &&
            effectiveUid == user.uid && savedUid == user.uid,
        "user id unchanged");
  // For a target uid of 0 the process stays root, so these checks are skipped.
  if (user.uid != 0) {
    Check(::setuid(0) != 0 && ::seteuid(0) != 0, "root can be regained");
    // Passes when setgid(0) fails, or when the user's own group is 0.
    Check(::setgid(0) != 0 || user.gid == 0, "the root group can be regained");
  }
}

}  // namespace varnel
