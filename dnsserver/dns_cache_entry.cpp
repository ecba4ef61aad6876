#include "dnsserver/dns_cache_entry.h"

#include <cmath>
#include <ctime>

#include "dnsmessage/dns_message.h"

namespace varnel {

namespace {

// Days between 1899-12-30 (day 0 of a date-time) and 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;
constexpr double kSecondsPerDay = 86400.0;

long LocalOffsetSeconds(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  return local.tm_gmtoff;
}

}  // namespace

TclDateTime DateTimeFromSystemTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const double unixSeconds = duration<double>(time.time_since_epoch()).count();
  const auto wholeSeconds = static_cast<std::time_t>(std::floor(unixSeconds));
  const double localSeconds = unixSeconds + static_cast<double>(LocalOffsetSeconds(wholeSeconds));
  return kUnixEpochDays + localSeconds / kSecondsPerDay;
}

std::chrono::system_clock::time_point SystemTimeFromDateTime(TclDateTime dateTime) {
  using namespace std::chrono;
  const double localSeconds = (dateTime - kUnixEpochDays) * kSecondsPerDay;
  // The offset belongs to the universal time we are looking for; two rounds settle it also
  // next to a change of daylight saving time.
  double unixSeconds = localSeconds;
  for (int round = 0; round < 2; ++round) {
    const auto wholeSeconds = static_cast<std::time_t>(std::floor(unixSeconds));
    unixSeconds = localSeconds - static_cast<double>(LocalOffsetSeconds(wholeSeconds));
  }
  return system_clock::time_point(
      duration_cast<system_clock::duration>(duration<double>(unixSeconds)));
}

TclDateTime DateTimeNow() {
  return DateTimeFromSystemTime(std::chrono::system_clock::now());
}

TclDnsCacheEntry::TclDnsCacheEntry() : createdOn_(DateTimeNow()) {}

TclDnsCacheEntry::~TclDnsCacheEntry() = default;

void TclDnsCacheEntry::Clear() {
  name_.clear();
  recordType_ = 0;
  nameServers_.Clear();
  answers_.Clear();
  additionalRecords_.Clear();
}

void TclDnsCacheEntry::Load(const TclDnsMessage& cachedResponse) {
  Clear();
  if (cachedResponse.Queries().Count() == 1) {
    const TclDnsRecord& question = cachedResponse.Queries().Items(0);
    name_ = question.Name();
    recordType_ = question.RecordType();
  }
  answers_.Assign(cachedResponse.Answers());
  nameServers_.Assign(cachedResponse.NameServers());
  additionalRecords_.Assign(cachedResponse.AdditionalRecords());
}

// The zone offset is looked up once per expiry test: a time-zone conversion costs far more
// than reading the clock.
class TclDnsCacheEntry::LocalClock {
 public:
  LocalClock() : offsetSeconds_(LocalOffsetSeconds(std::time(nullptr))) {}
  TclDateTime Now() const {
    using namespace std::chrono;
    const double unixSeconds = duration<double>(system_clock::now().time_since_epoch()).count();
    return kUnixEpochDays + (unixSeconds + static_cast<double>(offsetSeconds_)) / kSecondsPerDay;
  }

 private:
  long offsetSeconds_;
};

bool TclDnsCacheEntry::IsExpired(int32_t maxCacheTTL) const {
  const LocalClock clock;
  return IsListExpired(answers_, createdOn_, maxCacheTTL, clock) ||
         IsListExpired(nameServers_, createdOn_, maxCacheTTL, clock) ||
         IsListExpired(additionalRecords_, createdOn_, maxCacheTTL, clock);
}

bool TclDnsCacheEntry::IsListExpired(const TclDnsRecordList& records, TclDateTime createdOn,
                                     int32_t maxCacheTTL, const LocalClock& clock) {
  if (clock.Now() > createdOn + static_cast<double>(maxCacheTTL) / kSecondsPerDay) {
    return true;
  }
  for (const TclDnsRecord& record : records) {
    const double ttl = static_cast<double>(static_cast<uint32_t>(record.TTL()));
    if (clock.Now() > createdOn + ttl / kSecondsPerDay) {
      return true;
    }
  }
  return false;
}

}  // namespace varnel
