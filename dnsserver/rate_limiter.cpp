#include "dnsserver/internal/rate_limiter.h"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "dnsmessage/dns_message.h"

namespace varnel {

namespace {

// The kinds of response counted apart.
enum class ResponseKind : uint8_t { Answer = 1, NoSuchName = 2, Error = 3 };

constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

uint64_t Mix(uint64_t hash, uint8_t byte) {
  return (hash ^ byte) * kFnvPrime;
}

uint64_t MixName(uint64_t hash, const std::string& name) {
  for (char c : name) {
    hash = Mix(hash, static_cast<uint8_t>(LowerAscii(c)));
  }
  return Mix(hash, 0);
}

// The last step of splitmix64: every input bit reaches every output bit.
uint64_t Finish(uint64_t hash) {
  hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ULL;
  hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebULL;
  return hash ^ (hash >> 31);
}

// A bucket: the upper 32 bits of its key's hash, the second it counts (16 bits) and the count.
constexpr uint64_t Pack(uint32_t tag, uint32_t second, uint32_t count) {
  return static_cast<uint64_t>(tag) << 32 | (second & 0xFFFFu) << 16 | count;
}

uint32_t SteadySecond() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

TclDnsRateLimiter::TclDnsRateLimiter()
    : secret_(std::random_device{}() | static_cast<uint64_t>(std::random_device{}()) << 32),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(kBuckets)) {}

TclDnsRateLimiter::~TclDnsRateLimiter() = default;

uint64_t TclDnsRateLimiter::KeyOf(const sockaddr_storage& client,
                                  const TclDnsMessage& response) const {
  uint64_t hash = secret_;
  // The client's network: the first 3 bytes of IPv4 (also mapped into IPv6), 7 of IPv6.
  const uint8_t* address = nullptr;
  int networkBytes = 0;
  if (client.ss_family == AF_INET) {
    address =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(client).sin_addr);
    networkBytes = 3;
  } else if (client.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(client).sin6_addr;
    address = v6.s6_addr;
    networkBytes = 7;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      address += 12;
      networkBytes = 3;
    }
  }
  hash = Mix(hash, static_cast<uint8_t>(networkBytes));
  for (int i = 0; i < networkBytes; ++i) {
    hash = Mix(hash, address[i]);
  }
  const int code = response.Header().ResponseCode();
  const ResponseKind kind = code == 0                    ? ResponseKind::Answer
                            : code == DnsErrorNoSuchName ? ResponseKind::NoSuchName
                                                         : ResponseKind::Error;
  hash = Mix(hash, static_cast<uint8_t>(kind));
  if (kind == ResponseKind::Error) {
    return Finish(Mix(hash, static_cast<uint8_t>(code)));
  }
  const TclDnsRecordList& questions = response.Queries();
  const TclDnsRecord* question = questions.Count() > 0 ? &questions.Items(0) : nullptr;
  if (kind == ResponseKind::NoSuchName) {
    for (const TclDnsRecord& record : response.NameServers()) {
      if (record.RecordType() == DnsTypeSOA) {
        return Finish(MixName(hash, record.Name()));
      }
    }
    return Finish(question != nullptr ? MixName(hash, question->Name()) : hash);
  }
  if (question != nullptr) {
    hash = MixName(hash, question->Name());
    hash = Mix(Mix(hash, static_cast<uint8_t>(question->RecordType() >> 8)),
               static_cast<uint8_t>(question->RecordType()));
  }
  return Finish(hash);
}

bool TclDnsRateLimiter::Limit(const sockaddr_storage& client, const TclDnsMessage& response,
                              int rate) {
  return LimitAt(client, response, rate, SteadySecond());
}

bool TclDnsRateLimiter::LimitAt(const sockaddr_storage& client, const TclDnsMessage& response,
                                int rate, uint32_t second) {
  const uint64_t key = KeyOf(client, response);
  const auto tag = static_cast<uint32_t>(key >> 32);
  const uint32_t now = second & 0xFFFFu;
  const auto limit = static_cast<uint32_t>(std::clamp(rate, 1, kMaxRate));
  std::atomic<uint64_t>& bucket = buckets_[key & (kBuckets - 1)];
  uint64_t old = bucket.load(std::memory_order_relaxed);
  for (;;) {
    const auto oldTag = static_cast<uint32_t>(old >> 32);
    const auto oldSecond = static_cast<uint32_t>(old >> 16 & 0xFFFFu);
    const auto oldCount = static_cast<uint32_t>(old & 0xFFFFu);
    // Another kind's bucket, or an earlier second: counting starts again at one.
    const bool same = oldTag == tag && oldSecond == now;
    const uint32_t count = same ? std::min(oldCount + 1, 0xFFFFu) : 1;
    if (same && count == oldCount) {
      return true;  // saturated, far over any rate
    }
    if (bucket.compare_exchange_weak(old, Pack(tag, now, count), std::memory_order_relaxed)) {
      return count > limit;
    }
  }
}

}  // namespace varnel
