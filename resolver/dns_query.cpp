#include "resolver/dns_query.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "dnsmessage/dns_types.h"
#include "platform/socket_error.h"
#include "resolver/internal/edns.h"
#include "resolver/internal/reply_matching.h"
#include "transport/cancel_signal.h"
#include "transport/tcp_client.h"

namespace varnel {
namespace {

constexpr int kDnsPort = 53;
constexpr int kDnsDatagramSize = 512;

// Restores a string property when the scope ends, also when an exception leaves.
template <typename Setter>
class RestoreOnExit {
 public:
  RestoreOnExit(std::string value, Setter setter)
      : value_(std::move(value)), setter_(std::move(setter)) {}
  ~RestoreOnExit() { setter_(value_); }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  std::string value_;
  Setter setter_;
};

// Closes the client on every way out of an exchange.
class CloseOnExit {
 public:
  explicit CloseOnExit(TclUdpClient& client) : client_(client) {}
  ~CloseOnExit() { client_.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  TclUdpClient& client_;
};

// An IPv6 or IPv4 address, as the client takes it without a lookup.
bool IsAddressLiteral(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

bool IsTruncated(const TclByteArray& reply) {
  return reply.size() > 2 && (reply[2] & 0x02) != 0;
}

// Codes with which a server refuses the OPT record rather than the question.
bool RefusesEdns(int responseCode) {
  return responseCode == DnsErrorFormat || responseCode == DnsErrorNotImplemented ||
         responseCode == resolver_internal::kResponseCodeBadVersion;
}

}  // namespace

TclDnsQuery::TclDnsQuery() {
  SetPort(GetDefaultPort());
  SetDatagramSize(kDnsDatagramSize);
}

TclDnsMessage& TclDnsQuery::Query() {
  if (!query_) {
    query_ = std::make_unique<TclDnsMessage>();
  }
  return *query_;
}

TclDnsMessage& TclDnsQuery::Response() {
  if (!response_) {
    response_ = std::make_unique<TclDnsMessage>();
  }
  return *response_;
}

TclDnsQuery::~TclDnsQuery() = default;

int TclDnsQuery::GetDefaultPort() const {
  return kDnsPort;
}

void TclDnsQuery::Resolve() {
  Resolve(Query(), Response());
}

void TclDnsQuery::Resolve(const TclDnsMessage& query, TclDnsMessage& response) {
  if (lookupDepth_ == 0 && !resolutionDeadline_) {
    StartResolution();
  }
  CheckResolutionTime();
  if (!autodetectServer_ || !Server().empty()) {
    InternalResolve(query, response);
    return;
  }
  std::vector<std::string> candidates;
  if (!dnsServer_.empty()) {
    candidates.push_back(dnsServer_);
  }
  GetDerIdez(candidates, resolvConfPath_);
  for (const auto& candidate : candidates) {
    SetServer(candidate);
    try {
      InternalResolve(query, response);
      dnsServer_ = candidate;
      return;
    } catch (const EclResolutionTimeout&) {
      throw;
    } catch (const EclOperationCancelled&) {
      throw;
    } catch (const EclSocketError&) {
      // try the next configured server
    }
  }
  InternalResolve(query, response);
}

void TclDnsQuery::InternalResolve(const TclDnsMessage& query, TclDnsMessage& response) {
  if (lookupDepth_ == 0) {
    exchanges_ = 0;  // a resolution of its own, not a name-server lookup inside one
  }
  RestoreOnExit restore(Server(), [this](const std::string& value) { SetServer(value); });
  ChaseReferrals(query, response, 0);
}

void TclDnsQuery::ChaseReferrals(const TclDnsMessage& query, TclDnsMessage& response, int level) {
  if (level > maxRecursiveQueries_) {
    return;
  }
  if (++exchanges_ > kMaxExchangesPerResolve) {
    throw EclSocketError("Too many exchanges for one resolution", -1);
  }
  SendAndReceive(query, response);
  if (!useRecursiveQueries_ || response.Answers().Count() > 0) {
    return;
  }
  // A failed descent leaves `Server` at the server that failed; name servers without glue
  // are still looked up at the server that gave this referral.
  const std::string referringServer = Server();
  for (const TclDnsRecord& record : response.NameServers()) {
    try {
      SetServer(referringServer);
      const auto* nameServer = dynamic_cast<const TclDnsNSRecord*>(&record);
      if (nameServer == nullptr) {
        continue;
      }
      const std::string host = nameServer->NameServer();
      const auto* glue =
          dynamic_cast<const TclDnsARecord*>(response.AdditionalRecords().FindItem(host, DnsTypeA));
      if (glue != nullptr) {
        SetServer(glue->IPAddress());
      } else {
        // A host without glue is looked up at the server that gave the referral, as a
        // resolution of its own. Such lookups may need further ones; their nesting is bounded
        // so that name servers lying in each other's zones cannot recurse without end.
        if (lookupDepth_ >= kMaxNameServerLookupDepth) {
          continue;
        }
        TclDnsMessage hostQuery;
        TclDnsMessage hostResponse;
        ++lookupDepth_;
        try {
          ResolveAddress(host, Server(), hostQuery, hostResponse, TclAddressKind::A);
        } catch (...) {
          --lookupDepth_;
          throw;
        }
        --lookupDepth_;
        const auto* address =
            hostResponse.Answers().Count() > 0
                ? dynamic_cast<const TclDnsARecord*>(&hostResponse.Answers().Items(0))
                : nullptr;
        if (address == nullptr) {
          continue;
        }
        SetServer(address->IPAddress());
      }
      TclDnsMessage deeper;
      ChaseReferrals(query, deeper, level + 1);
      response.Assign(deeper);
      return;  // `record` belonged to the old response; stop before touching it again
    } catch (const EclResolutionTimeout&) {
      throw;  // the whole resolution is out of time, not just this name server
    } catch (const EclOperationCancelled&) {
      throw;  // the whole resolution is called off
    } catch (const EclSocketError&) {
      // this name server failed; try the next one
    }
  }
}

void TclDnsQuery::SendAndReceive(const TclDnsMessage& query, TclDnsMessage& response) {
  using namespace resolver_internal;
  TclByteArray plain;
  TclByteArray request;
  // The first exchange's requests were built from this very message for this server.
  const TclDnsFirstExchange* built = firstExchange_;
  if (built != nullptr && built->query.get() == &query && built->server == Server() &&
      !built->request.empty() && !built->plain.empty()) {
    request = built->request;
  } else {
    built = nullptr;
    BuildRequests(query, plain, request);
  }

  const TclByteArray* sent = &request;
  TclByteArray reply = Exchange(request, std::max(DatagramSize(), kEdnsPayloadSize));
  int responseCode = ExtendedResponseCode(reply.data(), reply.size());
  if (RefusesEdns(responseCode)) {
    if (built != nullptr) {
      plain = built->plain;
    }
    sent = &plain;
    reply = Exchange(plain, DatagramSize());
    responseCode = ExtendedResponseCode(reply.data(), reply.size());
  }
  if (responseCode != 0 && IsQuestionlessReply(*sent, reply.data(), reply.size())) {
    // Not verified by its question, so nothing of it is used: this server has failed.
    throw EclSocketError(EclDnsError::GetMessageText(responseCode), responseCode);
  }
  try {
    response.Parse(reply);
  } catch (const EclDnsError&) {
    RemoveOptRecords(response);
    throw;
  }
  RemoveOptRecords(response);
}

void TclDnsQuery::BuildRequests(const TclDnsMessage& query, TclByteArray& plain,
                                TclByteArray& request) {
  using namespace resolver_internal;
  // The caller's message stays unchanged; an OPT record it holds is not ours to pass on.
  TclDnsMessage outgoing;
  outgoing.Assign(query);
  RemoveOptRecords(outgoing);
  plain.clear();
  outgoing.Build(plain);
  request = plain;
  AppendOptRecord(request);
}

bool TclDnsQuery::PrepareFirstExchange(const TclDnsMessage& query,
                                       TclDnsFirstExchange& first) const {
  const auto endpoint = resolver_internal::SplitUpstreamEntry(Server(), Port());
  if (!IsAddressLiteral(endpoint.host)) {
    return false;
  }
  BuildRequests(query, first.plain, first.request);
  first.query.reset();  // the caller names the message it keeps, if any
  const uint16_t id = resolver_internal::RandomMessageId();
  first.request[0] = static_cast<uint8_t>(id >> 8);
  first.request[1] = static_cast<uint8_t>(id & 0xFF);
  first.server = Server();
  first.address = endpoint.host;
  first.port = endpoint.port;
  first.bufferSize = std::max(DatagramSize(), resolver_internal::kEdnsPayloadSize);
  first.started = Clock::now();
  // As ExchangeDeadline of a resolution that starts now (its own deadline is later).
  first.deadline = first.started + std::chrono::milliseconds(TimeOut());
  first.reply.clear();
  first.failure = nullptr;
  return true;
}

void TclDnsQuery::SetFirstExchange(const TclDnsFirstExchange* first, bool only) {
  firstExchange_ = first;
  firstExchangeOnly_ = only;
  if (first != nullptr) {
    resolutionDeadline_ =
        first->started +
        std::chrono::milliseconds(static_cast<int64_t>(TimeOut()) * kResolutionTimeOuts);
  }
}

bool TclDnsQuery::IsReplyTo(const TclByteArray& request, const uint8_t* reply, size_t replySize) {
  using namespace resolver_internal;
  return ReplyMatchesQuery(request, reply, replySize) ||
         (IsQuestionlessReply(request, reply, replySize) &&
          ExtendedResponseCode(reply, replySize) != 0);
}

const TclDnsFirstExchange* TclDnsQuery::TakeFirstExchange(const TclByteArray& request) {
  const TclDnsFirstExchange* first = std::exchange(firstExchange_, nullptr);
  // Only the exchange it was made for: the same server and request, identifier aside.
  if (first == nullptr || first->server != Server() || first->request.size() != request.size() ||
      !std::equal(request.begin() + 2, request.end(), first->request.begin() + 2)) {
    return nullptr;
  }
  return first;
}

TclByteArray TclDnsQuery::Exchange(TclByteArray& request, int bufferSize) {
  const TclDnsFirstExchange* first = TakeFirstExchange(request);
  if (first == nullptr && firstExchangeOnly_) {
    throw EclExchangeNeedsWait();
  }
  const uint16_t id = first != nullptr
                          ? static_cast<uint16_t>((first->request[0] << 8) | first->request[1])
                          : resolver_internal::RandomMessageId();
  request[0] = static_cast<uint8_t>(id >> 8);
  request[1] = static_cast<uint8_t>(id & 0xFF);
  const auto endpoint = resolver_internal::SplitUpstreamEntry(Server(), Port());
  CheckResolutionTime();
  try {
    TclByteArray reply;
    std::string address;
    if (first != nullptr) {
      if (first->failure) {
        std::rethrow_exception(first->failure);
      }
      reply = first->reply;
      address = first->address;
    } else {
      CloseOnExit closer(*this);
      // A fresh socket on a random local port, connected to the server: the kernel drops
      // datagrams from any other address or port.
      OpenConnectionUntil(endpoint.host, endpoint.port, ExchangeDeadline());
      SendPacket(request);
      // Datagrams that do not answer this query are dropped; the wait goes on until the
      // time-out counted from the send.
      const auto deadline = ExchangeDeadline();
      do {
        reply.clear();
        ReceivePacket(reply, deadline, bufferSize);
      } while (!IsReplyTo(request, reply.data(), reply.size()));
      if (!IsTruncated(reply)) {
        return reply;
      }
      address = PeerIP();
    }
    if (!IsTruncated(reply)) {
      return reply;
    }
    if (firstExchangeOnly_) {
      throw EclExchangeNeedsWait();
    }
    return ExchangeOverTcp(request, address, endpoint.port);
  } catch (const EclResolutionTimeout&) {
    throw;
  } catch (const EclOperationCancelled&) {
    throw;
  } catch (const EclSocketError&) {
    CheckResolutionTime();  // a wait cut short by the overall deadline ends the resolution
    throw;
  }
}

TclByteArray TclDnsQuery::ExchangeOverTcp(const TclByteArray& request, const std::string& address,
                                          int port) {
  const auto deadline = ExchangeDeadline();
  TclTcpClient connection;
  connection.SetCancelSignal(CancelSignal());
  connection.Open(address, port, deadline, LocalBinding());
  connection.SendMessage(request, deadline);
  TclByteArray reply;
  do {
    connection.ReceiveMessage(reply, deadline);
  } while (!IsReplyTo(request, reply.data(), reply.size()));
  if (IsTruncated(reply)) {
    throw EclDnsError::InvalidSize();  // no whole answer even over TCP
  }
  return reply;
}

TclUdpClient::Clock::time_point TclDnsQuery::ExchangeDeadline() const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(TimeOut());
  return resolutionDeadline_ ? std::min(deadline, *resolutionDeadline_) : deadline;
}

void TclDnsQuery::CheckResolutionTime() const {
  if (resolutionDeadline_ && Clock::now() >= *resolutionDeadline_) {
    throw EclResolutionTimeout();
  }
}

void TclDnsQuery::StartResolution() {
  resolutionDeadline_ = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(TimeOut()) *
                                                                 kResolutionTimeOuts);
}

void TclDnsQuery::ResolveAddress(const std::string& host, const std::string& server,
                                 TclDnsMessage& query, TclDnsMessage& response,
                                 TclAddressKind kind) {
  SetServer(server);
  RestoreOnExit restore(server, [this](const std::string& value) { SetServer(value); });
  query.Header().SetIsQuery(true);
  query.Header().SetIsRecursionDesired(isRecursiveDesired_);
  std::unique_ptr<TclDnsRecord> question;
  if (kind == TclAddressKind::A) {
    question = std::make_unique<TclDnsARecord>();
  } else {
    question = std::make_unique<TclDnsAAAARecord>();
  }
  question->SetName(host);
  question->SetRecordClass(rcInternet);
  query.Queries().Add(std::move(question));
  Resolve(query, response);
}

void TclDnsQuery::Clear() {
  // Messages not made yet are made empty at their first use.
  if (query_) {
    Query().Clear();
  }
  if (response_) {
    Response().Clear();
  }
  hosts_.Clear();
  hostsIPv6_.Clear();
  mailServers_.Clear();
  nameServers_.clear();
  aliases_.clear();
  resolutionDeadline_.reset();
}

// Convenience lookups

void TclDnsQuery::StartLookup(int recordType, const std::string& name) {
  Clear();
  Query().Header().SetIsQuery(true);
  Query().Header().SetIsRecursionDesired(isRecursiveDesired_);
  auto question = CreateRecordByType(recordType);
  question->SetName(name);
  question->SetRecordClass(rcInternet);
  Query().Queries().Add(std::move(question));
  Resolve(Query(), Response());
}

void TclDnsQuery::FillHosts(const TclDnsRecordList& records) {
  for (const TclDnsRecord& record : records) {
    if (const auto* a = dynamic_cast<const TclDnsARecord*>(&record)) {
      hosts_.Add(std::make_unique<TclHostInfo>(a->IPAddress(), a->Name()));
    } else if (const auto* aaaa = dynamic_cast<const TclDnsAAAARecord*>(&record)) {
      hostsIPv6_.Add(std::make_unique<TclHostInfo>(aaaa->IPv6Address(), aaaa->Name()));
    }
  }
}

void TclDnsQuery::FillNameServers(const TclDnsRecordList& records) {
  for (const TclDnsRecord& record : records) {
    if (const auto* ns = dynamic_cast<const TclDnsNSRecord*>(&record)) {
      nameServers_.push_back(ns->NameServer());
    }
  }
}

void TclDnsQuery::FillAliases() {
  for (const auto* list : {&Response().Answers(), &Response().AdditionalRecords()}) {
    for (const TclDnsRecord& record : *list) {
      if (record.RecordType() == DnsTypeCNAME) {
        aliases_.push_back(record.Name());
      }
    }
  }
}

TclHostInfo* TclDnsQuery::ResolveIP(const std::string& host) {
  Clear();
  ResolveAddress(host, Server(), Query(), Response(), TclAddressKind::A);
  FillHosts(Response().Answers());
  FillNameServers(Response().NameServers());
  FillAliases();
  return hosts_.Count() > 0 ? &hosts_.Items(0) : nullptr;
}

TclHostInfo* TclDnsQuery::ResolveIPv6(const std::string& host) {
  Clear();
  ResolveAddress(host, Server(), Query(), Response(), TclAddressKind::AAAA);
  FillHosts(Response().Answers());
  FillNameServers(Response().NameServers());
  FillAliases();
  return hostsIPv6_.Count() > 0 ? &hostsIPv6_.Items(0) : nullptr;
}

TclHostInfo* TclDnsQuery::ResolveHost(const std::string& ipAddress) {
  in6_addr ipv6{};
  const bool isIPv6 = inet_pton(AF_INET6, ipAddress.c_str(), &ipv6) == 1;
  StartLookup(DnsTypePTR, isIPv6 ? GetIPv6ArpaName(ipAddress) : GetIPv4ArpaName(ipAddress));
  TclHostInfo* last = nullptr;
  for (const TclDnsRecord& record : Response().Answers()) {
    if (const auto* ptr = dynamic_cast<const TclDnsPTRRecord*>(&record)) {
      last = &hosts_.Add(std::make_unique<TclHostInfo>(ptr->Name(), ptr->DomainName()));
    }
  }
  FillHosts(Response().AdditionalRecords());
  FillNameServers(Response().NameServers());
  FillAliases();
  if (last != nullptr) {
    last->SetIPAddress(ipAddress);
  }
  return last;
}

TclMailServerInfo* TclDnsQuery::ResolveMX(const std::string& email) {
  const size_t at = email.find('@');
  StartLookup(DnsTypeMX, at == std::string::npos ? email : email.substr(at + 1));
  FillHosts(Response().AdditionalRecords());
  FillNameServers(Response().NameServers());
  FillAliases();
  for (const TclDnsRecord& record : Response().Answers()) {
    if (const auto* mx = dynamic_cast<const TclDnsMXRecord*>(&record)) {
      const TclHostInfo* host = hosts_.ItemByName(mx->MailServer());
      mailServers_.Add(std::make_unique<TclMailServerInfo>(
          host != nullptr ? host->IPAddress() : std::string(), mx->MailServer(), mx->Preference()));
    }
  }
  return mailServers_.Count() > 0 ? &mailServers_.Items(0) : nullptr;
}

std::string TclDnsQuery::ResolveNS(const std::string& host) {
  StartLookup(DnsTypeNS, host);
  FillNameServers(Response().Answers());
  FillAliases();
  FillHosts(Response().AdditionalRecords());
  return nameServers_.empty() ? std::string() : nameServers_.front();
}

std::string TclDnsQuery::ResolveTXT(const std::string& host) {
  StartLookup(DnsTypeTXT, host);
  FillHosts(Response().AdditionalRecords());
  FillNameServers(Response().NameServers());
  FillAliases();
  std::vector<std::string> texts;
  for (const TclDnsRecord& record : Response().Answers()) {
    if (const auto* txt = dynamic_cast<const TclDnsTXTRecord*>(&record)) {
      texts.push_back(txt->Text());
    }
  }
  if (texts.size() == 1) {
    return texts.front();
  }
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) {
      joined += ',';
    }
    joined += '"' + text + '"';
  }
  return joined;
}

