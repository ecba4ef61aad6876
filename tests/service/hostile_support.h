#pragma once
// Helpers of the hostile-input and fault tests: the service program run in a temporary program
// directory, a scriptable upstream on loopback, raw datagrams and the process's memory figures.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace varnel::test {

using Bytes = std::vector<uint8_t>;

// A name in wire form from its labels (each label's bytes as they are, any byte value).
Bytes EncodeName(const std::vector<std::string>& labels);
// A query (RD set) for the name with these labels.
Bytes QueryFor(uint16_t id, const std::vector<std::string>& labels, uint16_t type = 1);
// The labels of a dotted name.
std::vector<std::string> Labels(const std::string& dottedName);

// An upstream on 127.0.0.1 whose reply to each query is chosen by `respond` (nothing: silent).
class ScriptedUpstream {
 public:
  using Responder = std::function<std::optional<Bytes>(const Bytes& query)>;
  explicit ScriptedUpstream(Responder respond);
  ~ScriptedUpstream();
  int Port() const { return port_; }
  int Questions() const { return questions_.load(); }
  std::string Server() const { return "127.0.0.1#" + std::to_string(port_); }

  // Replies: one A record with `address` (TTL 300) for any question; silent; random bytes;
  // the question echoed with this response code and no records.
  static Responder AnswerA(const std::string& address);
  static Responder Silent();
  static Responder Garbage();
  static Responder WithRcode(int rcode);

 private:
  void Serve();
  Responder respond_;
  int fd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::atomic<int> questions_{0};
  std::thread thread_;
};

// The service program in its own temporary program directory.
class ServiceRun {
 public:
  explicit ServiceRun(const std::string& tag);
  const fs::path& Dir() const { return dir_.Path(); }
  fs::path CacheDir() const { return dir_.Path() / "Zones" / "Cached"; }
  int Port() const { return port_; }
  void Set(const std::string& key, const std::string& value) { SetSetting(Dir(), key, value); }
  // Starts the program and waits until it serves (a start that lost its port is repeated on a
  // new port); nullptr with a test failure when it does not serve.
  std::unique_ptr<Process> Start();
  // SIGTERM and the exit code (-1: still running after `timeout`).
  static int Stop(Process& process, std::chrono::seconds timeout = std::chrono::seconds(60));
  // kdig against the service; its whole output.
  std::string Kdig(const std::string& arguments) const;

 private:
  TempDir dir_;
  int port_ = 0;
};

// Sends datagrams to 127.0.0.1:port from one socket without waiting for replies; replies are
// read and counted in the background.
class Blaster {
 public:
  explicit Blaster(int port);
  ~Blaster();
  void Send(const Bytes& datagram);
  uint64_t Sent() const { return sent_; }
  uint64_t Replies() const { return replies_.load(); }

 private:
  int fd_ = -1;
  int stopFd_ = -1;
  uint64_t sent_ = 0;
  std::atomic<uint64_t> replies_{0};
  std::thread reader_;
};

// A field of /proc/<pid>/status in kB (VmHWM, VmRSS), -1 when absent.
long ProcessStatusKb(pid_t pid, const std::string& field);
// "SELECT" result of PRAGMA integrity_check on a SQLite file.
std::string IntegrityCheck(const fs::path& database);

}  // namespace varnel::test
