// Parse and build speed of typical DNS messages: a one-question query and a response with
// answers, name servers and additional records.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "dnsmessage/dns_message.h"

namespace {

using namespace varnel;

TclByteArray QueryWire() {
  TclDnsMessage message;
  message.Header().SetIsQuery(true);
  message.Header().SetIsRecursionDesired(true);
  auto query = std::make_unique<TclDnsRecord>();
  query->SetName("www.example.com");
  query->SetRecordType(DnsTypeA);
  message.Queries().Add(std::move(query));
  TclByteArray wire;
  message.Build(wire);
  return wire;
}

void FillResponse(TclDnsMessage& message) {
  auto query = std::make_unique<TclDnsRecord>();
  query->SetName("www.example.com");
  query->SetRecordType(DnsTypeA);
  message.Queries().Add(std::move(query));
  for (int i = 0; i < 4; ++i) {
    auto a = std::make_unique<TclDnsARecord>();
    a->SetName("www.example.com");
    a->SetTTL(300);
    a->SetIPAddress("192.0.2." + std::to_string(i + 1));
    message.Answers().Add(std::move(a));
  }
  for (int i = 0; i < 2; ++i) {
    auto ns = std::make_unique<TclDnsNSRecord>();
    ns->SetName("example.com");
    ns->SetTTL(86400);
    ns->SetNameServer("ns" + std::to_string(i + 1) + ".example.com");
    message.NameServers().Add(std::move(ns));
    auto aaaa = std::make_unique<TclDnsAAAARecord>();
    aaaa->SetName("ns" + std::to_string(i + 1) + ".example.com");
    aaaa->SetTTL(86400);
    // The counter is appended as decimal text, so the addresses are 2001:DB8::53 and 2001:DB8::54.
    aaaa->SetIPv6Address("2001:DB8::" + std::to_string(i + 53));
    message.AdditionalRecords().Add(std::move(aaaa));
  }
}

TclByteArray ResponseWire() {
  TclDnsMessage message;
  FillResponse(message);
  TclByteArray wire;
  message.Build(wire);
  return wire;
}

// A fresh message per iteration, so each timing includes constructing and destroying the message
// as well as the parse.
void BM_ParseQuery(benchmark::State& state) {
  const TclByteArray wire = QueryWire();
  for (auto _ : state) {
    TclDnsMessage message;
    message.Parse(wire);
    benchmark::DoNotOptimize(message.Queries().Count());
  }
  // Bytes per second are derived from the fixed wire size times the iteration count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ParseQuery);

void BM_ParseResponse(benchmark::State& state) {
  const TclByteArray wire = ResponseWire();
  for (auto _ : state) {
    TclDnsMessage message;
    message.Parse(wire);
    benchmark::DoNotOptimize(message.Answers().Count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ParseResponse);

// The message is filled once, outside the loop, so only Build is timed.
void BM_BuildResponse(benchmark::State& state) {
  TclDnsMessage message;
  FillResponse(message);
  TclByteArray wire;
  for (auto _ : state) {
    wire.clear();
    message.Build(wire);
    benchmark::DoNotOptimize(wire.data());
  }
  // Taken after the loop, wire.size() is the length of the last build, which the clear before each
  // build keeps to one message.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_BuildResponse);

void BM_CloneResponse(benchmark::State& state) {
  TclDnsMessage message;
  FillResponse(message);
  for (auto _ : state) {
    TclDnsMessage copy;
    copy.Assign(message);
    benchmark::DoNotOptimize(copy.Answers().Count());
  }
}
BENCHMARK(BM_CloneResponse);

// Queries whose one question name the parser refuses: what a hostile name costs next to the
// valid query of BM_ParseQuery.
TclByteArray QueryWithName(const TclByteArray& name) {
  // The 12-byte header: ID 0x1234, flags with recursion desired, one question, no other records.
  TclByteArray wire;
  for (uint8_t byte : {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}) {
    wire.push_back(byte);
  }
  for (uint8_t byte : name) {
    wire.push_back(byte);
  }
  // Question type 1 and class 1 (A, IN) follow the name.
  for (uint8_t byte : {0x00, 0x01, 0x00, 0x01}) {
    wire.push_back(byte);
  }
  return wire;
}

void BM_ParseRefusedName(benchmark::State& state) {
  TclByteArray name;
  switch (state.range(0)) {
    // 0xC0 0x0C is a compression pointer to offset 12, the first byte of this same name.
    case 0:  // a pointer to itself
      name = {0xC0, 0x0C};
      break;
    case 1:  // a label and a pointer back to it: the name grows without end
      name = {0x01, 'a', 0xC0, 0x0C};
      break;
    // Five labels of 1 + 63 bytes make 320 bytes before the terminating zero.
    default:  // labels of 63 bytes until the name passes 255 bytes
      for (int i = 0; i < 5; ++i) {
        name.push_back(63);
        name.insert(name.end(), 63, 'x');
      }
      name.push_back(0);
      break;
  }
  const TclByteArray wire = QueryWithName(name);
  for (auto _ : state) {
    TclDnsMessage message;
    // A refused name ends in EclDnsError; catching it inside the loop keeps every iteration
    // running and times the throw as well.
    try {
      message.Parse(wire);
    } catch (const EclDnsError& error) {
      benchmark::DoNotOptimize(error.ErrorCode());
    }
  }
}
BENCHMARK(BM_ParseRefusedName)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
