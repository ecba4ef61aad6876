#pragma once
// Response rate limiting for UDP (as BIND's and Knot's RRL): identical responses to one client
// network are counted per second in a fixed table, so a forged flood toward a victim cannot
// make the server send without limit. Internal to dnsserver/.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace varnel {

class TclDnsMessage;

class TclDnsRateLimiter {
 public:
  // Buckets of the table: a power of two, 8 bytes each (128 KiB).
  static constexpr size_t kBuckets = 16384;
  // The largest rate the table counts.
  static constexpr int kMaxRate = 65534;

  TclDnsRateLimiter();
  ~TclDnsRateLimiter();
  TclDnsRateLimiter(const TclDnsRateLimiter&) = delete;
  TclDnsRateLimiter& operator=(const TclDnsRateLimiter&) = delete;

  // Counts the response to the client and tells whether it goes over `rate` responses of its
  // kind in the current second. Responses of a kind share the client's /24 (IPv4) or /56
  // (IPv6) and:
  //   - answers and empty answers: the question's name (any letter case) and type;
  //   - "No such name": the zone that denies it (the owner of the SOA record in the authority
  //     section, else the question's name), so that random names under one zone share a count;
  //   - any other response code: nothing more: errors are counted per network and code.
  // Two kinds that fall into one bucket take it over from each other (the newer one starts
  // counting at one), as Knot's table does; the table's hash is keyed with a random secret,
  // so such collisions cannot be aimed at from outside. Thread-safe, lock-free.
  bool Limit(const sockaddr_storage& client, const TclDnsMessage& response, int rate);

  // The same count with the second given (tests).
  bool LimitAt(const sockaddr_storage& client, const TclDnsMessage& response, int rate,
               uint32_t second);

 private:
  uint64_t KeyOf(const sockaddr_storage& client, const TclDnsMessage& response) const;

  uint64_t secret_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
};

}  // namespace varnel
