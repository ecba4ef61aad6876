/*
 * Helpers the program tests share: a scratch directory laid out like an installed program,
 * settings written into the SQLite file named varnel.dll beside it, DNS queries built by hand and
 * sent over UDP to loopback, child processes whose output goes to files, a readiness check through
 * /proc, and a fake upstream that answers on its own thread. Tests typically call
 * MakeProgramDirectory, then SetSetting, then start a Process and call WaitUntilServing before
 * asking or signalling. A Process records its exit once in exited_ and exitCode_, which Wait,
 * Exited and the destructor share.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/settings.h"
#include "platform/sqlite_db.h"

extern char** environ;

namespace varnel::test {

// The process id and a random number keep concurrent runs apart; remove_all clears any leftover of
// the same name before the directory is created.
TempDir::TempDir(const std::string& tag) {
  std::random_device random;
  path_ = fs::temp_directory_path() /
          ("varnel-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed cleanup from throwing out of a destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// copy_file without options throws when the target exists, so the directory must not already hold
// these files.
void MakeProgramDirectory(const fs::path& directory) {
  const fs::path bin = VARNEL_BIN_DIR;
  fs::create_directories(directory / "Zones");
  fs::copy_file(bin / "VarnelServer", directory / "VarnelServer");
  fs::copy_file(bin / "varnel.dll", directory / "varnel.dll");
  fs::copy_file(bin / "query.db", directory / "query.db");
  fs::copy(bin / "Zones" / "Handed", directory / "Zones" / "Handed", fs::copy_options::recursive);
}

void SetSetting(const fs::path& directory, const std::string& key, const std::string& value) {
  // Each call opens the database anew, so a value written before a Process starts is what the
  // child reads; tests rewrite the port on each start attempt.
  SqliteDatabase db((directory / "varnel.dll").string());
  write_to_config(db, key, value);
}

std::vector<QueryRow> ReadQueryRows(const fs::path& queryDb) {
  SqliteDatabase db(queryDb.string());
  // Ordering by rowid returns the rows in insertion order.
  auto query = db.Prepare("select rectime, peerip, type, domain from dnsquery order by rowid");
  std::vector<QueryRow> rows;
  while (query.Step()) {
    rows.push_back({query.Text(0), query.Text(1), query.Text(2), query.Text(3)});
  }
  return rows;
}

std::vector<uint8_t> BuildQuery(uint16_t id, const std::string& name, uint16_t type,
                                int questionCount) {
  // The header holds the id big-endian and flags 0x01 0x00, which set only RD. The question count
  // fills one byte, so it must stay below 256.
  std::vector<uint8_t> query = {static_cast<uint8_t>(id >> 8),
                                static_cast<uint8_t>(id),
                                0x01,
                                0x00,
                                0,
                                static_cast<uint8_t>(questionCount),
                                0,
                                0,
                                0,
                                0,
                                0,
                                0};
  for (int i = 0; i < questionCount; ++i) {
    std::stringstream labels(name);
    std::string label;
    while (std::getline(labels, label, '.')) {
      query.push_back(static_cast<uint8_t>(label.size()));
      query.insert(query.end(), label.begin(), label.end());
    }
    query.push_back(0);
    query.push_back(static_cast<uint8_t>(type >> 8));
    query.push_back(static_cast<uint8_t>(type));
    query.push_back(0);
    query.push_back(1);
  }
  return query;
}

std::optional<Reply> Ask(int port, const std::vector<uint8_t>& query,
                         std::chrono::milliseconds timeout) {
  // A fresh socket per query means any reply received belongs to this exchange.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&address),
           sizeof address);
  pollfd waiting{fd, POLLIN, 0};
  std::optional<Reply> reply;
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) == 1) {
    uint8_t buffer[4096];
    const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
    // Anything shorter than a 12-byte header gives no reply. Otherwise the fields come from the id
    // in bytes 0-1, the rcode in the low nibble of byte 3, the 0x04 bit of byte 2 (TC) and the
    // answer count in bytes 6-7.
    if (length >= 12) {
      reply = Reply{static_cast<uint16_t>(buffer[0] << 8 | buffer[1]), buffer[3] & 0x0F,
                    (buffer[2] & 0x04) != 0, buffer[6] << 8 | buffer[7]};
    }
  }
  ::close(fd);
  return reply;
}

Process::Process(const fs::path& program, const std::vector<std::string>& arguments,
                 const fs::path& outputDirectory,
                 const std::map<std::string, std::string>& environment)
    : stdout_(outputDirectory / "stdout.txt"), stderr_(outputDirectory / "stderr.txt") {
  std::vector<std::string> argumentTexts{program.string()};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(argumentTexts.size() + 1);
  for (auto& text : argumentTexts)
    argv.push_back(text.data());
  argv.push_back(nullptr);

  std::vector<std::string> environmentTexts;
  // Inherited variables are kept unless `environment` names the same key; the overrides are
  // appended afterwards, so each key appears once.
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string key = text.substr(0, text.find('='));
    if (!environment.count(key))
      environmentTexts.push_back(text);
  }
  for (const auto& [key, value] : environment)
    environmentTexts.push_back(std::string(key).append("=").append(value));
  std::vector<char*> envp;
  envp.reserve(environmentTexts.size() + 1);
  for (auto& text : environmentTexts)
    envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty. Both output files are truncated, so a later Process in the same
  // directory replaces an earlier one's output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The child starts in "/", so a relative path inside it resolves against the root, not the test
  // directory.
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  // posix_spawn does not search PATH, and it returns the error number itself rather than setting
  // errno.
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

Process::~Process() {
  // Killing and reaping an unfinished child stops it outliving the test or staying a zombie.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Process::Signal(int signal) {
  ::kill(pid_, signal);
}

int Process::Wait(std::chrono::seconds timeout) {
  if (exited_)
    return exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      // A death by signal reads as 128 plus the signal number, e.g. SIGKILL (9) gives 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // -1 means the deadline passed with the child still running; a later Wait or Exited can still
  // reap it.
  return -1;
}

bool Process::Exited() {
  if (exited_)
    return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_)
    return false;
  exited_ = true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::string Process::Stdout() const {
  return ReadFile(stdout_);
}
std::string Process::Stderr() const {
  return ReadFile(stderr_);
}

int RunToEnd(const fs::path& program, const std::vector<std::string>& arguments,
             const fs::path& outputDirectory, const std::map<std::string, std::string>& environment,
             std::string* out, std::string* err) {
  Process process(program, arguments, outputDirectory, environment);
  const int code = process.Wait();
  if (out)
    *out = process.Stdout();
  if (err)
    *err = process.Stderr();
  return code;
}

bool ProcessHoldsUdpPort(pid_t pid, int port) {
  // The socket inodes bound to the port, from the system's table of UDP sockets.
  std::vector<std::string> inodes;
  // The local address column looks like "0100007F:1F90", and the hex after the colon is the port,
  // here 0x1F90 = 8080. Both the IPv4 and IPv6 tables are searched.
  for (const char* tableFile : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream table(tableFile);
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.find(':');
      if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        inodes.push_back("socket:[" + inode + "]");
    }
  }
  // Any of them among the process's open files.
  std::error_code error;
  // Each open descriptor links to "socket:[inode]" for sockets. If the process is gone, the
  // iteration fails and the result is false.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && std::find(inodes.begin(), inodes.end(), target.string()) != inodes.end())
      return true;
  }
  return false;
}

bool WaitUntilServing(int port, std::chrono::seconds timeout, Process* process) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Any reply to this two-question probe counts, even an error. When a process is given, it must
  // also hold the port itself, so another program on that port does not count.
  const auto probe = BuildQuery(0x7777, "probe.test", 1, 2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Ask(port, probe, std::chrono::milliseconds(200)) &&
        (!process || ProcessHoldsUdpPort(process->Pid(), port)))
      return true;
    // Returning as soon as the child exits lets the caller read why, such as a port already in
    // use.
    if (process && process->Exited())
      return false;
  }
  return false;
}

FakeUpstream::FakeUpstream(std::string address) : address_(std::move(address)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free loopback port, which getsockname then reads back.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    throw std::runtime_error("cannot bind the fake upstream");
  }
  socklen_t length = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  // The eventfd lets Close wake the blocking poll in Serve.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
}

FakeUpstream::~FakeUpstream() {
  Close();
}

void FakeUpstream::Close() {
  // Close runs once: after the join the thread is no longer joinable. The sockets are closed only
  // after the join, so Serve never polls a closed descriptor.
  if (!thread_.joinable())
    return;
  const uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(fd_);
  ::close(stopFd_);
}

void FakeUpstream::Serve() {
  in_addr answerAddress{};
  ::inet_pton(AF_INET, address_.c_str(), &answerAddress);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0)
      continue;
    // The stop event is checked before data, so queries still pending at shutdown go unanswered.
    if (fds[1].revents)
      return;
    uint8_t query[512];
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t length =
        ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (length < 12)
      continue;
    // The question ends after its name and four bytes of type and class.
    size_t end = 12;
    // Walk the labels to the zero byte, then add 5 for that byte plus type and class. For
    // "a.test", end goes 12, 14, 19, and with query[19] = 0 it ends at 24.
    while (end < static_cast<size_t>(length) && query[end] != 0)
      end += query[end] + 1;
    end += 5;
    if (end > static_cast<size_t>(length))
      continue;
    // Only well-formed questions are counted, and only the first question is echoed.
    questions_.fetch_add(1);
    std::vector<uint8_t> reply(query, query + end);
    reply[2] = 0x81;  // QR, RD
    reply[3] = 0x80;  // RA, no error
    reply[4] = 0;
    reply[5] = 1;
    reply[6] = 0;
    reply[7] = 1;  // one answer
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    // The owner name is copied from the question, including its zero byte. It is followed by type
    // A, class IN, TTL 0x12C = 300 and length 4, whatever type was asked. The id stays as copied
    // from the query.
    reply.insert(reply.end(), query + 12, query + end - 4);  // owner name, uncompressed
    const uint8_t rest[] = {0, 1, 0, 1, 0, 0, 0x01, 0x2C, 0, 4};
    reply.insert(reply.end(), rest, rest + sizeof rest);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&answerAddress.s_addr);
    reply.insert(reply.end(), bytes, bytes + 4);
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
  }
}

// The command runs through the shell, so standard error is captured only when the command
// redirects it. A failed popen gives an empty string, and the exit status is ignored.
std::string CaptureOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t length;
    while ((length = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      output.append(buffer, length);
    ::pclose(pipe);
  }
  return output;
}

}  // namespace varnel::test
