#include "platform/program_dir.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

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
  if (slash == std::string::npos || slash == 0)
    return "/";
  return path.substr(0, slash);
}

}  // namespace varnel
