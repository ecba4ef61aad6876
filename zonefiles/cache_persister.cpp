#include "zonefiles/cache_persister.h"

#include "dnsmessage/dns_error.h"
#include "dnsmessage/dns_types.h"
#include "dnsserver/dns_server_error.h"
#include "zonefiles/record_persister.h"
#include "zonefiles/record_persister_factory.h"

namespace varnel {

std::unique_ptr<TclDnsCacheEntry> TclDnsCachePersister::Load(const TclStringList& source) const {
  if (source.size() < 2) {
    throw EclDnsServerError(DnsErrorServerFailure);
  }
  auto cache = std::make_unique<TclDnsCacheEntry>();
  cache->SetRecordType(TextToRecordType(source[0]));
  cache->SetName(source[1]);
  int index = 2;
  LoadRecords(source, index, cache->Answers());
  LoadRecords(source, index, cache->NameServers());
  LoadRecords(source, index, cache->AdditionalRecords());
  return cache;
}

void TclDnsCachePersister::Save(const TclDnsCacheEntry& cache, TclStringList& destination) const {
  destination.clear();
  destination.push_back(RecordTypeToText(cache.RecordType()));
  destination.push_back(cache.Name());
  SaveRecords(cache.Answers(), destination);
  SaveRecords(cache.NameServers(), destination);
  SaveRecords(cache.AdditionalRecords(), destination);
}

void TclDnsCachePersister::LoadRecords(const TclStringList& source, int& index,
                                       TclDnsRecordList& records) const {
  if (index < 0 || static_cast<size_t>(index) >= source.size()) {
    throw EclDnsServerError(DnsErrorServerFailure);
  }
  int count = ReadSignedField(source[index], 0);
  ++index;
  if (count <= 0) {
    return;
  }
  if (source.size() - static_cast<size_t>(index) < static_cast<size_t>(count)) {
    throw EclDnsServerError(DnsErrorServerFailure);
  }
  TclDnsRecordPersisterFactory factory;
  for (int i = 0; i < count; ++i) {
    records.Add(factory.LoadRecord(source[index]));
    ++index;
  }
}

void TclDnsCachePersister::SaveRecords(const TclDnsRecordList& records,
                                       TclStringList& destination) const {
  destination.push_back(std::to_string(records.Count()));
  TclDnsRecordPersisterFactory factory;
  for (const TclDnsRecord& record : records) {
    destination.push_back(factory.SaveRecord(record));
  }
}

bool TclDnsCachePersister::SaveIfLoadable(const TclDnsCacheEntry& cache,
                                          TclStringList& destination) const {
  if (!IsWritableAsRawLine(cache.Name())) {
    return false;
  }
  destination.clear();
  // The type, the name, and each section's count and records.
  destination.reserve(5 +
                      static_cast<size_t>(cache.Answers().Count() + cache.NameServers().Count() +
                                          cache.AdditionalRecords().Count()));
  destination.push_back(RecordTypeToText(cache.RecordType()));
  destination.push_back(cache.Name());
  TclDnsRecordPersisterFactory factory;
  for (const TclDnsRecordList* records :
       {&cache.Answers(), &cache.NameServers(), &cache.AdditionalRecords()}) {
    destination.push_back(std::to_string(records->Count()));
    for (const TclDnsRecord& record : *records) {
      destination.emplace_back();
      if (!factory.SaveRecordIfLoadable(record, destination.back())) {
        return false;
      }
    }
  }
  return true;
}

bool TclDnsCachePersister::CanSave(const TclDnsCacheEntry& cache) const {
  if (!IsWritableAsRawLine(cache.Name())) {
    return false;
  }
  TclDnsRecordPersisterFactory factory;
  for (const TclDnsRecordList* records :
       {&cache.Answers(), &cache.NameServers(), &cache.AdditionalRecords()}) {
    for (const TclDnsRecord& record : *records) {
      if (!factory.CanSaveRecord(record)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace varnel
