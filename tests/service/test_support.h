#pragma once
// Helpers of the service tests: a temporary program directory with the delivered files, free
// loopback ports, a DNS client and a fake upstream name server on loopback, and the service
// program run as a real process.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/file_util.h"
#include "tests/common/free_port.h"

namespace varnel::test {

namespace fs = std::filesystem;

using varnel::ReadFile;
using varnel::WriteFile;

// A UDP port on 127.0.0.1 that was free a moment ago.
using varnel::FreeUdpPort;

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& tag);
  ~TempDir();
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Copies the built program and the delivered files (varnel.dll, query.db, Zones/Handed) from
// the build's bin directory into `directory`.
void MakeProgramDirectory(const fs::path& directory);
// Writes one setting of `directory`/varnel.dll.
void SetSetting(const fs::path& directory, const std::string& key, const std::string& value);

// Runs a shell command line and returns its standard output.
std::string CaptureOutput(const std::string& command);

struct QueryRow {
  std::string rectime, peerip, type, domain;
};
std::vector<QueryRow> ReadQueryRows(const fs::path& queryDb);

// A DNS query in wire form (RD set) and the pieces of a reply a test looks at.
std::vector<uint8_t> BuildQuery(uint16_t id, const std::string& name, uint16_t type,
                                int questionCount = 1);
struct Reply {
  uint16_t id = 0;
  int rcode = -1;
  bool authoritative = false;
  int answerCount = 0;
};
// Sends `query` to 127.0.0.1:`port` and waits up to `timeout` for the reply.
std::optional<Reply> Ask(int port, const std::vector<uint8_t>& query,
                         std::chrono::milliseconds timeout);

// Runs a program with the given arguments and extra environment; stdout and stderr go to
// files. The current directory is "/", so nothing depends on it.
class Process {
 public:
  Process(const fs::path& program, const std::vector<std::string>& arguments,
          const fs::path& outputDirectory, const std::map<std::string, std::string>& environment);
  ~Process();  // kills the process when still running
  pid_t Pid() const { return pid_; }
  void Signal(int signal);
  // Waits for the exit; the exit code, or 128 + signal. -1 on time-out.
  int Wait(std::chrono::seconds timeout = std::chrono::seconds(60));
  // True once the process has ended (does not wait).
  bool Exited();
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
  fs::path stdout_, stderr_;
};

// Runs a program to its end; returns the exit code.
int RunToEnd(const fs::path& program, const std::vector<std::string>& arguments,
             const fs::path& outputDirectory, const std::map<std::string, std::string>& environment,
             std::string* out = nullptr, std::string* err = nullptr);

// Waits until a server on `port` answers (a query with two questions, which is not logged).
// With `process`, the answer counts only once that process holds the port (a port from
// FreeUdpPort can be taken by another test's server, which would answer in its place), and
// gives up as soon as the process has ended.
bool WaitUntilServing(int port, std::chrono::seconds timeout = std::chrono::seconds(60),
                      Process* process = nullptr);
// True when a UDP socket of process `pid` is bound to `port`.
bool ProcessHoldsUdpPort(pid_t pid, int port);

// The text of a start that failed because its port was taken: a port from FreeUdpPort() can be
// taken by another test's socket before the server binds it, so such starts are retried.
inline constexpr const char* kPortInUseText = "Address already in use";
inline constexpr int kPortAttempts = 10;

// A fake upstream name server on 127.0.0.1: answers every A question with one A record
// (`address`, TTL 300) and counts the questions it got.
class FakeUpstream {
 public:
  explicit FakeUpstream(std::string address);
  ~FakeUpstream();
  int Port() const { return port_; }
  int Questions() const { return questions_.load(); }
  void Close();

 private:
  void Serve();
  std::string address_;
  int fd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::atomic<int> questions_{0};
  std::thread thread_;
};

}  // namespace varnel::test
