/*
 * Finds the running executable through /proc/self/exe and derives paths from it.
 * StatisticsFilePath follows symbolic links so that the statistics file lands beside the real
 * query database.
 */
#include "platform/program_dir.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/program_names.h"

namespace varnel {

std::string ProgramPath() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0)
    throw std::system_error(errno, std::generic_category(), "/proc/self/exe");
  path.resize(static_cast<size_t>(length));
  // A program file replaced while running reads as "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  return path;
}

std::string ProgramDirectory() {
  const std::string path = ProgramPath();
  const size_t slash = path.rfind('/');
  // A program at "/prog" has its slash at 0, and a path without a slash has none; both give "/".
  if (slash == std::string::npos || slash == 0)
    return "/";
  return path.substr(0, slash);
}

std::string ResolvedFolderOf(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path file = path;
  std::error_code error;
  // At most 8 links are followed, so a cycle of links ends; a relative target is taken from the
  // link's own folder.
  for (int hops = 0; hops < 8 && fs::is_symlink(file, error); ++hops) {
    const fs::path target = fs::read_symlink(file, error);
    if (error)
      break;
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  const fs::path resolved = fs::weakly_canonical(file, error);
  // If canonicalisation fails, the folder of the last path followed is used.
  return (error ? file : resolved).parent_path().string();
}

std::string StatisticsFilePath(const std::string& programDirectory) {
  return ResolvedFolderOf(programDirectory + "/" + kQueryDatabaseFile) + "/" + kStatisticsFile;
}

}  // namespace varnel
