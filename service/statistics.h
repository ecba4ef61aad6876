#pragma once
// The service's statistics: the DNS server's counters with the datagrams dropped by the queue
// bounds and the cache's size, as a few readable lines. On SIGUSR1 the service writes them to
// the event log and to the statistics file (platform/program_dir.h), which the manager shows.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dnsserver/server_statistics.h"

namespace varnel {

class TclDnsServer;
class TclDnsFileHandler;

struct ServiceStatistics {
  TclDnsStatisticsSnapshot server;
  // Datagrams the kernel dropped with the receive queue full, and those that waited over 2 s.
  uint64_t droppedFull = 0;
  uint64_t droppedExpired = 0;
  // Misses that waited over 2 s for a resolver thread.
  uint64_t resolverDropped = 0;
  // Queries refused because their client is outside the allowed networks, and responses sent
  // truncated and empty by the response rate limit.
  uint64_t refusedClients = 0;
  uint64_t rateLimited = 0;
  // The cache files the file handler knows (written by it or found by its sweep) and the
  // bytes of their content.
  uint64_t cacheEntries = 0;
  uint64_t cacheBytes = 0;
};

ServiceStatistics CollectStatistics(const TclDnsServer& server,
                                    const TclDnsFileHandler& fileHandler);

// The lines, the first saying since when the counts run (`since`, local time) and for how
// long (`uptime`).
std::vector<std::string> StatisticsLines(const ServiceStatistics& statistics,
                                         std::chrono::system_clock::time_point since,
                                         std::chrono::seconds uptime);

}  // namespace varnel
