// What the query log costs a worker per query: one row appended to the buffer, as the
// service's receive-query handler does it (time, sender text, type, name), alone and with
// several workers at once; and what the export costs per row.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>

#include "platform/sqlite_db.h"
#include "service/query_log.h"

namespace {

using varnel::QueryLogBuffer;

const std::string kPeer = "192.168.100.123";
const std::string kName = "clients4.google.com";  // longer than a short-string buffer

// 100000 rows per thread stay within the buffer's bound, so every row is appended.
constexpr int kRowsPerThread = 100000;

std::unique_ptr<QueryLogBuffer> shared;

void BM_AppendRow(benchmark::State& state) {
  if (state.thread_index() == 0)
    shared = std::make_unique<QueryLogBuffer>();
  for (auto _ : state) {
    shared->Append(std::time(nullptr), kPeer, 1, kName);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendRow)
    ->Iterations(kRowsPerThread)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();

void BM_ExportRow(benchmark::State& state) {
  varnel::SqliteDatabase db(":memory:");
  db.Execute("create table dnsquery (rectime text, peerip text, type text, domain text)");
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    QueryLogBuffer buffer;
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < rows; ++i)
      buffer.Append(now + i / 1000, kPeer, 1, kName);
    state.ResumeTiming();
    buffer.Export(db, [] {});
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ExportRow)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
