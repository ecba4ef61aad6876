/*
 * Starts other programs directly with fork and execve, and for RunProgram waits for them while
 * collecting both output streams. The path is resolved with FindOnPath and the pipes are opened
 * with OpenPipes before the fork, so the child only resets its signals, redirects its descriptors
 * and execs. The parent drains both pipes with poll until each reaches end of file, and only then
 * reaps the child, so a child that fills a pipe is never left blocked.
 */
#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/service_state.h"

extern char** environ;

namespace varnel {

// Signals that are blocked or ignored here would stay that way after execve, so the mask is
// emptied and these signals get their default actions back.
void PrepareChildForExec() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE, SIGCHLD, SIGQUIT}) {
    ::signal(signal, SIG_DFL);
  }
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

std::string FindOnPath(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return program;
  const char* path = std::getenv("PATH");
  std::stringstream directories(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    // An empty entry is the current directory.
    std::string candidate = directory.empty() ? std::string(1, '.') : directory;
    candidate += '/';
    candidate += program;
    // The first executable match wins; PATH "/opt/x::/usr/bin" with "ls" tries "/opt/x/ls", then
    // "./ls", then "/usr/bin/ls".
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  throw ServiceControlError("Cannot find the program \"" + program + "\" on PATH.");
}

void OpenPipes(int first[2], int second[2]) {
  if (::pipe2(first, O_CLOEXEC) != 0)
    throw ServiceControlError(ErrnoText("pipe", errno));
  if (::pipe2(second, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(first[0]);
    ::close(first[1]);
    throw ServiceControlError(ErrnoText("pipe", error));
  }
}

bool ReadAll(int fd, void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t length = ::read(fd, static_cast<char*>(buffer) + done, size - done);
    if (length < 0 && errno == EINTR)
      continue;
    // Zero bytes before `size` is reached means the writer closed early.
    if (length <= 0)
      return false;
    done += static_cast<size_t>(length);
  }
  return true;
}

CommandResult RunProgram(const std::vector<std::string>& arguments) {
  const std::string program = FindOnPath(arguments.at(0));
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int out[2];
  int err[2];
  OpenPipes(out, err);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    for (int fd : {out[0], out[1], err[0], err[1]})
      ::close(fd);
    throw ServiceControlError(ErrnoText("fork", error));
  }
  if (child == 0) {
    PrepareChildForExec();
    // Standard input reads as end of file at once; if /dev/null cannot be opened, descriptor 0
    // stays as inherited.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0)
      ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  CommandResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* targets[2] = {&result.output, &result.errors};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      const ssize_t length = ::read(fds[i].fd, buffer, sizeof buffer);
      // End of file, or a read error other than EINTR, closes that pipe and decrements `open`, and
      // the loop ends once both pipes are closed.
      if (length > 0) {
        targets[i]->append(buffer, static_cast<size_t>(length));
      } else if (length == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const auto& fd : fds) {
    if (fd.fd >= 0)
      ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) gives 137, and a failed execve in the child exits with 127.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace varnel
