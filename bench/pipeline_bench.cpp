// The query pipeline of TclDnsServer in one process: ProcessQuery of a real server with
// in-memory zone and cache handlers and a connection that keeps the response instead of
// sending it. What is counted is the pipeline itself (parse, checks, command, build) plus the
// small cost of the in-memory handlers; sockets and the zone and cache files are left out.
//
//   pipeline_bench                          Google Benchmark timings
//   pipeline_bench --count=N --kind=zone    N answers and nothing else, for callgrind:
//     valgrind --tool=callgrind --toggle-collect='varnel::TclDnsServer::ProcessQuery*'
//         build/bench/pipeline_bench --count=10000 --kind=zone
//   kinds: zone (www.example.test A from the handed zone), cache (a cache hit of one A
//   record), long (a 700-byte cached TXT answer cut to 512 bytes with TC).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dnsmessage/dns_message.h"
#include "dnsserver/dns_cache_entry.h"
#include "dnsserver/dns_server.h"

namespace {

using namespace varnel;

// Keeps the last response instead of sending it.
class CaptureConnection : public TclUdpUserConnection {
 public:
  bool WriteData(const TclByteArray& data) override {
    size_ = data.size();
    ++count_;
    return true;
  }
  size_t Size() const { return size_; }
  long Count() const { return count_; }

 private:
  size_t size_ = 0;
  long count_ = 0;
};

std::unique_ptr<TclDnsRecord> Record(int type, const std::string& name, const std::string& data) {
  std::unique_ptr<TclDnsRecord> record = CreateRecordByType(type);
  record->SetName(name);
  record->SetTTL(3600);
  switch (type) {
    case DnsTypeA:
      static_cast<TclDnsARecord&>(*record).SetIPAddress(data);
      break;
    case DnsTypeNS:
      static_cast<TclDnsNSRecord&>(*record).SetNameServer(data);
      break;
    case DnsTypeTXT:
      static_cast<TclDnsTXTRecord&>(*record).SetText(data);
      break;
    case DnsTypeSOA: {
      auto& soa = static_cast<TclDnsSOARecord&>(*record);
      soa.SetPrimaryNameServer(data);
      soa.SetResponsibleMailbox("hostmaster.example.test");
      soa.SetSerialNumber(2026121301);
      break;
    }
    default:
      break;
  }
  return record;
}

// The delivered sample zone, one record list per zone name, and a cache of a few entries:
// what the file handler would hand over, without the files.
class MemoryHandlers {
 public:
  MemoryHandlers() {
    zone_.Add(Record(DnsTypeSOA, "example.test", "ns1.example.test"));
    zone_.Add(Record(DnsTypeNS, "example.test", "ns1.example.test"));
    zone_.Add(Record(DnsTypeA, "example.test", "192.0.2.10"));
    zone_.Add(Record(DnsTypeTXT, "example.test", "Varnel DNS sample zone"));
    zone_.Add(Record(DnsTypeA, "ns1.example.test", "192.0.2.53"));
    zone_.Add(Record(DnsTypeA, "www.example.test", "192.0.2.10"));
    zone_.Add(Record(DnsTypeA, "mail.example.test", "192.0.2.25"));
    hit_.Add(Record(DnsTypeA, "host.bench.test", "192.0.2.1"));
    for (int i = 0; i < 3; ++i) {
      longText_.Add(
          Record(DnsTypeTXT, "long.bench.test", std::string(230, static_cast<char>('a' + i))));
    }
  }

