// What the query log costs a worker per query: one row appended to the buffer, with the
// sender as text and, as the service's receive-query handler does it, as its address (time,
// sender, type, name), alone and with several workers at once; what formatting the sender's
// text costs; and what the export costs per row, of either kind.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <ctime>
#include <memory>
#include <string>

#include "platform/sqlite_db.h"
#include "service/query_log.h"
#include "transport/udp_peer.h"

namespace {

using varnel::QueryLogBuffer;

const std::string kPeer = "192.168.100.123";
const std::string kName = "clients4.google.com";  // longer than a short-string buffer

varnel::TclUdpPeer MakePeer() {
  varnel::TclUdpPeer peer;
  auto& v4 = reinterpret_cast<sockaddr_in&>(peer.address);
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, kPeer.c_str(), &v4.sin_addr);
  return peer;
}
const varnel::TclUdpPeer kPeerAddress = MakePeer();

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

void BM_AppendAddressRow(benchmark::State& state) {
  if (state.thread_index() == 0)
    shared = std::make_unique<QueryLogBuffer>();
  for (auto _ : state) {
    shared->Append(std::time(nullptr), kPeerAddress.address, 1, kName);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendAddressRow)
    ->Iterations(kRowsPerThread)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();

// The sender's text as a connection formats it (TclUdpPeer::IP).
void BM_PeerIPText(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kPeerAddress.IP());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerIPText);

void BM_ExportRow(benchmark::State& state) {
  // As the service opens query.db: used by one thread at a time.
  varnel::SqliteDatabase db(":memory:", false,
                            varnel::SqliteDatabase::Threading::kOneThreadAtATime);
  db.Execute("create table dnsquery (rectime text, peerip text, type text, domain text)");
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    QueryLogBuffer buffer;
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < rows; ++i) {
      if (state.range(1) != 0)
        buffer.Append(now + i / 1000, kPeerAddress.address, 1, kName);
      else
        buffer.Append(now + i / 1000, kPeer, 1, kName);
    }
    state.ResumeTiming();
    buffer.Export(db, [] {});
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
// Rows with the sender as text (second argument 0) or as its address (1).
BENCHMARK(BM_ExportRow)->Args({10000, 0})->Args({10000, 1});

}  // namespace

BENCHMARK_MAIN();