std::string TclDnsQuery::ResolveCName(const std::string& host) {
  StartLookup(DnsTypeCNAME, host);
  FillHosts(Response().AdditionalRecords());
  FillNameServers(Response().NameServers());
  FillAliases();
  for (const auto* list : {&Response().Answers(), &Response().AdditionalRecords()}) {
    for (const TclDnsRecord& record : *list) {
      const auto* cname = dynamic_cast<const TclDnsCNAMERecord*>(&record);
      if (cname != nullptr && cname->Name() == host) {
        return cname->PrimaryName();
      }
    }
  }
  return host;
}

// Reverse names

std::string TclDnsQuery::GetIPv4ArpaName(const std::string& ipAddress) {
  if (LowerAscii(ipAddress).find("in-addr.arpa") != std::string::npos) {
    return ipAddress;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = ipAddress.find('.', start);
    parts.push_back(ipAddress.substr(start, dot - start));
    if (dot == std::string::npos) {
      break;
    }
    start = dot + 1;
  }
  if (parts.size() != 4) {
    return ipAddress;
  }
  return parts[3] + '.' + parts[2] + '.' + parts[1] + '.' + parts[0] + ".in-addr.arpa";
}

std::string TclDnsQuery::GetIPv6ArpaName(const std::string& ipAddress) {
  in6_addr address{};
  if (inet_pton(AF_INET6, ipAddress.c_str(), &address) != 1) {
    return GetIPv4ArpaName(ipAddress);
  }
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string name;
  for (int i = 15; i >= 0; --i) {
    const uint8_t byte = address.s6_addr[i];
    name += kHexDigits[byte & 0x0F];
    name += '.';
    name += kHexDigits[byte >> 4];
    name += '.';
  }
  return name + "ip6.arpa";
}

}  // namespace varnel
