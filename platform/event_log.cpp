/*
 * Writes each entry to syslog and to standard error under one shared mutex, reopening the syslog
 * connection only when the source differs from the previous call's.
 */
#include "platform/event_log.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace varnel {

namespace {

std::mutex& EventLogMutex() {
  static std::mutex mutex;
  return mutex;
}

void WriteEventLog(int priority, const std::string& message, const std::string& source) {
  std::lock_guard<std::mutex> lock(EventLogMutex());
  // openlog keeps the identity pointer, so it must outlive the call.
  static std::string identity;
  // closelog comes before the identity string changes, so syslog never holds a pointer into text
  // being replaced.
  if (identity != source) {
    closelog();
    identity = source;
    openlog(identity.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  }
  syslog(priority, "%s", message.c_str());
  std::fprintf(stderr, "%s: %s\n", source.c_str(), message.c_str());
  std::fflush(stderr);
}

}  // namespace

void WriteEventLogError(const std::string& message, const std::string& source) {
  WriteEventLog(LOG_ERR, message, source);
}

void WriteEventLogInfo(const std::string& message, const std::string& source) {
  WriteEventLog(LOG_INFO, message, source);
}

}  // namespace varnel
