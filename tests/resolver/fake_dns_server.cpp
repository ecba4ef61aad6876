/*
 * Provides a scripted DNS server for tests, plus helpers that build records and replies in wire
 * form and decode requests. The constructor binds a UDP socket and a second socket on the same
 * address, then starts a thread in Run. That loop decodes each datagram into a Request, logs it
 * under the mutex and sends whatever the Script returns. ServeTcp adds a TCP listener on the same
 * port with its own thread. The destructor writes to a pipe that both loops poll, joins the
 * threads and closes every descriptor; Requests and TcpRequests copy the logs under the mutex.
 */
#include "tests/resolver/fake_dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace varnel::test {
namespace {

// Writes the value big-endian, which is network order: 0x1234 becomes 0x12 then 0x34.
void Put16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xFF));
}

void Put32(Bytes& out, uint32_t value) {
  Put16(out, static_cast<uint16_t>(value >> 16));
  Put16(out, static_cast<uint16_t>(value & 0xFFFF));
}

void Append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Writes owner name, type, class, TTL, a 16-bit data length and the data. The owner name is always
// written in full, never as a compression pointer.
void PutRecord(Bytes& out, const WireRecord& record) {
  Append(out, EncodeName(record.name));
  Put16(out, record.type);
  Put16(out, record.recordClass);
  Put32(out, record.ttl);
  Put16(out, static_cast<uint16_t>(record.rdata.size()));
  Append(out, record.rdata);
}

// Builds a record whose data is a single domain name, as used by NS, CNAME and PTR, with class 1
// and TTL 300.
WireRecord NameRecord(const std::string& name, uint16_t type, const std::string& target) {
  return WireRecord{name, type, 1, 300, EncodeName(target)};
}

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// Each label is written as a length byte followed by its characters, and a zero byte ends the
// name, so "a.bc" becomes 1 'a' 2 'b' 'c' 0. An empty name yields just the zero byte, and a
// trailing dot adds no empty label because the loop stops at the end.
Bytes EncodeName(const std::string& name) {
  Bytes out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) {
      dot = name.size();
    }
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

WireRecord ARecord(const std::string& name, const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    throw std::invalid_argument(address);
  }
  // in_addr stores the address in network order, so its four bytes are the record data as they
  // stand.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&parsed);
  return WireRecord{name, 1, 1, 300, Bytes(bytes, bytes + 4)};
}

WireRecord AAAARecord(const std::string& name, const std::string& address) {
  in6_addr parsed{};
  if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
    throw std::invalid_argument(address);
  }
  return WireRecord{name, 28, 1, 300, Bytes(parsed.s6_addr, parsed.s6_addr + 16)};
}

WireRecord NSRecord(const std::string& name, const std::string& host) {
  return NameRecord(name, 2, host);
}
WireRecord CNAMERecord(const std::string& name, const std::string& target) {
  return NameRecord(name, 5, target);
}
WireRecord PTRRecord(const std::string& name, const std::string& target) {
  return NameRecord(name, 12, target);
}

WireRecord MXRecord(const std::string& name, uint16_t preference, const std::string& host) {
  // MX data is the 16-bit preference followed by the host name.
  WireRecord record{name, 15, 1, 300, {}};
  Put16(record.rdata, preference);
  Append(record.rdata, EncodeName(host));
  return record;
}

WireRecord TXTRecord(const std::string& name, const std::string& text) {
  WireRecord record{name, 16, 1, 300, {}};
  // The text is one character-string with a single length byte, so only texts of up to 255 bytes
  // encode correctly.
  record.rdata.push_back(static_cast<uint8_t>(text.size()));
  record.rdata.insert(record.rdata.end(), text.begin(), text.end());
  return record;
}

WireRecord SOARecord(const std::string& name) {
  WireRecord record{name, 6, 1, 300, {}};
  // SOA data holds two names derived from the zone name, followed by five 32-bit values.
  Append(record.rdata, EncodeName("ns." + name));
  Append(record.rdata, EncodeName("hostmaster." + name));
  for (uint32_t value : {2026121301u, 3600u, 600u, 86400u, 300u}) {
    Put32(record.rdata, value);
  }
  return record;
}

