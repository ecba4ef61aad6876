#pragma once
// The DNS server's counters: queries by type and transport, answers by source, responses by
// code, the resolver queue's refusals and the upstream resolutions with their times.
//
// Counting is lock-free and reads no clock per query: every thread adds to one of a few
// cache-line-aligned shards (picked once per thread) with relaxed atomic additions, and a
// snapshot sums the shards. A snapshot taken while queries run is not one instant: each
// counter is exact, but two counters may be a query apart.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace varnel {

// Where the records of an answer came from.
enum class TclDnsAnswerSource { Zone, Cache, Upstream };

struct TclDnsStatisticsSnapshot {
  // A, NS, CNAME, SOA, PTR, MX, TXT, then every other type and messages without a readable
  // question.
  static constexpr int kTypeSlots = 8;
  // Response codes 0 to 15, then 16 ("bad version", sent in the OPT record), then any other.
  static constexpr int kCodeSlots = 18;
  // Upstream times in microseconds, four buckets per power of two, the last open-ended.
  static constexpr int kTimeBuckets = 120;

  // The slot of a record type code and of a response code.
  static int TypeSlot(int32_t recordType);
  static int CodeSlot(int responseCode);
  // The bucket of a time in microseconds, and the first time each bucket holds.
  static int TimeBucket(uint64_t microseconds);
  static uint64_t BucketStart(int bucket);

  std::array<uint64_t, kTypeSlots> queriesByType{};
  uint64_t udpQueries = 0;
  uint64_t tcpQueries = 0;
  std::array<uint64_t, 3> answersBySource{};  // by TclDnsAnswerSource
  std::array<uint64_t, kCodeSlots> responsesByCode{};
  // Misses refused with "Server failure" because every resolver thread was busy and the
  // queue full.
  uint64_t resolverQueueFull = 0;
  // Upstream resolutions that some server answered, those that no server answered ("Server
  // failure" to the client), and single servers that failed within a resolution (no reply,
  // unreachable, or an error code other than "No such name").
  uint64_t upstreamAnswered = 0;
  uint64_t upstreamFailed = 0;
  uint64_t upstreamServerFailures = 0;
  // Times of the answered resolutions.
  std::array<uint64_t, kTimeBuckets> upstreamTimes{};

  uint64_t Queries() const { return udpQueries + tcpQueries; }
  uint64_t Answers(TclDnsAnswerSource source) const {
    return answersBySource[static_cast<size_t>(source)];
  }
  // The median time of the answered resolutions in microseconds (the middle of its bucket,
  // within an eighth of the true value); -1 when there was none.
  int64_t MedianUpstreamMicroseconds() const;
};

class TclDnsServerStatistics {
 public:
  TclDnsServerStatistics() = default;
  TclDnsServerStatistics(const TclDnsServerStatistics&) = delete;
  TclDnsServerStatistics& operator=(const TclDnsServerStatistics&) = delete;

  // A message received over TCP (or UDP) whose question has `recordType`.
  void CountQuery(bool overTcp, int32_t recordType) noexcept {
    Shard& shard = ThisThreadShard();
    Add(shard, kQueryTypes + TclDnsStatisticsSnapshot::TypeSlot(recordType));
    Add(shard, overTcp ? kTcp : kUdp);
  }
  // A message whose question could not be read (counted under the other types).
  void CountUnreadableQuery(bool overTcp) noexcept {
    Shard& shard = ThisThreadShard();
    Add(shard, kQueryTypes + TclDnsStatisticsSnapshot::kTypeSlots - 1);
    Add(shard, overTcp ? kTcp : kUdp);
  }
  void CountAnswer(TclDnsAnswerSource source) noexcept {
    Add(ThisThreadShard(), kSources + static_cast<int>(source));
  }
  // A response handed to the connection.
  void CountResponse(int responseCode) noexcept {
    Add(ThisThreadShard(), kCodes + TclDnsStatisticsSnapshot::CodeSlot(responseCode));
  }
  void CountResolverQueueFull() noexcept { Add(ThisThreadShard(), kQueueFull); }
  void CountUpstreamServerFailure() noexcept { Add(ThisThreadShard(), kServerFailures); }
  // One upstream resolution's end: `answered` when some server answered, and how long it took.
  void CountUpstreamResolution(bool answered, std::chrono::nanoseconds elapsed) noexcept;

  TclDnsStatisticsSnapshot Snapshot() const;

 private:
  // The counters of one shard, in this order.
  enum : int {
    kQueryTypes = 0,
    kUdp = kQueryTypes + TclDnsStatisticsSnapshot::kTypeSlots,
    kTcp,
    kSources,
    kCodes = kSources + 3,
    kQueueFull = kCodes + TclDnsStatisticsSnapshot::kCodeSlots,
    kServerFailures,
    kUpstreamAnswered,
    kUpstreamFailed,
    kTimes,
    kCounterCount = kTimes + TclDnsStatisticsSnapshot::kTimeBuckets,
  };
  // More shards than the threads that usually answer (receivers, TCP, resolvers) rarely share.
  static constexpr int kShards = 16;
  struct alignas(64) Shard {
    std::array<std::atomic<uint64_t>, kCounterCount> counters{};
  };

  static void Add(Shard& shard, int counter) noexcept {
    shard.counters[static_cast<size_t>(counter)].fetch_add(1, std::memory_order_relaxed);
  }
  Shard& ThisThreadShard() noexcept { return shards_[ThreadShardIndex()]; }
  // Picked once per thread, in turn, so that threads started together use different shards.
  static size_t ThreadShardIndex() noexcept {
    thread_local size_t index = kShards;  // not picked yet
    if (index == kShards) [[unlikely]]
      index = PickShard();
    return index;
  }
  static size_t PickShard() noexcept;
  uint64_t Sum(int counter) const;

  std::array<Shard, kShards> shards_{};
};

}  // namespace varnel
