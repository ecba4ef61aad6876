#pragma once
// The service's debug log "debuglog.txt" in the program directory: one line per message,
// "<local date and time> : <message>" ending with CR LF. Calls are serialized, so each line is
// written whole, and the file is opened and closed for every line.

#include <ctime>
#include <mutex>
#include <string>

#include "platform/program_names.h"

namespace varnel {

class DebugLog {
 public:
  explicit DebugLog(std::string path) : path_(std::move(path)) {}

  // Appends one line (creating the file when missing). A file that cannot be written loses
  // the line; the caller goes on.
  void PutLogMessage(const std::string& message);

  const std::string& Path() const { return path_; }

 private:
  std::mutex mutex_;
  std::string path_;
};

// The local date and time as the environment's locale writes them ("%x %X"); the time is left
// out at exactly midnight.
std::string FormatDebugLogTime(std::time_t time);

}  // namespace varnel
