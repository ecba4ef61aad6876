#pragma once
// Running other programs without a shell: one that is waited for with its output collected
// (systemctl), and the pieces the built-in launcher uses to start a detached service.

#include <string>
#include <vector>

namespace varnel {

struct CommandResult {
  int exitCode = -1;  // 128 + signal number when a signal ended it
  std::string output;
  std::string errors;
};

// Runs arguments[0] (looked up on PATH when it holds no '/') with the arguments, standard
// input on /dev/null, and collects its standard output and error. Throws ServiceControlError
// when it cannot be started.
CommandResult RunProgram(const std::vector<std::string>& arguments);

// The full path of `program` on PATH (unchanged when it holds a '/'); found before a fork,
// since a forked child may only make async-signal-safe calls. Throws ServiceControlError.
std::string FindOnPath(const std::string& program);

// In a forked child before exec: unblocks and resets the signals a service program handles,
// and marks every descriptor above 2 close-on-exec.
void PrepareChildForExec();

// Opens two close-on-exec pipes; on failure neither stays open. Throws ServiceControlError.
void OpenPipes(int first[2], int second[2]);

// Reads exactly `size` bytes; false on end of file or error.
bool ReadAll(int fd, void* buffer, size_t size);

}  // namespace varnel
