/*
 * Formats local timestamps and appends timestamped lines to a log file, one call at a time under a
 * mutex.
 */
#include "service/debug_log.h"

#include <cstdio>

namespace varnel {

std::string FormatDebugLogTime(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  const bool midnight = local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0;
  char text[128];
  // strftime returns 0 when the text does not fit in 128 bytes, which gives an empty timestamp.
  const size_t length = std::strftime(text, sizeof text, midnight ? "%x" : "%x %X", &local);
  return std::string(text, length);
}

void DebugLog::PutLogMessage(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The file is opened per call in append mode, so each line lands at the file's current end.
  std::FILE* file = std::fopen(path_.c_str(), "ab");
  if (!file)
    return;
  const std::string line = FormatDebugLogTime(std::time(nullptr)) + " : " + message + "\r\n";
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

}  // namespace varnel
