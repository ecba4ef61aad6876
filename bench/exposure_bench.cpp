// What deciding who is answered and counting identical responses cost per query: the access
// check for a loopback client, a client of a local network, a listed network and a refused
// one; the rate limiter for one flow (the same response again and again, as a flood) and for
// many (each response its own name, as a busy network's clients); and whole zone answers of
// TclDnsServer::ProcessQuery (connection that keeps the response) from a connection without a
// sender (neither check runs), from loopback, from a local network, from a refused client and
// from a flood past the rate limit.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dnsmessage/dns_message.h"
#include "dnsserver/dns_server.h"
#include "dnsserver/internal/client_access.h"
#include "dnsserver/internal/rate_limiter.h"

namespace {

using namespace varnel;

sockaddr_storage Address(const char* text) {
  sockaddr_storage storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, text, &v4.sin_addr);
  return storage;
}

std::vector<TclNetwork> TwoInterfaces() {
  return {*ParseNetwork("127.0.0.0/8"), *ParseNetwork("192.168.1.0/24")};
}

void BM_Allows(benchmark::State& state, std::vector<std::string> items, const char* client) {
  TclClientAccess access(items, TwoInterfaces);
  // A refused client does not have the networks read again within the hour.
  access.SetRefreshIntervals(std::chrono::hours(1), std::chrono::hours(1));
  const sockaddr_storage address = Address(client);
  for (auto _ : state) {
    benchmark::DoNotOptimize(access.Allows(address));
  }
}
BENCHMARK_CAPTURE(BM_Allows, local_loopback, std::vector<std::string>{kLocalClients}, "127.0.0.1");
BENCHMARK_CAPTURE(BM_Allows, local_network, std::vector<std::string>{kLocalClients},
                  "192.168.1.20");
BENCHMARK_CAPTURE(BM_Allows, local_refused, std::vector<std::string>{kLocalClients}, "10.1.2.3");
BENCHMARK_CAPTURE(BM_Allows, listed_third_of_three,
                  (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}),
                  "192.168.1.20");

std::unique_ptr<TclDnsMessage> Response(const std::string& name) {
  auto message = std::make_unique<TclDnsMessage>();
  auto question = CreateRecordByType(DnsTypeA);
  question->SetName(name);
  message->Queries().Add(std::move(question));
  return message;
}

void BM_RateLimitOneFlow(benchmark::State& state) {
  TclDnsRateLimiter limiter;
  const auto response = Response("www.example.test");
  const sockaddr_storage client = Address("192.0.2.1");
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.Limit(client, *response, kDefaultResponseRateLimit));
  }
}
BENCHMARK(BM_RateLimitOneFlow);

void BM_RateLimitManyFlows(benchmark::State& state) {
  TclDnsRateLimiter limiter;
  std::vector<std::unique_ptr<TclDnsMessage>> responses;
  for (int i = 0; i < 4096; ++i) {
    responses.push_back(Response("host" + std::to_string(i) + ".example.test"));
  }
  const sockaddr_storage client = Address("192.0.2.1");
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.Limit(client, *responses[next], kDefaultResponseRateLimit));
    next = (next + 1) % responses.size();
  }
}
BENCHMARK(BM_RateLimitManyFlows);

// Keeps the response instead of sending it; the sender is set without a socket.
class CaptureConnection : public TclUdpUserConnection {
 public:
  CaptureConnection(TclUdpServer& server, const char* client) {
    if (client != nullptr) {
      TclUdpPeer peer;
      peer.address = Address(client);
      peer.addressLength = sizeof(sockaddr_in);
      SetOwnerAndPeer(server, peer);
    }
  }
  bool WriteData(const TclByteArray& data) override {
    size = data.size();
    return true;
  }
  size_t size = 0;
};

TclByteArray QueryWire(const std::string& name) {
  TclDnsMessage message;
  message.Header().SetID(0x1234);
  message.Header().SetIsQuery(true);
  auto question = CreateRecordByType(DnsTypeA);
  question->SetName(name);
  message.Queries().Add(std::move(question));
  TclByteArray wire;
  message.Build(wire);
  return wire;
}

// client: nullptr for a connection without a sender; rate 0 for no limit.
void BM_ZoneAnswer(benchmark::State& state, const char* client, int rate) {
  TclDnsServer server;
  server.SetRootNameServers({});
  server.SetResponseRateLimit(rate);
  server.SetAllowedClients({"local", "192.168.1.0/24"});
  TclDnsRecordList zone;
  auto soa = CreateRecordByType(DnsTypeSOA);
  soa->SetName("example.test");
  soa->SetTTL(3600);
  static_cast<TclDnsSOARecord&>(*soa).SetPrimaryNameServer("ns1.example.test");
  zone.Add(std::move(soa));
  auto record = CreateRecordByType(DnsTypeA);
  record->SetName("www.example.test");
  record->SetTTL(3600);
  static_cast<TclDnsARecord&>(*record).SetIPAddress("192.0.2.10");
  zone.Add(std::move(record));
  server.SetOnGetHandedRecords([&zone](TclDnsServer&, TclUdpUserConnection&,
                                       const std::string& name, TclDnsRecordList& records) {
    if (SameDnsName(name, "example.test")) {
      for (const TclDnsRecord& each : zone) {
        records.Add(each.Clone());
      }
    }
  });
  auto connection = std::make_shared<CaptureConnection>(server, client);
  const TclByteArray query = QueryWire("www.example.test");
  for (auto _ : state) {
    server.ProcessQuery(*connection, query);
  }
  state.counters["response_bytes"] = static_cast<double>(connection->size);
}
BENCHMARK_CAPTURE(BM_ZoneAnswer, no_sender, nullptr, 0);
BENCHMARK_CAPTURE(BM_ZoneAnswer, loopback, "127.0.0.1", kDefaultResponseRateLimit);
BENCHMARK_CAPTURE(BM_ZoneAnswer, listed_network_no_limit, "192.168.1.20", 0);
BENCHMARK_CAPTURE(BM_ZoneAnswer, refused, "10.1.2.3", 0);
BENCHMARK_CAPTURE(BM_ZoneAnswer, flood_past_the_limit, "192.168.1.20", kDefaultResponseRateLimit);

}  // namespace

BENCHMARK_MAIN();
