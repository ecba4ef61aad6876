/*
 * Maps record types, response codes and upstream times to counter slots, and sums the per-thread
 * shards into snapshots. Each count in the header adds one to the calling thread's shard, at an
 * enum offset plus a slot from TypeSlot, CodeSlot or TimeBucket. Snapshot gathers every counter
 * through Sum. MedianUpstreamMicroseconds reads the histogram back through BucketStart.
 */
#include "dnsserver/server_statistics.h"

#include <bit>

#include "dnsmessage/dns_types.h"

namespace varnel {

namespace {

// "Bad version": the extended response code of an unknown EDNS version.
constexpr int kBadVersionCode = 16;

}  // namespace

// Any code other than the seven listed, negative ones included, goes to the last slot, 7, which is
// shared with unreadable questions.
int TclDnsStatisticsSnapshot::TypeSlot(int32_t recordType) {
  switch (recordType) {
    case DnsTypeA:
      return 0;
    case DnsTypeNS:
      return 1;
    case DnsTypeCNAME:
      return 2;
    case DnsTypeSOA:
      return 3;
    case DnsTypePTR:
      return 4;
    case DnsTypeMX:
      return 5;
    case DnsTypeTXT:
      return 6;
    default:
      return kTypeSlots - 1;
  }
}

int TclDnsStatisticsSnapshot::CodeSlot(int responseCode) {
  // Codes 0 to 16 keep their own slot; negatives and codes above 16 share slot 17.
  if (responseCode >= 0 && responseCode <= kBadVersionCode)
    return responseCode;
  return kCodeSlots - 1;
}

// Times below 4 us have a bucket each; above, every power of two is cut in four, so a bucket
// is at most a quarter of its start wide.
int TclDnsStatisticsSnapshot::TimeBucket(uint64_t microseconds) {
  if (microseconds < 4)
    return static_cast<int>(microseconds);
  const int highBit = static_cast<int>(std::bit_width(microseconds)) - 1;  // at least 2
  // Example: 10 us has bit width 4, so highBit is 3 and the two bits below it are (10 >> 1) & 3 =
  // 1, giving bucket 4 * 2 + 1 = 9. Every time from 7 << 28 us upward lands in the last bucket.
  const int bucket = 4 * (highBit - 1) + static_cast<int>((microseconds >> (highBit - 2)) & 3);
  return bucket < kTimeBuckets ? bucket : kTimeBuckets - 1;
}

uint64_t TclDnsStatisticsSnapshot::BucketStart(int bucket) {
  if (bucket < 4)
    return static_cast<uint64_t>(bucket);
  // Inverse of TimeBucket: bucket 9 gives highBit 3 and start (4 + 1) << 1 = 10.
  const int highBit = bucket / 4 + 1;
  return static_cast<uint64_t>(4 + bucket % 4) << (highBit - 2);
}

int64_t TclDnsStatisticsSnapshot::MedianUpstreamMicroseconds() const {
  uint64_t total = 0;
  for (uint64_t count : upstreamTimes)
    total += count;
  if (total == 0)
    return -1;
  // The lower middle one of an even count.
  const uint64_t middle = (total + 1) / 2;
  uint64_t seen = 0;
  for (int bucket = 0; bucket < kTimeBuckets; ++bucket) {
    seen += upstreamTimes[static_cast<size_t>(bucket)];
    if (seen >= middle) {
      const uint64_t start = BucketStart(bucket);
      // The open-ended last bucket returns its start; any other bucket returns its midpoint, as 11
      // for bucket 9, which holds 10 and 11.
      const uint64_t end = bucket + 1 < kTimeBuckets ? BucketStart(bucket + 1) : start;
      return static_cast<int64_t>(start + (end - start) / 2);
    }
  }
  return -1;
}

void TclDnsServerStatistics::CountUpstreamResolution(bool answered,
                                                     std::chrono::nanoseconds elapsed) noexcept {
  Shard& shard = ThisThreadShard();
  if (!answered) {
    Add(shard, kUpstreamFailed);
    return;
  }
  Add(shard, kUpstreamAnswered);
  // Negative durations are clamped to 0, and failed resolutions add no time, so the histogram
  // covers answered ones only.
  const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  Add(shard, kTimes + TclDnsStatisticsSnapshot::TimeBucket(
                          static_cast<uint64_t>(microseconds < 0 ? 0 : microseconds)));
}

size_t TclDnsServerStatistics::PickShard() noexcept {
  static std::atomic<size_t> next{0};
  // Hands out indices round robin with relaxed ordering; from the seventeenth thread on, threads
  // share shards.
  return next.fetch_add(1, std::memory_order_relaxed) % kShards;
}

uint64_t TclDnsServerStatistics::Sum(int counter) const {
  uint64_t total = 0;
  for (const Shard& shard : shards_)
    total += shard.counters[static_cast<size_t>(counter)].load(std::memory_order_relaxed);
  return total;
}

TclDnsStatisticsSnapshot TclDnsServerStatistics::Snapshot() const {
  TclDnsStatisticsSnapshot snapshot;
  for (int slot = 0; slot < TclDnsStatisticsSnapshot::kTypeSlots; ++slot)
    snapshot.queriesByType[static_cast<size_t>(slot)] = Sum(kQueryTypes + slot);
  snapshot.udpQueries = Sum(kUdp);
  snapshot.tcpQueries = Sum(kTcp);
  for (int source = 0; source < 3; ++source)
    snapshot.answersBySource[static_cast<size_t>(source)] = Sum(kSources + source);
  for (int slot = 0; slot < TclDnsStatisticsSnapshot::kCodeSlots; ++slot)
    snapshot.responsesByCode[static_cast<size_t>(slot)] = Sum(kCodes + slot);
  snapshot.resolverQueueFull = Sum(kQueueFull);
  snapshot.upstreamServerFailures = Sum(kServerFailures);
  snapshot.upstreamAnswered = Sum(kUpstreamAnswered);
  snapshot.upstreamFailed = Sum(kUpstreamFailed);
  for (int bucket = 0; bucket < TclDnsStatisticsSnapshot::kTimeBuckets; ++bucket)
    snapshot.upstreamTimes[static_cast<size_t>(bucket)] = Sum(kTimes + bucket);
  return snapshot;
}

}  // namespace varnel
