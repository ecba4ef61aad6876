// The cache folder's bounds at the default size (100000 files): a cache write while the
// folder is full (each one removes the oldest file) and one with room to spare, the sweep's pass
// that lists the folder and reads the status of every file, and the ledger's memory per file (heap
// in use before and after a fresh handler's first pass, which reads every file).
//   build/bench/cache_bounds_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "dnsmessage/dns_records.h"
#include "dnsserver/dns_cache_entry.h"
#include "dnsserver/dns_server.h"
#include "transport/udp_user_connection.h"
#include "zonefiles/file_handler.h"

namespace {

using namespace varnel;

constexpr uint64_t kFiles = 100000;

// A folder holding kFiles cache files, written once for all the benchmarks.
class FullFolder {
 public:
  static FullFolder& Get() {
    static FullFolder folder;
    return folder;
  }
  ~FullFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FullFolder(const FullFolder&) = delete;
  FullFolder& operator=(const FullFolder&) = delete;
  std::string Cached() const { return path_ + "/Cached"; }

  // One A answer of the shape most cached answers have.
  static void Add(TclDnsFileHandler& handler, const std::string& name) {
    static TclDnsServer server;
    static TclUdpUserConnection connection;
    TclDnsCacheEntry entry;
    entry.SetName(name);
    entry.SetRecordType(1);
    auto record = std::make_unique<TclDnsARecord>();
    record->SetName(name);
    record->SetTTL(3600);
    record->SetIPAddress("192.0.2.1");
    entry.Answers().Add(std::move(record));
    handler.AddCachedRecords(server, connection, name, 1, entry);
  }

 private:
  FullFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cbbench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    TclDnsFileHandler handler;
    handler.SetCachedZonesPath(Cached());
    for (uint64_t i = 0; i < kFiles; ++i) {
      Add(handler, "host" + std::to_string(i) + ".example.org");
    }
  }
  std::string path_;
};

void BM_WriteToAFullCache(benchmark::State& state) {
  TclDnsFileHandler handler;
  handler.SetCachedZonesPath(FullFolder::Get().Cached());
  handler.SweepCache();
  handler.SetCacheLimits({kFiles, 1ull << 40});
  uint64_t i = 0;
  for (auto _ : state) {
    FullFolder::Add(handler, "new" + std::to_string(i++) + ".example.org");
  }
  state.counters["files"] = static_cast<double>(handler.CacheEntryCount());
}
BENCHMARK(BM_WriteToAFullCache)->Unit(benchmark::kMicrosecond)->Iterations(20000);

// The same writes with room to spare, for comparison.
void BM_WriteBelowTheBound(benchmark::State& state) {
  const std::string folder = FullFolder::Get().Cached() + "-roomy";
  {
    TclDnsFileHandler handler;
    handler.SetCachedZonesPath(folder);
    uint64_t i = 0;
    for (auto _ : state) {
      FullFolder::Add(handler, "new" + std::to_string(i++) + ".example.org");
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_WriteBelowTheBound)->Unit(benchmark::kMicrosecond)->Iterations(20000);

void BM_SweepListingPass(benchmark::State& state) {
  TclDnsFileHandler handler;
  handler.SetCachedZonesPath(FullFolder::Get().Cached());
  const size_t heapBefore = mallinfo2().uordblks;
  handler.SweepCache();  // the first pass also reads every file's expiry
  const size_t heapAfter = mallinfo2().uordblks;
  for (auto _ : state) {
    handler.SweepCache();
  }
  state.counters["files"] = static_cast<double>(handler.CacheEntryCount());
  state.counters["ledger_bytes_per_file"] =
      static_cast<double>(heapAfter - heapBefore) / static_cast<double>(handler.CacheEntryCount());
}
BENCHMARK(BM_SweepListingPass)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
