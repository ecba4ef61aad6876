// Datagrams per second through the UDP server's echo path on loopback, and the cost of
// handing work items to the worker pool (which the server no longer uses for datagrams).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "transport/thread_pool.h"
#include "transport/udp_server.h"

namespace {

using varnel::TclByteArray;
using varnel::TclUdpServer;
using varnel::TclUdpUserConnection;

class EchoServer : public TclUdpServer {
 public:
  ~EchoServer() override { StopAndWait(); }

 protected:
  std::unique_ptr<TclUdpUserConnection> CreateDefaultConnection() override {
    return std::make_unique<TclUdpUserConnection>();
  }
  void DoReadPacket(TclUdpUserConnection& connection, const TclByteArray& data) override {
    connection.WriteData(data);
  }
};

// A loopback client socket connected to the server.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int buffer = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~Client() { ::close(fd_); }
  void Send(const TclByteArray& data) { (void)::send(fd_, data.data(), data.size(), 0); }
  // False when no reply came within a second (a lost datagram).
  bool Receive() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) {
      return false;
    }
    char buffer[2048];
    return ::recv(fd_, buffer, sizeof buffer, 0) >= 0;
  }

 private:
  int fd_ = -1;
};

// MaxThreadCount bounds the receiver threads, which are also bounded by the CPUs.
// CPU time of the whole process (client and server threads), in nanoseconds: on a loaded
// machine a steadier measure of the cost of a datagram than the time on the clock.
double ProcessCpuNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

int StartServer(EchoServer& server, int threads) {
  server.SetLocalBinding("127.0.0.1");
  server.SetMaxThreadCount(threads);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = 20000 + (::getpid() * 7 + attempt * 131) % 40000;
    server.SetPort(port);
    try {
      server.Start();
      return port;
    } catch (const varnel::EclSocketError&) {
    }
  }
  throw std::runtime_error("no free port");
}

// One datagram at a time: round-trip latency through the server.
void BM_EchoRoundTrip(benchmark::State& state) {
  EchoServer server;
  Client client(StartServer(server, 4));
  const TclByteArray query(static_cast<size_t>(state.range(0)), 0x5a);
  int64_t lost = 0;
  const double cpuBefore = ProcessCpuNanoseconds();
  for (auto _ : state) {
    client.Send(query);
    lost += client.Receive() ? 0 : 1;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["cpu_ns_per_datagram"] =
      (ProcessCpuNanoseconds() - cpuBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EchoRoundTrip)->Arg(40)->Arg(512)->UseRealTime();

// A window of datagrams in flight: throughput of the echo path.
void BM_EchoThroughput(benchmark::State& state) {
  EchoServer server;
  Client client(StartServer(server, static_cast<int>(state.range(1))));
  const TclByteArray query(40, 0x5a);
  const int window = static_cast<int>(state.range(0));
  int64_t lost = 0;
  const double cpuBefore = ProcessCpuNanoseconds();
  for (auto _ : state) {
    for (int i = 0; i < window; ++i) {
      client.Send(query);
    }
    for (int i = 0; i < window; ++i) {
      lost += client.Receive() ? 0 : 1;
    }
  }
  state.SetItemsProcessed(state.iterations() * window);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["cpu_ns_per_datagram"] =
      (ProcessCpuNanoseconds() - cpuBefore) / static_cast<double>(state.iterations() * window);
}
BENCHMARK(BM_EchoThroughput)->Args({32, 2})->Args({32, 8})->Args({128, 25})->UseRealTime();

class CountItem : public varnel::TclWorkItem {
 public:
  explicit CountItem(std::atomic<int64_t>& done) : done_(done) {}
  void Run(varnel::TclWorkerThread&) override { done_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t>& done_;
};

// Hand-over cost of trivial items (queue, wake a worker, run, free).
void BM_PoolHandOver(benchmark::State& state) {
  varnel::TclThreadPool pool;
  pool.SetMaxThreadCount(static_cast<int>(state.range(0)));
  pool.SetMaxQueueLength(1 << 20);
  std::atomic<int64_t> done{0};
  int64_t queued = 0;
  for (auto _ : state) {
    queued += pool.QueueWorkItem(std::make_unique<CountItem>(done)) ? 1 : 0;
  }
  while (done.load() < queued - static_cast<int64_t>(pool.DroppedExpiredCount())) {
    std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolHandOver)->Arg(2)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
