#pragma once
// Where the running program lives: the program directory holds the program files and the
// files both programs share (settings, query log, zones).

#include <string>

namespace varnel {

// Full path of the running executable (/proc/self/exe, links resolved). Throws
// std::system_error when it cannot be read.
std::string ProgramPath();
// The directory of ProgramPath(), without a trailing separator.
std::string ProgramDirectory();

// The folder that holds the file `path` once links are followed; a link whose file does not
// exist yet still says where that file will be.
std::string ResolvedFolderOf(const std::string& path);

// The statistics file: the service replaces it with its counters when it gets SIGUSR1, and
// the manager shows it. It lives beside the query database once links are followed, the
// folder the service always writes (where the program directory is not the service user's,
// "query.db" is a link into one that is).
inline constexpr const char* kStatisticsFile = "statistics.txt";
std::string StatisticsFilePath(const std::string& programDirectory);

}  // namespace varnel
