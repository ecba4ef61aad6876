/*
 * Support code for DNS server tests: a UDP client, a query builder, record builders and a text
 * form of records, a scripted upstream server on its own thread, an in-memory zone and cache store
 * hooked into a server's callbacks, and helpers that start a server or run outside tools. A test
 * typically fills a MemoryStore, calls Attach, then StartOnLoopback, points the server at
 * FakeUpstream::Entry() strings, and sends BuildQuery datagrams through UdpClient. The replies are
 * checked with ParseKeepingRcode and SectionText. The store and each FakeUpstream guard their
 * state with their own mutex, because server and Serve threads touch it while the test reads it.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace varnel::test {

namespace {

// Fills the address in network byte order; with port 0, bind lets the kernel pick a free port.
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Overrides the loopback address with ipAddress, so the socket can sit on any local IPv4 address;
// the descriptor is closed before each throw, so a failed call leaves nothing open.
int BoundSocket(int port, const char* ipAddress = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("socket failed");
  }
  sockaddr_in address = Loopback(port);
  if (inet_pton(AF_INET, ipAddress, &address.sin_addr) != 1) {
    close(fd);
    throw std::runtime_error("bad address");
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  return fd;
}

// Reads back the port the kernel actually bound, in host byte order, which is how a socket bound
// to port 0 learns its number.
int SocketPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// The client socket gets its own ephemeral loopback port; every Send goes to the stored server
// port.
UdpClient::UdpClient(int serverPort) : fd_(BoundSocket(0)), serverPort_(serverPort) {}

UdpClient::~UdpClient() {
  close(fd_);
}

// The result of sendto is not checked, so a send that did not happen shows up only as Receive
// returning nullopt.
void UdpClient::Send(const TclByteArray& datagram) {
  sockaddr_in server = Loopback(serverPort_);
  sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&server),
         sizeof server);
}

// Returns nullopt on timeout or on a poll or recv error; the 65536-byte buffer holds any UDP
// payload whole and is then shrunk to the received size.
std::optional<TclByteArray> UdpClient::Receive(std::chrono::milliseconds timeOut) {
  pollfd waiting{fd_, POLLIN, 0};
  if (poll(&waiting, 1, static_cast<int>(timeOut.count())) <= 0) {
    return std::nullopt;
  }
  TclByteArray buffer(65536);
  const ssize_t count = recv(fd_, buffer.data(), buffer.size(), 0);
  if (count < 0) {
    return std::nullopt;
  }
  buffer.resize(static_cast<size_t>(count));
  return buffer;
}

int UdpClient::LocalPort() const {
  return SocketPort(fd_);
}

// The question is a record object made for the type with only its name set; Build serializes the
// header and that one question into the datagram.
TclByteArray BuildQuery(const std::string& name, int recordType, int id, bool recursionDesired) {
  TclDnsMessage query;
  query.Header().SetID(id);
  query.Header().SetIsQuery(true);
  query.Header().SetIsRecursionDesired(recursionDesired);
  auto question = CreateRecordByType(recordType);
  question->SetName(name);
  query.Queries().Add(std::move(question));
  TclByteArray datagram;
  query.Build(datagram);
  return datagram;
}

// Every EclDnsError except DnsErrorInvalidSize is swallowed, so whatever Parse stored in message
// before throwing stays there for the caller; a size error and every other exception type
// propagate.
void ParseKeepingRcode(const TclByteArray& datagram, TclDnsMessage& message) {
  try {
    message.Parse(datagram);
  } catch (const EclDnsError& e) {
    if (e.ErrorCode() == DnsErrorInvalidSize) {
      throw;
    }
  }
}

std::string RecordText(const TclDnsRecord& record) {
  std::string data;
  if (auto* a = dynamic_cast<const TclDnsARecord*>(&record)) {
    data = a->IPAddress();
  } else if (auto* ns = dynamic_cast<const TclDnsNSRecord*>(&record)) {
    data = ns->NameServer();
  } else if (auto* cname = dynamic_cast<const TclDnsCNAMERecord*>(&record)) {
    data = cname->PrimaryName();
  } else if (auto* soa = dynamic_cast<const TclDnsSOARecord*>(&record)) {
    data = soa->PrimaryNameServer();
  } else if (auto* mx = dynamic_cast<const TclDnsMXRecord*>(&record)) {
    data = std::to_string(mx->Preference()) + " " + mx->MailServer();
  } else if (auto* txt = dynamic_cast<const TclDnsTXTRecord*>(&record)) {
    data = txt->Text();
  } else if (auto* ptr = dynamic_cast<const TclDnsPTRRecord*>(&record)) {
    data = ptr->DomainName();
  }
  return record.Name() + " " + RecordTypeToText(record.RecordType()) + " " + data;
}

// One line per record, in the list's order, so tests can compare whole sections as vectors.
std::vector<std::string> SectionText(const TclDnsRecordList& records) {
  std::vector<std::string> result;
  for (const TclDnsRecord& record : records) {
    result.push_back(RecordText(record));
  }
  return result;
}

// Each builder returns a record it owns, with name, type data and ttl set, ready to be moved into
// a list.
std::unique_ptr<TclDnsRecord> A(const std::string& name, const std::string& address, uint32_t ttl) {
  auto record = std::make_unique<TclDnsARecord>();
  record->SetName(name);
  record->SetIPAddress(address);
  record->SetTTL(ttl);
  return record;
}

std::unique_ptr<TclDnsRecord> NS(const std::string& name, const std::string& host, uint32_t ttl) {
  auto record = std::make_unique<TclDnsNSRecord>();
  record->SetName(name);
  record->SetNameServer(host);
  record->SetTTL(ttl);
  return record;
}

std::unique_ptr<TclDnsRecord> CNAME(const std::string& name, const std::string& target,
                                    uint32_t ttl) {
  auto record = std::make_unique<TclDnsCNAMERecord>();
  record->SetName(name);
  record->SetPrimaryName(target);
  record->SetTTL(ttl);
  return record;
}

// Apart from name, primary and ttl, the fields are fixed; the mailbox comes from the name, so
// "zone.test" gives "hostmaster.zone.test".
std::unique_ptr<TclDnsRecord> SOA(const std::string& name, const std::string& primary,
                                  uint32_t ttl) {
  auto record = std::make_unique<TclDnsSOARecord>();
  record->SetName(name);
  record->SetPrimaryNameServer(primary);
  record->SetResponsibleMailbox("hostmaster." + name);
  record->SetSerialNumber(2026121301);
  record->SetRefreshInterval(3600);
  record->SetRetryInterval(600);
  record->SetExpirationLimit(86400);
  record->SetMinimumTTL(300);
  record->SetTTL(ttl);
  return record;
}

std::unique_ptr<TclDnsRecord> MX(const std::string& name, int preference, const std::string& host,
                                 uint32_t ttl) {
  auto record = std::make_unique<TclDnsMXRecord>();
  record->SetName(name);
  record->SetPreference(preference);
  record->SetMailServer(host);
  record->SetTTL(ttl);
  return record;
}

std::unique_ptr<TclDnsRecord> TXT(const std::string& name, const std::string& text, uint32_t ttl) {
  auto record = std::make_unique<TclDnsTXTRecord>();
  record->SetName(name);
  record->SetText(text);
  record->SetTTL(ttl);
  return record;
}

std::unique_ptr<TclDnsRecord> PTR(const std::string& name, const std::string& target,
                                  uint32_t ttl) {
  auto record = std::make_unique<TclDnsPTRRecord>();
  record->SetName(name);
  record->SetDomainName(target);
  record->SetTTL(ttl);
  return record;
}

// The serving thread starts in the body, after every initializer has run, so Serve sees an open
// socket and stop descriptor.
FakeUpstream::FakeUpstream(Script script)
    : script_(std::move(script)),
      fd_(BoundSocket(0)),
      stopFd_(eventfd(0, EFD_CLOEXEC)),
      port_(SocketPort(fd_)) {
  thread_ = std::thread([this] { Serve(); });
}

// A failed bind makes BoundSocket throw std::runtime_error, which FakeUpstreamOnPort53 catches to
// try another address.
FakeUpstream::FakeUpstream(Script script, const std::string& address, int port)
    : script_(std::move(script)),
      fd_(BoundSocket(port, address.c_str())),
      stopFd_(eventfd(0, EFD_CLOEXEC)),
      port_(SocketPort(fd_)),
      address_(address) {
  thread_ = std::thread([this] { Serve(); });
}

// Picks 127.a.b.c with a from 228 to 254, b from 0 to 255 and c from 1 to 254, and binds port 53
// there; attempts 0 to 50 make 51 tries, and the last failure is rethrown. The script is copied on
// each try, so it stays intact for the next.
std::unique_ptr<FakeUpstream> FakeUpstreamOnPort53(FakeUpstream::Script script) {
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const std::string address = "127." + std::to_string(228 + random() % 27) + "." +
                                std::to_string(random() % 256) + "." +
                                std::to_string(1 + random() % 254);
    try {
      return std::make_unique<FakeUpstream>(script, address, 53);
    } catch (const std::runtime_error&) {
      if (attempt >= 50) {
        throw;
      }
    }
  }
}

// Writing to the eventfd wakes Serve's poll; joining before the closes keeps Serve from using a
// closed descriptor.
FakeUpstream::~FakeUpstream() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(stopFd_, &one, sizeof one);
  thread_.join();
  close(fd_);
  close(stopFd_);
}

std::string FakeUpstream::Entry() const {
  return address_ + "#" + std::to_string(port_);
}

// Copied under the mutex because Serve overwrites lastQuery_ on its own thread.
TclByteArray FakeUpstream::LastQuery() const {
  std::lock_guard lock(mutex_);
  return lastQuery_;
}

// Waits on the socket and the stop eventfd with no timeout; a poll error or a stop signal ends the
// loop, even with a query pending. Each datagram is logged and counted before parsing, so
// unreadable ones count too but get no reply.
void FakeUpstream::Serve() {
  TclByteArray buffer(65536);
  for (;;) {
    pollfd waiting[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(waiting, 2, -1) < 0 || (waiting[1].revents & POLLIN) != 0) {
      return;
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t count = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (count < 0) {
      continue;
    }
    TclByteArray datagram(buffer.begin(), buffer.begin() + count);
    {
      std::lock_guard lock(mutex_);
      lastQuery_ = datagram;
    }
    ++queryCount_;
    TclDnsMessage query;
    try {
      query.Parse(datagram);
    } catch (const std::exception&) {
      continue;
    }
    // The reply echoes the ID, the recursion-desired flag and the questions, and sets recursion
    // available; the script fills in the rest.
    TclDnsMessage reply;
    reply.Header().SetID(query.Header().ID());
    reply.Header().SetIsQuery(false);
    reply.Header().SetIsRecursionDesired(query.Header().IsRecursionDesired());
    reply.Header().SetIsRecursionAvailable(true);
    for (const TclDnsRecord& question : query.Queries()) {
      reply.Queries().Add(question.Clone());
    }
    // A script returning false sends nothing, so the asking side sees no reply at all.
    if (!script_(query, reply)) {
      continue;
    }
    TclByteArray out;
    reply.Build(out);
    // The reply goes to the address recvfrom reported, so each sender gets its own answer.
    sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
  }
}

// Cache keys pair the lowercased name with the type, so lookups ignore ASCII case.
MemoryStore::Key MemoryStore::MakeKey(const std::string& name, int recordType) {
  return {Lower(name), recordType};
}

// Records are appended in order under the lowercased zone name; duplicates are kept.
void MemoryStore::AddZoneRecord(const std::string& zoneName, std::unique_ptr<TclDnsRecord> record) {
  std::lock_guard lock(mutex_);
  zones_[Lower(zoneName)].Add(std::move(record));
}

// Replaces any entry under the key: all three sections are cleared before filling. createdOn
// treats DateTimeNow as counting days, so secondsAgo 3600 subtracts 3600/86400, about 0.0417.
void MemoryStore::PutCacheEntry(const std::string& name, int recordType,
                                std::vector<std::unique_ptr<TclDnsRecord>> answers,
                                std::vector<std::unique_ptr<TclDnsRecord>> authority,
                                std::vector<std::unique_ptr<TclDnsRecord>> additional,
                                double secondsAgo) {
  std::lock_guard lock(mutex_);
  StoredEntry& entry = cache_[MakeKey(name, recordType)];
  entry.createdOn = DateTimeNow() - secondsAgo / 86400.0;
  entry.answers.Clear();
  entry.authority.Clear();
  entry.additional.Clear();
  for (auto& record : answers) {
    entry.answers.Add(std::move(record));
  }
  for (auto& record : authority) {
    entry.authority.Add(std::move(record));
  }
  for (auto& record : additional) {
    entry.additional.Add(std::move(record));
  }
}

bool MemoryStore::HasCacheEntry(const std::string& name, int recordType) const {
  std::lock_guard lock(mutex_);
  return cache_.count(MakeKey(name, recordType)) > 0;
}

// An absent key and an entry with no answers both give an empty vector.
std::vector<std::string> MemoryStore::CachedAnswers(const std::string& name, int recordType) const {
  std::lock_guard lock(mutex_);
  auto found = cache_.find(MakeKey(name, recordType));
  return found == cache_.end() ? std::vector<std::string>{} : SectionText(found->second.answers);
}

std::vector<std::string> MemoryStore::CachedAuthority(const std::string& name,
                                                      int recordType) const {
  std::lock_guard lock(mutex_);
  auto found = cache_.find(MakeKey(name, recordType));
  return found == cache_.end() ? std::vector<std::string>{} : SectionText(found->second.authority);
}

// The four callbacks capture this and lock mutex_ on the server's threads, so the store must
// outlive the server's use of them.
void MemoryStore::Attach(TclDnsServer& server) {
  // Logs every name asked for, then clones the records of the zone whose key equals the lowercased
  // name; the stored zone is never handed out or changed.
  server.SetOnGetHandedRecords([this](TclDnsServer&, TclUdpUserConnection&, const std::string& name,
                                      TclDnsRecordList& records) {
    std::lock_guard lock(mutex_);
    handedLookups_.push_back(name);
    auto zone = zones_.find(Lower(name));
    if (zone != zones_.end()) {
      for (const TclDnsRecord& record : zone->second) {
        records.Add(record.Clone());
      }
    }
  });
  // Every call is counted; on a miss cacheEntry is left as given, on a hit a new entry is built
  // whose sections are copied with Assign.
  server.SetOnGetCachedRecords([this](TclDnsServer&, TclUdpUserConnection&, const std::string& name,
                                      int32_t recordType,
                                      std::unique_ptr<TclDnsCacheEntry>& cacheEntry) {
    std::lock_guard lock(mutex_);
    ++getCacheCount_;
    auto found = cache_.find(MakeKey(name, recordType));
    if (found == cache_.end()) {
      return;
    }
    cacheEntry = std::make_unique<TclDnsCacheEntry>();
    cacheEntry->SetName(name);
    cacheEntry->SetRecordType(recordType);
    cacheEntry->SetCreatedOn(found->second.createdOn);
    cacheEntry->Answers().Assign(found->second.answers);
    cacheEntry->NameServers().Assign(found->second.authority);
    cacheEntry->AdditionalRecords().Assign(found->second.additional);
  });
  // Creates or overwrites the entry with the server's sections and its createdOn, so a later get
  // returns what the server wrote.
  server.SetOnAddCachedRecords([this](TclDnsServer&, TclUdpUserConnection&, const std::string& name,
                                      int32_t recordType, TclDnsCacheEntry& cacheEntry) {
    std::lock_guard lock(mutex_);
    ++addCount_;
    StoredEntry& entry = cache_[MakeKey(name, recordType)];
    entry.createdOn = cacheEntry.CreatedOn();
    entry.answers.Assign(cacheEntry.Answers());
    entry.authority.Assign(cacheEntry.NameServers());
    entry.additional.Assign(cacheEntry.AdditionalRecords());
  });
  // Erasing a missing key does nothing, but the call is still counted.
  server.SetOnDeleteCachedRecords(
      [this](TclDnsServer&, TclUdpUserConnection&, const std::string& name, int32_t recordType) {
        std::lock_guard lock(mutex_);
        ++deleteCount_;
        cache_.erase(MakeKey(name, recordType));
      });
}

std::vector<std::string> MemoryStore::HandedLookups() const {
  std::lock_guard lock(mutex_);
  return handedLookups_;
}

int MemoryStore::GetCacheCount() const {
  std::lock_guard lock(mutex_);
  return getCacheCount_;
}

int MemoryStore::AddCount() const {
  std::lock_guard lock(mutex_);
  return addCount_;
}

int MemoryStore::DeleteCount() const {
  std::lock_guard lock(mutex_);
  return deleteCount_;
}

// Resets only the log and counters; zones and cache entries stay.
void MemoryStore::ClearLog() {
  std::lock_guard lock(mutex_);
  handedLookups_.clear();
  getCacheCount_ = addCount_ = deleteCount_ = 0;
}

void StartOnLoopback(TclDnsServer& server) {
  server.SetLocalBinding("127.0.0.1");
  for (int attempt = 0;; ++attempt) {
    server.SetPort(FreeUdpPort());
    try {
      server.Start();
      return;
    } catch (const EclSocketError&) {
      if (attempt >= 20) {
        throw;
      }
    }
  }
}

// The script goes inside double quotes on the shell line and the name in single quotes; stderr is
// merged, and any exception is printed as "ERROR <type> <message>", so the caller always gets text
// to match.
std::string AskWithDnsPython(int port, const std::string& name, const std::string& type) {
  const std::string script =
      "import sys, dns.message, dns.query\n"
      "q = dns.message.make_query(sys.argv[1], sys.argv[2], use_edns=False)\n"
      "try:\n"
      "    r = dns.query.udp(q, '127.0.0.1', port=int(sys.argv[3]), timeout=10,"
      " ignore_trailing=True, raise_on_truncation=False)\n"
      "    print(r.to_text())\n"
      "except Exception as e:\n"
      "    print('ERROR', type(e).__name__, e)\n";
  return RunCommand(std::string(VARNEL_PYTHON) + " -c \"" + script + "\" '" + name + "' " + type +
                    " " + std::to_string(port) + " 2>&1");
}

// Asks over UDP only, without EDNS, with no retries and a 10-second wait, with stderr merged into
// the output.
std::string AskWithKdig(int port, const std::string& name, const std::string& type) {
  return RunCommand(std::string(VARNEL_KDIG) + " @127.0.0.1 -p " + std::to_string(port) +
                    " +noedns +notcp +retry=0 +time=10 -t " + type + " " + name + " 2>&1");
}

// Returns all of the command's standard output up to end of file, or an empty string when popen
// fails; the exit status is not returned.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char buffer[4096];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, count);
  }
  pclose(pipe);
  return output;
}

}  // namespace varnel::test
