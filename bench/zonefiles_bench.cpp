// The file handler's four record events over real folders: a handed-zone lookup (the zone's
// own file and a label without one), a cache hit, a cache write, and the memory that cached
// entries take once looked up. Instructions per call, after a warm-up pass, under callgrind:
//   valgrind --tool=callgrind --collect-atstart=no
//     build/bench/zonefiles_bench --callgrind <zone|nofile|hit|write|ownhit> 1000
// prints the call count; callgrind's "Collected" total divided by it is the cost per call.
// "ownhit" is a hit on an entry this handler wrote itself (its warm-up writes instead of reads).
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dnsmessage/dns_record_list.h"
#include "dnsmessage/dns_records.h"
#include "dnsserver/dns_cache_entry.h"
#include "dnsserver/dns_server.h"
#include "transport/udp_user_connection.h"
#include "zonefiles/file_handler.h"

namespace {

using namespace varnel;

class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zfbench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directory(path_ + "/Handed");
    std::filesystem::create_directory(path_ + "/Cached");
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The delivered sample zone's shape: SOA, two NS, a few hosts, MX and TXT.
std::string ZoneText() {
  return "example.test SOA 3600 ns1.example.test admin.example.test 1 7200 3600 1209600 300\r\n"
         "example.test NS 3600 ns1.example.test\r\n"
         "example.test NS 3600 ns2.example.test\r\n"
         "ns1.example.test A 3600 192.0.2.53\r\n"
         "ns2.example.test A 3600 192.0.2.54\r\n"
         "example.test A 300 192.0.2.1\r\n"
         "www.example.test A 300 192.0.2.2\r\n"
         "mail.example.test A 300 192.0.2.3\r\n"
         "example.test MX 300 10 mail.example.test\r\n"
         "example.test TXT 300 \"v=spf1 mx -all\"\r\n";
}

std::string CacheName(int i) {
  return "host" + std::to_string(i) + ".bench.test";
}

// A cache file as the handler writes it: one A answer and, unless answerOnly, one NS record.
std::string CacheText(const std::string& name, bool answerOnly = false) {
  return "A\r\n" + name + "\r\n1\r\n" + name + " A 86400 192.0.2.1\r\n" +
         (answerOnly ? std::string("0\r\n") : "1\r\nbench.test NS 86400 ns.bench.test\r\n") +
         "0\r\n";
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

struct Setup {
  Folder folder;
  TclDnsServer server;
  TclUdpUserConnection connection;
  TclDnsFileHandler handler;
  Setup() {
    handler.SetHandedZonesPath(folder.Path() + "/Handed");
    handler.SetCachedZonesPath(folder.Path() + "/Cached");
    Write(folder.Path() + "/Handed/example_test.txt", ZoneText());
  }
  void FillCache(int names, bool answerOnly = false) {
    for (int i = 0; i < names; ++i) {
      std::string name = CacheName(i);
      Write(folder.Path() + "/Cached/" + TclDnsFileHandler::GetCacheFileName(name, DnsTypeA),
            CacheText(name, answerOnly));
    }
  }
};

// The zone's own file: what a question for a name of the zone ends with.
void BM_HandedZoneFile(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) {
    TclDnsRecordList records;
    setup.handler.GetHandedRecords(setup.server, setup.connection, "example.test", records);
    benchmark::DoNotOptimize(records.Count());
  }
}
BENCHMARK(BM_HandedZoneFile);

// A label without a zone file: the first steps of every walk.
void BM_HandedNoFile(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) {
    TclDnsRecordList records;
    setup.handler.GetHandedRecords(setup.server, setup.connection, "www.example.test", records);
    benchmark::DoNotOptimize(records.Count());
  }
}
BENCHMARK(BM_HandedNoFile);

// Cache hits spread over a set of names that are all on disk.
void BM_CacheHit(benchmark::State& state) {
  const int names = static_cast<int>(state.range(0));
  Setup setup;
  setup.FillCache(names);
  std::vector<std::string> questions;
  questions.reserve(names);
  for (int i = 0; i < names; ++i) {
    questions.push_back(CacheName(i));
  }
  std::shuffle(questions.begin(), questions.end(), std::mt19937(1));
  for (const std::string& question : questions) {  // warm-up: every name looked up once
    std::unique_ptr<TclDnsCacheEntry> entry;
    setup.handler.GetCachedRecords(setup.server, setup.connection, question, DnsTypeA, entry);
  }
  size_t next = 0;
  for (auto _ : state) {
    std::unique_ptr<TclDnsCacheEntry> entry;
    setup.handler.GetCachedRecords(setup.server, setup.connection, questions[next], DnsTypeA,
                                   entry);
    benchmark::DoNotOptimize(entry.get());
    if (++next == questions.size()) {
      next = 0;
    }
  }
}
BENCHMARK(BM_CacheHit)->Arg(1000)->Arg(100000);

