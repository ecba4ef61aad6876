/*
 * Helpers for the service tests. They build DNS queries in wire form, run a loopback UDP upstream
 * whose replies come from a Responder, fire datagrams at the service while counting its replies,
 * and start the service program in a temporary directory. ScriptedUpstream and Blaster each own a
 * socket, an eventfd and a thread that polls both. Each destructor signals the eventfd and joins
 * the thread before closing either descriptor, so the thread never polls a closed descriptor.
 * ServiceRun writes its port into the settings before Start launches the program, and Start
 * rewrites it when it retries.
 */
#include "hostile_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/settings.h"
#include "platform/sqlite_db.h"

namespace varnel::test {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The end of the question section of `query` (its first question), or 0 when it has none.
size_t QuestionEnd(const Bytes& query) {
  // The walk starts after the 12-byte header and stops at a zero byte or at a length of 64 or
  // more. For "a.test", at goes 12→14→19 and stops on the root byte; adding 5 gives 24, one past
  // the class.
  size_t at = 12;
  while (at < query.size() && query[at] != 0 && query[at] < 64)
    at += query[at] + 1u;
  at += 5;  // the root label, type and class
  return at <= query.size() ? at : 0;
}

}  // namespace

// Each length byte is the label's size cast to 8 bits, with no check against 63, so over-long
// labels and names can be built.
Bytes EncodeName(const std::vector<std::string>& labels) {
  Bytes name;
  for (const std::string& label : labels) {
    name.push_back(static_cast<uint8_t>(label.size()));
    name.insert(name.end(), label.begin(), label.end());
  }
  name.push_back(0);
  return name;
}

// The flags byte 0x01 sets RD. QDCOUNT is 1 and the other counts are 0. The question's class is 1
// (IN).
Bytes QueryFor(uint16_t id, const std::vector<std::string>& labels, uint16_t type) {
  Bytes query = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const Bytes name = EncodeName(labels);
  query.insert(query.end(), name.begin(), name.end());
  query.insert(query.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return query;
}

// Consecutive dots give empty labels ("a..b" → a, "", b). A trailing dot adds none.
std::vector<std::string> Labels(const std::string& dottedName) {
  std::vector<std::string> labels;
  std::stringstream stream(dottedName);
  std::string label;
  while (std::getline(stream, label, '.'))
    labels.push_back(label);
  return labels;
}

ScriptedUpstream::ScriptedUpstream(Responder respond) : respond_(std::move(respond)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  sockaddr_in address = Loopback(0);
  (void)::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // The thread starts last, so Serve sees fd_, stopFd_ and port_ already set.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedUpstream::~ScriptedUpstream() {
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(fd_);
  ::close(stopFd_);
}

void ScriptedUpstream::Serve() {
  for (;;) {
    pollfd waiting[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // A stop request ends the loop even when a datagram is also waiting.
    if (::poll(waiting, 2, -1) < 0 || waiting[1].revents)
      return;
    uint8_t buffer[4096];
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t length = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (length <= 0)
      continue;
    // The question is counted before the responder runs, so queries to a silent upstream still
    // count.
    questions_.fetch_add(1);
    if (const auto reply = respond_(Bytes(buffer, buffer + length)))
      ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer),
               peerLength);
  }
}

ScriptedUpstream::Responder ScriptedUpstream::AnswerA(const std::string& address) {
  return [address](const Bytes& query) -> std::optional<Bytes> {
    const size_t end = QuestionEnd(query);
    if (end == 0)
      return std::nullopt;
    Bytes reply(query.begin(), query.begin() + static_cast<long>(end));
    reply[2] = 0x81;  // QR, RD
    reply[3] = 0x80;  // RA
    // QDCOUNT stays as the query had it. ANCOUNT becomes 1 and the other counts become 0.
    reply[6] = 0;
    reply[7] = 1;
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    uint8_t octets[4];
    std::sscanf(address.c_str(), "%hhu.%hhu.%hhu.%hhu", &octets[0], &octets[1], &octets[2],
                &octets[3]);
    // The answer's name is a pointer to offset 12, the question's name. Then come type A, class
    // IN, TTL 0x12C = 300 and an RDLENGTH of 4.
    reply.insert(reply.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x01, 0x2C, 0, 4});
    reply.insert(reply.end(), octets, octets + 4);
    return reply;
  };
}

