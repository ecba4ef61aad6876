/*
 * Gathers the service's counters and turns them into the text lines of a statistics report.
 * CollectStatistics reads a snapshot of the server's statistics plus the drop, refusal, rate-limit
 * and cache counts into one ServiceStatistics. StatisticsLines then formats that value, with the
 * start time and uptime the caller passes, as a fixed sequence of lines, one per topic. The
 * helpers in the anonymous namespace each build one line from the snapshot or from the whole
 * ServiceStatistics.
 */
#include "service/statistics.h"

#include <ctime>

#include "dnsmessage/dns_types.h"
#include "dnsserver/dns_server.h"
#include "zonefiles/file_handler.h"

namespace varnel {

namespace {

using Snapshot = TclDnsStatisticsSnapshot;

std::string Count(uint64_t value) {
  return std::to_string(value);
}

std::string LocalTimeText(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  // Formats in the local time zone; the 32-byte buffer holds the 19 characters of this format.
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// "3 d 4 h 5 min 6 s", without the leading zero units.
std::string DurationText(std::chrono::seconds duration) {
  // A negative duration reads as 0 s. A shown unit forces every smaller unit to show, even at
  // zero: 93784 s gives "1 d 2 h 3 min 4 s", and 86405 s gives "1 d 0 h 0 min 5 s".
  int64_t seconds = duration.count() < 0 ? 0 : duration.count();
  const int64_t days = seconds / 86400;
  const int64_t hours = seconds / 3600 % 24;
  const int64_t minutes = seconds / 60 % 60;
  seconds %= 60;
  std::string text;
  if (days > 0)
    text += std::to_string(days) + " d ";
  if (days > 0 || hours > 0)
    text += std::to_string(hours) + " h ";
  if (days > 0 || hours > 0 || minutes > 0)
    text += std::to_string(minutes) + " min ";
  return text + std::to_string(seconds) + " s";
}

// Milliseconds with one decimal.
std::string MillisecondsText(int64_t microseconds) {
  // Rounds to the nearest tenth of a millisecond, halves upward: 1234 µs gives 12 tenths, "1.2
  // ms"; 1250 µs gives 13 tenths, "1.3 ms".
  const int64_t tenths = (microseconds + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " ms";
}

std::string QueriesLine(const Snapshot& s) {
  std::string line = "Queries: total " + Count(s.Queries()) + ", UDP " + Count(s.udpQueries) +
                     ", TCP " + Count(s.tcpQueries) + ";";
  // Each listed type is counted at the slot TypeSlot gives it. The last slot is written as
  // "other", after a trailing comma on the last named type.
  const int types[] = {DnsTypeA,   DnsTypeNS, DnsTypeCNAME, DnsTypeSOA,
                       DnsTypePTR, DnsTypeMX, DnsTypeTXT};
  for (int type : types) {
    line += ' ';
    line += RecordTypeToText(type);
    line += ' ';
    line += Count(s.queriesByType[static_cast<size_t>(Snapshot::TypeSlot(type))]);
    line += ',';
  }
  return line + " other " + Count(s.queriesByType[Snapshot::kTypeSlots - 1]);
}

std::string AnswersLine(const Snapshot& s) {
  return "Answers with records: zone " + Count(s.Answers(TclDnsAnswerSource::Zone)) + ", cache " +
         Count(s.Answers(TclDnsAnswerSource::Cache)) + ", upstream " +
         Count(s.Answers(TclDnsAnswerSource::Upstream));
}

std::string ResponsesLine(const Snapshot& s) {
  struct Code {
    int code;
    const char* name;
  };
  static constexpr Code kNamed[] = {{0, "NOERROR"},  {1, "FORMERR"}, {2, "SERVFAIL"},
                                    {3, "NXDOMAIN"}, {4, "NOTIMP"},  {5, "REFUSED"},
                                    {16, "BADVERS"}};
  // "other" is not read from a slot. It is the sum of every slot less the seven named counts.
  uint64_t total = 0;
  for (uint64_t count : s.responsesByCode)
    total += count;
  std::string line = "Responses: total " + Count(total) + ";";
  uint64_t named = 0;
  for (const Code& code : kNamed) {
    const uint64_t count = s.responsesByCode[static_cast<size_t>(Snapshot::CodeSlot(code.code))];
    named += count;
    line += std::string(" ") + code.name + " " + Count(count) + ",";
  }
  return line + " other " + Count(total - named);
}

// The bounds: the receive queue (about 1000 datagrams), 2 s of waiting for a receiver or a
// resolver thread, and the resolver queue.
std::string DroppedLine(const ServiceStatistics& statistics) {
  return "Dropped: datagrams with the receive queue full " + Count(statistics.droppedFull) +
         ", datagrams that waited too long " + Count(statistics.droppedExpired) +
         ", misses that waited too long for a resolver " + Count(statistics.resolverDropped) +
         ", misses refused with the resolver queue full " +
         Count(statistics.server.resolverQueueFull);
}

std::string RefusedLine(const ServiceStatistics& statistics) {
  return "Refused and limited: clients outside the allowed networks " +
         Count(statistics.refusedClients) + ", responses truncated by the rate limit " +
         Count(statistics.rateLimited);
}

std::string CacheLine(const ServiceStatistics& statistics) {
  return "Cache: entries " + Count(statistics.cacheEntries) + ", bytes " +
         Count(statistics.cacheBytes);
}

std::string UpstreamLine(const Snapshot& s) {
  // A negative median means there is none to show and is written as "-".
  const int64_t median = s.MedianUpstreamMicroseconds();
  return "Upstream: answered " + Count(s.upstreamAnswered) + ", failed " + Count(s.upstreamFailed) +
         ", server failures " + Count(s.upstreamServerFailures) + "; median time " +
         (median < 0 ? std::string("-") : MillisecondsText(median));
}

}  // namespace

ServiceStatistics CollectStatistics(const TclDnsServer& server,
                                    const TclDnsFileHandler& fileHandler) {
  ServiceStatistics statistics;
  // The snapshot is taken first, and each remaining counter is read by its own call afterwards.
  // The values therefore need not come from one single instant.
  statistics.server = server.Statistics().Snapshot();
  statistics.droppedFull = server.DroppedFullCount();
  statistics.droppedExpired = server.DroppedExpiredCount();
  statistics.resolverDropped = server.ResolverDroppedCount();
  statistics.refusedClients = server.RefusedClientCount();
  statistics.rateLimited = server.RateLimitedCount();
  statistics.cacheEntries = fileHandler.CacheEntryCount();
  statistics.cacheBytes = fileHandler.CacheBytes();
  return statistics;
}

std::vector<std::string> StatisticsLines(const ServiceStatistics& statistics,
                                         std::chrono::system_clock::time_point since,
                                         std::chrono::seconds uptime) {
  const Snapshot& s = statistics.server;
  // The line order is fixed: the header with the start time and uptime, then queries, answers,
  // responses, drops, refusals, cache and upstream.
  return {
      "Statistics since the start at " + LocalTimeText(since) + ", " + DurationText(uptime) +
          " ago",
      QueriesLine(s),
      AnswersLine(s),
      ResponsesLine(s),
      DroppedLine(statistics),
      RefusedLine(statistics),
      CacheLine(statistics),
      UpstreamLine(s),
  };
}

}  // namespace varnel
