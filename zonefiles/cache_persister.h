#pragma once
// A cache entry as lines: the question's type name and name, then the answer, authority and
// additional sections, each a count followed by that many record lines. The file holds no
// time; the entry's age is the file's last-write time.

#include <memory>

#include "dnsmessage/dns_record_list.h"
#include "dnsserver/dns_cache_entry.h"
#include "zonefiles/line_syntax.h"

namespace varnel {

class TclDnsCachePersister {
 public:
  virtual ~TclDnsCachePersister() = default;

  // A new entry read from the lines (CreatedOn is now; the caller sets it). Fewer than 2
  // lines, a missing count line or a count larger than the lines left raise "Server
  // failure"; lines after the third section are ignored.
  virtual std::unique_ptr<TclDnsCacheEntry> Load(const TclStringList& source) const;
  // Replaces `destination` with the lines of the entry.
  virtual void Save(const TclDnsCacheEntry& cache, TclStringList& destination) const;

  // One counted section, starting at `index`, which moves past it.
  void LoadRecords(const TclStringList& source, int& index, TclDnsRecordList& records) const;
  void SaveRecords(const TclDnsRecordList& records, TclStringList& destination) const;

  // True when Save of the entry gives lines that load back as the same entry: every record
  // has a persister and a faithful line, and the name fits on one line.
  bool CanSave(const TclDnsCacheEntry& cache) const;
  // Save when CanSave, in one pass; false otherwise (`destination` then unspecified).
  bool SaveIfLoadable(const TclDnsCacheEntry& cache, TclStringList& destination) const;
};

}  // namespace varnel
