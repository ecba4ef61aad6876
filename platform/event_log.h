#pragma once
// The event log: entries go to syslog (journald collects them) with the identity "DNSService",
// errors with priority LOG_ERR and notices of the service's own life (start, stop) with
// LOG_INFO; every entry is also written as one line to standard error. Safe to call from any
// thread.

#include <string>

#include "platform/program_names.h"

namespace varnel {

// Entries carry the service's name as their identity.
inline constexpr const char* kEventLogSource = kServiceName;

// Writes `message` as an error entry under `source`.
void WriteEventLogError(const std::string& message, const std::string& source = kEventLogSource);
// Writes `message` as an informational entry under `source`.
void WriteEventLogInfo(const std::string& message, const std::string& source = kEventLogSource);

}  // namespace varnel
