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

}  // namespace varnel