ScriptedUpstream::Responder ScriptedUpstream::Silent() {
  return [](const Bytes&) -> std::optional<Bytes> { return std::nullopt; };
}

ScriptedUpstream::Responder ScriptedUpstream::Garbage() {
  // The generator is shared, so every copy of the Responder draws from one sequence. The fixed
  // seed repeats that sequence each run.
  auto random = std::make_shared<std::mt19937>(13);
  return [random](const Bytes& query) -> std::optional<Bytes> {
    // The query's ID first (so that the reply is taken as this query's), then random bytes.
    Bytes reply(2 + (*random)() % 300);
    reply[0] = !query.empty() ? query[0] : 0;
    reply[1] = query.size() > 1 ? query[1] : 0;
    for (size_t i = 2; i < reply.size(); ++i)
      reply[i] = static_cast<uint8_t>((*random)());
    return reply;
  };
}

ScriptedUpstream::Responder ScriptedUpstream::WithRcode(int rcode) {
  return [rcode](const Bytes& query) -> std::optional<Bytes> {
    const size_t end = QuestionEnd(query);
    if (end == 0)
      return std::nullopt;
    Bytes reply(query.begin(), query.begin() + static_cast<long>(end));
    reply[2] = 0x81;
    // The rcode fills the low four bits beside RA.
    reply[3] = static_cast<uint8_t>(0x80 | rcode);
    // QDCOUNT in bytes 4–5 is kept.
    std::fill(reply.begin() + 6, reply.begin() + 12, 0);  // only the question
    return reply;
  };
}

ServiceRun::ServiceRun(const std::string& tag) : dir_(tag) {
  MakeProgramDirectory(dir_.Path());
  port_ = FreeUdpPort();
  Set(kPortNumberKey, std::to_string(port_));
}

std::unique_ptr<Process> ServiceRun::Start() {
  // A retry happens only when the process has exited and its stderr holds kPortInUseText. It is
  // then restarted on a fresh port, for up to kPortAttempts attempts.
  for (int attempt = 1;; ++attempt) {
    auto process = std::make_unique<Process>(Dir() / "VarnelServer", std::vector<std::string>{},
                                             Dir(), std::map<std::string, std::string>{});
    if (WaitUntilServing(port_, std::chrono::seconds(60), process.get()))
      return process;
    if (attempt < kPortAttempts && process->Exited() &&
        process->Stderr().find(kPortInUseText) != std::string::npos) {
      port_ = FreeUdpPort();
      Set(kPortNumberKey, std::to_string(port_));
      continue;
    }
    ADD_FAILURE() << "not serving: " << process->Stderr();
    return nullptr;
  }
}

int ServiceRun::Stop(Process& process, std::chrono::seconds timeout) {
  process.Signal(SIGTERM);
  // Wait's result is returned unchanged; -1 means the process was still running at the timeout.
  return process.Wait(timeout);
}

std::string ServiceRun::Kdig(const std::string& arguments) const {
  const std::string command = std::string(VARNEL_KDIG) + " @127.0.0.1 -p " + std::to_string(port_) +
                              " +timeout=5 +retry=2 " + arguments + " 2>&1";
  return CaptureOutput(command);
}

Blaster::Blaster(int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The 4 MiB receive buffer lets replies to a burst queue while the reader catches up; the kernel
  // may cap the size.
  const int size = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address = Loopback(port);
  (void)::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] {
    for (;;) {
      pollfd waiting[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(waiting, 2, -1) < 0 || waiting[1].revents)
        return;
      uint8_t buffer[65536];
      // Every successful recv counts as one reply, zero-length ones included.
      if (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
        replies_.fetch_add(1);
    }
  });
}

Blaster::~Blaster() {
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  reader_.join();
  ::close(fd_);
  ::close(stopFd_);
}

void Blaster::Send(const Bytes& datagram) {
  // A refused send (the server's port closed for a moment, an oversize datagram) counts as
  // sent: the checks count answers, rows and files, not sends.
  ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT);
  ++sent_;
}

long ProcessStatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // This is a prefix test. stol skips the spaces and stops at " kB", so "VmHWM:   1234 kB" gives
    // 1234.
    if (line.rfind(field + ":", 0) == 0)
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::string IntegrityCheck(const fs::path& database) {
  SqliteDatabase db(database.string());
  auto check = db.Prepare("pragma integrity_check");
  // Only the first row's text is returned.
  return check.Step() ? check.Text(0) : std::string("no result");
}

}  // namespace varnel::test
