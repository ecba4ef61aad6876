#pragma once
// The event log: error entries go to syslog (journald collects them) with the identity
// "DNSService" and priority LOG_ERR, and every entry is also written as one line to standard
// error. Safe to call from any thread.

#include <string>

namespace varnel {

inline constexpr const char* kEventLogSource = "DNSService";

// Writes `message` as an error entry under `source`.
void WriteEventLogError(const std::string& message, const std::string& source = kEventLogSource);

}  // namespace varnel