// Decodes the header fields and the first question. If the datagram is shorter than the 12-byte
// header, or a label runs past the end, it returns early with raw set and qname left empty.
Request ParseRequest(const Bytes& raw) {
  Request request;
  request.raw = raw;
  if (raw.size() < 12) {
    return request;
  }
  request.id = static_cast<uint16_t>(raw[0] << 8 | raw[1]);
  request.flags = static_cast<uint16_t>(raw[2] << 8 | raw[3]);
  request.questionCount = raw[4] << 8 | raw[5];
  size_t index = 12;
  std::string name;
  while (index < raw.size() && raw[index] != 0) {
    size_t length = raw[index];
    if (index + 1 + length > raw.size()) {
      return request;
    }
    if (!name.empty()) {
      name += '.';
    }
    name.append(raw.begin() + index + 1, raw.begin() + index + 1 + length);
    index += 1 + length;
  }
  // index points at the name's zero byte, and 4 more bytes of type and class must follow, so the
  // datagram needs index + 5 bytes.
  if (index + 5 > raw.size()) {
    return request;
  }
  request.qname = name;
  // Type sits just after the zero byte, and class follows it.
  request.qtype = static_cast<uint16_t>(raw[index + 1] << 8 | raw[index + 2]);
  request.qclass = static_cast<uint16_t>(raw[index + 3] << 8 | raw[index + 4]);
  return request;
}

Reply Reply::To(const Request& request) {
  Reply reply;
  reply.id = request.id;
  // 0x8080 sets QR (0x8000) and RA (0x0080), and RD (0x0100) is copied from the request. Every
  // other bit is clear, so the rcode is 0.
  reply.flags = static_cast<uint16_t>(0x8080 | (request.flags & 0x0100));
  reply.qname = request.qname;
  reply.qtype = request.qtype;
  reply.qclass = request.qclass;
  return reply;
}

Bytes Reply::Encode() const {
  Bytes out;
  Put16(out, id);
  Put16(out, flags);
  // With hasQuestion false, the count is 0 and no question section is written, which produces
  // replies that must fail the question check.
  Put16(out, hasQuestion ? 1 : 0);
  Put16(out, static_cast<uint16_t>(answers.size()));
  Put16(out, static_cast<uint16_t>(authority.size()));
  Put16(out, static_cast<uint16_t>(additional.size()));
  if (hasQuestion) {
    Append(out, EncodeName(qname));
    Put16(out, qtype);
    Put16(out, qclass);
  }
  // The sections are written in header order: answers, then authority, then additional.
  for (const auto* section : {&answers, &authority, &additional}) {
    for (const auto& record : *section) {
      PutRecord(out, record);
    }
  }
  return out;
}

FakeDnsServer::FakeDnsServer(const std::string& address, uint16_t port, Script script)
    : address_(address), script_(std::move(script)) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname then reads back the real port into port_.
  local.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    throw std::invalid_argument(address);
  }
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ThrowErrno("socket");
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "bind " + address);
  }
  socklen_t length = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.sin_port);

  // Same address, another port: for datagrams that must not be taken as the reply.
  otherFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Port 0 again, so the second socket gets a different free port on the same address.
  local.sin_port = 0;
  if (otherFd_ < 0 || ::bind(otherFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    // errno is saved before close can overwrite it, and both sockets are closed before throwing.
    int error = errno;
    ::close(fd_);
    if (otherFd_ >= 0) {
      ::close(otherFd_);
    }
    throw std::system_error(error, std::generic_category(), "fake server setup");
  }
  // The thread starts last, once every descriptor it uses is open.
  thread_ = std::thread([this] { Run(); });
}

