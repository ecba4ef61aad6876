#pragma once
// Giving up root for good: a process started as root opens what needs root (ports below 1024,
// its files), then runs on as an unprivileged system user.

#include <sys/types.h>

#include <optional>
#include <string>

namespace varnel {

struct SystemUser {
  uid_t uid = 0;
  gid_t gid = 0;  // the user's primary group
};

// The user `name` from the user database, or nothing when it does not exist.
std::optional<SystemUser> FindSystemUser(const std::string& name);

// Runs the whole process (every thread) as `user` from here on: supplementary groups dropped,
// then the group id, then the user id (real, effective and saved), each checked; then checks
// that the user id cannot be changed back to root. Throws std::system_error (or
// std::runtime_error for a check that fails without an errno) on the first step that fails.
void RunAsUser(const SystemUser& user);

}  // namespace varnel