// A new cache file per write, as every miss does.
void BM_CacheWrite(benchmark::State& state) {
  Setup setup;
  TclDnsCacheEntry entry;
  entry.SetRecordType(DnsTypeA);
  auto answer = std::make_unique<TclDnsARecord>();
  answer->SetTTL(86400);
  answer->SetIPAddress("192.0.2.1");
  entry.Answers().Add(std::move(answer));
  int i = 0;
  for (auto _ : state) {
    std::string name = CacheName(i++);
    entry.SetName(name);
    entry.Answers().Items(0).SetName(name);
    setup.handler.AddCachedRecords(setup.server, setup.connection, name, DnsTypeA, entry);
  }
}
BENCHMARK(BM_CacheWrite)->Iterations(3000);

// Resident memory per 100k entries looked up once (each entry then stays as long as the
// handler keeps it). Run it alone: memory freed by an earlier benchmark would be reused.
// Argument 1: entries of one A answer alone (what a forwarder caches); 0: with an NS record.
void BM_CacheMemory100k(benchmark::State& state) {
  constexpr int kNames = 100000;
  for (auto _ : state) {
    Setup setup;
    setup.FillCache(kNames, state.range(0) != 0);
    long before = RssKiB();
    for (int i = 0; i < kNames; ++i) {
      std::unique_ptr<TclDnsCacheEntry> entry;
      setup.handler.GetCachedRecords(setup.server, setup.connection, CacheName(i), DnsTypeA, entry);
    }
    state.counters["rss_kib_per_100k"] = static_cast<double>(RssKiB() - before);
  }
}
BENCHMARK(BM_CacheMemory100k)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// A fixed number of calls of one event, only they counted by callgrind.
int RunForCallgrind(const std::string& what, int calls) {
  Setup setup;
  setup.FillCache(calls);
  TclDnsCacheEntry entry;
  entry.SetRecordType(DnsTypeA);
  auto answer = std::make_unique<TclDnsARecord>();
  answer->SetTTL(86400);
  answer->SetIPAddress("192.0.2.1");
  entry.Answers().Add(std::move(answer));
  bool warm = true;  // the warm-up pass
  auto run = [&](int i) {
    if (what == "zone" || what == "nofile") {
      TclDnsRecordList records;
      setup.handler.GetHandedRecords(setup.server, setup.connection,
                                     what == "zone" ? "example.test" : "www.example.test", records);
    } else if (what == "hit" || (what == "ownhit" && !warm)) {
      std::unique_ptr<TclDnsCacheEntry> found;
      const std::string name = what == "hit" ? CacheName(i) : "new" + CacheName(i);
      setup.handler.GetCachedRecords(setup.server, setup.connection, name, DnsTypeA, found);
      if (!found) {
        std::abort();
      }
    } else {
      std::string name = "new" + CacheName(i);
      entry.SetName(name);
      entry.Answers().Items(0).SetName(name);
      setup.handler.AddCachedRecords(setup.server, setup.connection, name, DnsTypeA, entry);
    }
  };
  if (what == "ownhit") {
    // A lookup first, as on a miss: the folder is watched from then on.
    std::unique_ptr<TclDnsCacheEntry> none;
    setup.handler.GetCachedRecords(setup.server, setup.connection, "new" + CacheName(0), DnsTypeA,
                                   none);
  }
  if (what != "write") {
    for (int i = 0; i < calls; ++i) {
      run(i);  // warm-up: whatever is read once is read here
    }
  }
  warm = false;
  if (what == "ownhit") {
    run(0);  // reads the notifications of the warm-up's writes, once for all of them
  }
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < calls; ++i) {
    run(i);
  }
  CALLGRIND_TOGGLE_COLLECT;
  std::printf("calls %d\n", calls);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--callgrind") {
    return RunForCallgrind(argv[2], std::atoi(argv[3]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