FakeDnsServer::~FakeDnsServer() {
  char stop = 1;
  (void)!::write(stopPipe_[1], &stop, 1);
  thread_.join();
  // tcpThread_ is joinable only once ServeTcp has started it, and in that case the listener is
  // closed as well.
  if (tcpThread_.joinable()) {
    tcpThread_.join();
    ::close(tcpFd_);
  }
  ::close(fd_);
  ::close(otherFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::vector<Request> FakeDnsServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int FakeDnsServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(requests_.size());
}

void FakeDnsServer::Run() {
  // 65536 bytes holds any UDP payload, so no request is cut short.
  Bytes buffer(65536);
  while (true) {
    pollfd waits[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // poll waits without a time-out. EINTR retries the wait, and any other poll error ends the
    // thread.
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // A stop request ends the loop even when a datagram is waiting too.
    if (waits[1].revents != 0) {
      return;
    }
    sockaddr_storage sender{};
    socklen_t senderLength = sizeof sender;
    ssize_t received = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                  reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) {
      continue;
    }
    Request request = ParseRequest(Bytes(buffer.begin(), buffer.begin() + received));
    // The socket is AF_INET, so the sender is read as sockaddr_in; sourcePort lets tests inspect
    // the client's local port.
    request.sourcePort = ntohs(reinterpret_cast<sockaddr_in*>(&sender)->sin_port);
    request.serverAddress = address_;
    {
      // The request is logged before the script runs, so RequestCount also includes requests the
      // script leaves unanswered.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    // Every datagram goes back to the sender's address; those marked fromOtherPort leave through
    // otherFd_ and so carry a different source port.
    for (const Outgoing& datagram : script_(request)) {
      ::sendto(datagram.fromOtherPort ? otherFd_ : fd_, datagram.bytes.data(),
               datagram.bytes.size(), 0, reinterpret_cast<sockaddr*>(&sender), senderLength);
    }
  }
}

void FakeDnsServer::ServeTcp(TcpScript script) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // The listener uses the same address and port as the UDP socket. SO_REUSEADDR lets the port be
  // bound while earlier connections on it are still in TIME_WAIT.
  local.sin_port = htons(port_);
  inet_pton(AF_INET, address_.c_str(), &local.sin_addr);
  tcpFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (tcpFd_ < 0 || ::setsockopt(tcpFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(tcpFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(tcpFd_, 8) != 0) {
    ThrowErrno("tcp listener");
  }
  // The script is stored before the thread that reads it starts.
  tcpScript_ = std::move(script);
  tcpThread_ = std::thread([this] { RunTcp(); });
}

std::vector<Request> FakeDnsServer::TcpRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tcpRequests_;
}

namespace {

// Reads exactly `size` bytes, waiting at most 5 s for each piece. False on close or time-out.
bool ReadFully(int fd, uint8_t* data, size_t size) {
  // The loop is needed because recv on a stream can return fewer bytes than asked.
  size_t got = 0;
  while (got < size) {
    pollfd ready{fd, POLLIN, 0};
    // poll returns 0 on time-out and a negative value on error; either ends the read with false.
    if (::poll(&ready, 1, 5000) <= 0) {
      return false;
    }
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n <= 0) {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void FakeDnsServer::RunTcp() {
  while (true) {
    pollfd waits[2] = {{tcpFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (waits[1].revents != 0) {
      return;
    }
    // Connections are handled one at a time, each carrying one request and then closed.
    const int connection = ::accept4(tcpFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      continue;
    }
    uint8_t prefix[2];
    if (ReadFully(connection, prefix, 2)) {
      // DNS over TCP puts a 2-byte big-endian length before each message; for example, 0x00 0x21
      // means 33 bytes follow.
      Bytes raw(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
      if (ReadFully(connection, raw.data(), raw.size())) {
        Request request = ParseRequest(raw);
        request.serverAddress = address_;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          tcpRequests_.push_back(request);
        }
        for (const Bytes& message : tcpScript_(request)) {
          // Each reply gets its own 2-byte length prefix. MSG_NOSIGNAL keeps a peer that has
          // already closed from raising SIGPIPE.
          Bytes framed = {static_cast<uint8_t>(message.size() >> 8),
                          static_cast<uint8_t>(message.size() & 0xFF)};
          framed.insert(framed.end(), message.begin(), message.end());
          (void)!::send(connection, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
      }
    }
    ::close(connection);
  }
}

// Walks the questions and then the records to collect every type-41 record in the additional
// section. For each one it returns the owner, the class field as payload size, the TTL bytes as
// extended code, version and flags, and the options data.
std::vector<OptRecord> FindOptRecords(const Bytes& raw) {
  std::vector<OptRecord> found;
  if (raw.size() < 12) {
    return found;
  }
  const auto read16 = [&raw](size_t at) {
    return static_cast<uint16_t>(raw[at] << 8 | raw[at + 1]);
  };
  const int questions = read16(4);
  const int records = read16(6) + read16(8) + read16(10);
  // This is the position where additional records begin in the combined count. With 1 answer and 0
  // authority records it is 1, so record i counts as additional when i is at least 1.
  const int additionalFrom = read16(6) + read16(8);
  size_t index = 12;
  // Names written in full (this client never compresses).
  const auto skipName = [&](std::string* text) {
    while (index < raw.size() && raw[index] != 0) {
      const size_t length = raw[index];
      if (text != nullptr && index + 1 + length <= raw.size()) {
        text->append(reinterpret_cast<const char*>(raw.data() + index + 1), length);
        text->push_back('.');
      }
      index += 1 + length;
    }
    // Steps over the name's terminating zero byte.
    ++index;
  };
  for (int i = 0; i < questions; ++i) {
    skipName(nullptr);
    // Skips the 4 bytes of type and class that follow each question name.
    index += 4;
  }
  // Each record needs 10 fixed bytes after its name: type 2, class 2, TTL 4 and length 2.
  for (int i = 0; i < records && index + 10 <= raw.size(); ++i) {
    std::string owner;
    skipName(&owner);
    if (index + 10 > raw.size()) {
      break;
    }
    const uint16_t type = read16(index);
    const uint16_t length = read16(index + 8);
    if (type == 41 && i >= additionalFrom) {
      OptRecord opt;
      opt.owner = owner;
      // In an OPT record the class field carries the UDP payload size. The TTL's top byte is the
      // extended code, the next byte the version, and its low 16 bits the flags.
      opt.payloadSize = read16(index + 2);
      opt.extendedCode = raw[index + 4];
      opt.version = raw[index + 5];
      opt.flags = read16(index + 6);
      // The options end is clamped to the end of the message in case the stated length runs over.
      opt.options.assign(raw.data() + index + 10,
                         raw.data() + std::min(raw.size(), index + 10 + length));
      found.push_back(opt);
    }
    index += 10 + length;
  }
  return found;
}

WireRecord OptWireRecord(uint16_t payloadSize, uint8_t extendedCode) {
  // The owner is the root name, the class carries the payload size and the extended code sits in
  // the TTL's top byte, which is the layout FindOptRecords reads back.
  return WireRecord{"", 41, payloadSize, static_cast<uint32_t>(extendedCode) << 24, {}};
}

// Tries up to 50 random loopback addresses for a server on port 53. It returns nullptr at once if
// binding is refused for lack of permission, or after every attempt fails.
std::unique_ptr<FakeDnsServer> StartOnPort53(FakeDnsServer::Script script) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    uint8_t parts[3] = {0, 0, 0};
    if (getrandom(parts, sizeof parts, 0) != sizeof parts) {
      continue;
    }
    // 127.100.0.1 to 127.227.255.254: away from the usual 127.0.0.x resolvers.
    const std::string address = "127." + std::to_string(100 + parts[0] % 128) + "." +
                                std::to_string(parts[1]) + "." + std::to_string(1 + parts[2] % 254);
    try {
      return std::make_unique<FakeDnsServer>(address, 53, script);
    } catch (const std::system_error& error) {
      // Any other system error, such as the address already being in use, leads to another attempt
      // at a fresh address.
      if (error.code().value() == EACCES || error.code().value() == EPERM) {
        return nullptr;
      }
    }
  }
  return nullptr;
}

// Turns a reply builder into a Script that sends one encoded reply from the server's own port.
FakeDnsServer::Script Answer(std::function<Reply(const Request&)> make) {
  return [make = std::move(make)](const Request& request) {
    return std::vector<Outgoing>{{make(request).Encode(), false}};
  };
}

// Returns a script that never answers, so the client can only time out.
FakeDnsServer::Script Silent() {
  return [](const Request&) { return std::vector<Outgoing>{}; };
}

}  // namespace varnel::test
