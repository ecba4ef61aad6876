#pragma once
// A cached answer (the question and the three record sections that answered it) and the
// local date-times its age is measured in.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "dnsmessage/dns_record_list.h"

namespace varnel {

class TclDnsMessage;

// A date-time is a count of days since 1899-12-30 00:00 in local time, the time of day as the
// fraction; N seconds are N / 86400 of a day. Cache ages are measured on the system (wall)
// clock, the clock file times are kept in, so an entry restored from a file compares with the
// same clock it was stored by.
using TclDateTime = double;

// The local date-time of a point on the system clock (for example a file's last-write time).
TclDateTime DateTimeFromSystemTime(std::chrono::system_clock::time_point time);
// The system-clock point of a local date-time; the inverse of DateTimeFromSystemTime.
std::chrono::system_clock::time_point SystemTimeFromDateTime(TclDateTime dateTime);
// The current local date-time.
TclDateTime DateTimeNow();

// One cached answer: the question it answers and copies of the three record sections of the
// response that answered it. Owns its three lists.
class TclDnsCacheEntry {
 public:
  // Empty lists; CreatedOn is now.
  TclDnsCacheEntry();
  // Empty lists created at `createdOn` (an entry read back), without reading the clock.
  explicit TclDnsCacheEntry(TclDateTime createdOn);
  ~TclDnsCacheEntry();
  TclDnsCacheEntry(const TclDnsCacheEntry&) = delete;
  TclDnsCacheEntry& operator=(const TclDnsCacheEntry&) = delete;

  // An empty entry created at `createdOn`, as the constructor makes it: the one this thread
  // last gave to Recycle where there is one, so that an entry read for every cache answer
  // finds its name's and lists' storage already there.
  static std::unique_ptr<TclDnsCacheEntry> Reused(TclDateTime createdOn);
  // Empties `entry` (keeping its storage) and keeps it for this thread's next Reused.
  static void Recycle(std::unique_ptr<TclDnsCacheEntry> entry);

  // Name empty, RecordType 0, the three lists emptied; CreatedOn unchanged.
  void Clear();
  // Clear, then take Name and RecordType from the message's question when it holds exactly
  // one, and copies of its Answers, NameServers and AdditionalRecords. CreatedOn unchanged.
  void Load(const TclDnsMessage& cachedResponse);
  // True once now is later than CreatedOn plus maxCacheTTL seconds, or later than CreatedOn
  // plus the TTL of any record. At exactly the limit the entry is still valid; a negative
  // maxCacheTTL makes every entry expired.
  bool IsExpired(int32_t maxCacheTTL) const;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& value) { name_ = value; }
  int32_t RecordType() const { return recordType_; }
  void SetRecordType(int32_t value) { recordType_ = value; }
  TclDateTime CreatedOn() const { return createdOn_; }
  void SetCreatedOn(TclDateTime value) { createdOn_ = value; }

  TclDnsRecordList& NameServers() { return nameServers_; }
  const TclDnsRecordList& NameServers() const { return nameServers_; }
  TclDnsRecordList& Answers() { return answers_; }
  const TclDnsRecordList& Answers() const { return answers_; }
  TclDnsRecordList& AdditionalRecords() { return additionalRecords_; }
  const TclDnsRecordList& AdditionalRecords() const { return additionalRecords_; }

 private:
  // The current local date-time, read once when it is made.
  class LocalClock;
  static bool IsListExpired(const TclDnsRecordList& records, TclDateTime createdOn,
                            int32_t maxCacheTTL, const LocalClock& clock);

  std::string name_;
  int32_t recordType_ = 0;
  TclDateTime createdOn_ = 0;
  TclDnsRecordList nameServers_;
  TclDnsRecordList answers_;
  TclDnsRecordList additionalRecords_;
};

}  // namespace varnel
