#include "dnsserver/dns_cache_entry.h"

#include <cmath>
#include <cstddef>
#include <ctime>

#include "dnsmessage/dns_message.h"

namespace varnel {

namespace {

// Days between 1899-12-30 (day 0 of a date-time) and 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;
constexpr double kSecondsPerDay = 86400.0;

long ConvertedOffsetSeconds(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  return local.tm_gmtoff;
}

// From 1972 on every zone's offset is whole minutes and changes at the start of a minute.
constexpr std::time_t kWholeMinuteOffsetsSince = 63072000;  // 1972-01-01 00:00 UTC
constexpr std::time_t kSecondsPerMinute = 60;
constexpr size_t kRememberedMinutes = 16;

// The zone offset at `time`. A time-zone conversion costs far more than a cache answer's
// other steps, and a cache answer needs two (the entry's time and now): the offset of each
// minute is remembered per thread, in a few slots by minute, as it holds for the whole minute.
long LocalOffsetSeconds(std::time_t time) {
  if (time < kWholeMinuteOffsetsSince) {
    return ConvertedOffsetSeconds(time);
  }
  struct Slot {
    std::time_t minute = -1;
    long offset = 0;
  };
  thread_local Slot slots[kRememberedMinutes];
  const std::time_t minute = time / kSecondsPerMinute;
  Slot& slot = slots[static_cast<size_t>(minute) % kRememberedMinutes];
  if (slot.minute != minute) {
    slot.offset = ConvertedOffsetSeconds(time);
    slot.minute = minute;
  }
  return slot.offset;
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

TclDnsCacheEntry::TclDnsCacheEntry(TclDateTime createdOn) : createdOn_(createdOn) {}

TclDnsCacheEntry::~TclDnsCacheEntry() = default;

namespace {

thread_local std::unique_ptr<TclDnsCacheEntry> spareEntry;

}  // namespace

std::unique_ptr<TclDnsCacheEntry> TclDnsCacheEntry::Reused(TclDateTime createdOn) {
  std::unique_ptr<TclDnsCacheEntry> entry = std::move(spareEntry);
  if (!entry) {
    return std::make_unique<TclDnsCacheEntry>(createdOn);
  }
  entry->createdOn_ = createdOn;
  return entry;
}

void TclDnsCacheEntry::Recycle(std::unique_ptr<TclDnsCacheEntry> entry) {
  if (entry) {
    entry->Clear();
    spareEntry = std::move(entry);
  }
}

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

// The clock is read once per expiry test, and the zone offset looked up once: a time-zone
// conversion costs far more than reading the clock.
class TclDnsCacheEntry::LocalClock {
 public:
  LocalClock() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const double unixSeconds = duration<double>(now.time_since_epoch()).count();
    const long offsetSeconds = LocalOffsetSeconds(system_clock::to_time_t(now));
    now_ = kUnixEpochDays + (unixSeconds + static_cast<double>(offsetSeconds)) / kSecondsPerDay;
  }
  TclDateTime Now() const { return now_; }

 private:
  TclDateTime now_;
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