  void Attach(TclDnsServer& server) {
    server.SetOnGetHandedRecords([this](TclDnsServer&, TclUdpUserConnection&,
                                        const std::string& name, TclDnsRecordList& records) {
      if (SameDnsName(name, "example.test")) {
        for (const TclDnsRecord& record : zone_) {
          records.Add(record.Clone());
        }
      }
    });
    server.SetOnGetCachedRecords([this](TclDnsServer&, TclUdpUserConnection&,
                                        const std::string& name, int32_t recordType,
                                        std::unique_ptr<TclDnsCacheEntry>& cacheEntry) {
      const TclDnsRecordList* answers = nullptr;
      if (recordType == DnsTypeA && SameDnsName(name, "host.bench.test")) {
        answers = &hit_;
      } else if (recordType == DnsTypeTXT && SameDnsName(name, "long.bench.test")) {
        answers = &longText_;
      }
      if (answers != nullptr) {
        cacheEntry = std::make_unique<TclDnsCacheEntry>();
        cacheEntry->SetName(name);
        cacheEntry->SetRecordType(recordType);
        cacheEntry->Answers().Assign(*answers);
      }
    });
  }

 private:
  TclDnsRecordList zone_;
  TclDnsRecordList hit_;
  TclDnsRecordList longText_;
};

TclByteArray QueryWire(const std::string& name, int recordType) {
  TclDnsMessage message;
  message.Header().SetID(0x1234);
  message.Header().SetIsQuery(true);
  message.Header().SetIsRecursionDesired(true);
  std::unique_ptr<TclDnsRecord> question = std::make_unique<TclDnsRecord>();
  question->SetName(name);
  question->SetRecordType(recordType);
  message.Queries().Add(std::move(question));
  TclByteArray wire;
  message.Build(wire);
  return wire;
}

struct Kind {
  const char* name;
  const char* question;
  int recordType;
  size_t responseSize;  // what a correct answer measures, checked once before the runs
};
constexpr Kind kKinds[] = {
    {"zone", "www.example.test", DnsTypeA, 140},
    {"cache", "host.bench.test", DnsTypeA, 64},
    {"long", "long.bench.test", DnsTypeTXT, 512},
};

// One server with its handlers and a reply connection, answering one kind of question.
class Pipeline {
 public:
  explicit Pipeline(const Kind& kind)
      : query_(QueryWire(kind.question, kind.recordType)),
        connection_(std::make_shared<CaptureConnection>()) {
    handlers_.Attach(server_);
    server_.SetRootNameServers({});
    AnswerOnce();
    if (connection_->Count() != 1 || connection_->Size() == 0 ||
        (kind.responseSize != 0 && connection_->Size() != kind.responseSize)) {
      std::fprintf(stderr, "%s: unexpected response of %zu bytes\n", kind.name,
                   connection_->Size());
      std::exit(1);
    }
  }

  void AnswerOnce() { server_.ProcessQuery(*connection_, query_); }
  size_t ResponseSize() const { return connection_->Size(); }

 private:
  MemoryHandlers handlers_;
  TclDnsServer server_;
  TclByteArray query_;
  std::shared_ptr<CaptureConnection> connection_;
};

void BM_Answer(benchmark::State& state, const Kind& kind) {
  Pipeline pipeline(kind);
  for (auto _ : state) {
    pipeline.AnswerOnce();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Answer, zone, kKinds[0]);
BENCHMARK_CAPTURE(BM_Answer, cache, kKinds[1]);
BENCHMARK_CAPTURE(BM_Answer, long_cut_at_512, kKinds[2]);

// --count=N --kind=K: exactly N answers of one kind, nothing else (for callgrind).
bool RunCounted(int argc, char** argv) {
  long count = 0;
  const char* kindName = "zone";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--count=", 8) == 0) {
      count = std::atol(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--kind=", 7) == 0) {
      kindName = argv[i] + 7;
    }
  }
  if (count <= 0) {
    return false;
  }
  for (const Kind& kind : kKinds) {
    if (std::strcmp(kind.name, kindName) == 0) {
      Pipeline pipeline(kind);  // answers once to check the response
      for (long i = 1; i < count; ++i) {
        pipeline.AnswerOnce();
      }
      std::printf("%ld %s answers of %zu bytes\n", count, kind.name, pipeline.ResponseSize());
      return true;
    }
  }
  std::fprintf(stderr, "unknown kind %s\n", kindName);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (RunCounted(argc, argv)) {
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
