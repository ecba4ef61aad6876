/*
 * Removes a folder tree depth-first: a link is removed on its own, a folder's entries are gathered
 * before any is deleted so deleting does not disturb the listing, subfolders recurse, and the
 * folder itself goes last.
 */
#include "manager/delete_dir.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace varnel {

void DeleteDir(const std::string& dirName) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(dirName, error))) {
    fs::remove(dirName, error);
    return;
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dirName, error), end; !error && it != end; it.increment(error))
    entries.push_back(it->path());
  for (const auto& entry : entries) {
    std::error_code statusError;
    // symlink_status is used so a link to a folder is removed as a file and never followed into.
    if (fs::symlink_status(entry, statusError).type() == fs::file_type::directory)
      DeleteDir(entry.string());
    else
      fs::remove(entry, statusError);
  }
  fs::remove(dirName, error);
}

}  // namespace varnel
