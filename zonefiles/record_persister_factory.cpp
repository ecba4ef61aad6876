#include "zonefiles/record_persister_factory.h"

#include "dnsmessage/dns_error.h"
#include "dnsmessage/dns_records.h"
#include "dnsmessage/dns_types.h"
#include "dnsserver/dns_server_error.h"

namespace varnel {

std::unique_ptr<TclDnsRecordPersister> TclDnsRecordPersisterFactory::CreatePersister(
    int recordType) const {
  switch (recordType) {
    case DnsTypeA:
      return std::make_unique<TclDnsARecordPersister>();
    case DnsTypeNS:
      return std::make_unique<TclDnsNSRecordPersister>();
    case DnsTypeCNAME:
      return std::make_unique<TclDnsCNAMERecordPersister>();
    case DnsTypeSOA:
      return std::make_unique<TclDnsSOARecordPersister>();
    case DnsTypePTR:
      return std::make_unique<TclDnsPTRRecordPersister>();
    case DnsTypeMX:
      return std::make_unique<TclDnsMXRecordPersister>();
    case DnsTypeTXT:
      return std::make_unique<TclDnsTXTRecordPersister>();
    case DnsTypeAAAA:
      return std::make_unique<TclDnsAAAARecordPersister>();
    default:
      throw EclDnsServerError(DnsErrorServerFailure);
  }
}

std::unique_ptr<TclDnsRecordPersister> TclDnsRecordPersisterFactory::CreatePersister(
    const TclDnsRecord& record) const {
  if (dynamic_cast<const TclDnsARecord*>(&record) != nullptr) {
    return std::make_unique<TclDnsARecordPersister>();
  }
  if (dynamic_cast<const TclDnsNSRecord*>(&record) != nullptr) {
    return std::make_unique<TclDnsNSRecordPersister>();
  }
  if (dynamic_cast<const TclDnsCNAMERecord*>(&record) != nullptr) {
    return std::make_unique<TclDnsCNAMERecordPersister>();
  }
  if (dynamic_cast<const TclDnsSOARecord*>(&record) != nullptr) {
    return std::make_unique<TclDnsSOARecordPersister>();
  }
  if (dynamic_cast<const TclDnsPTRRecord*>(&record) != nullptr) {
    return std::make_unique<TclDnsPTRRecordPersister>();
  }
  if (dynamic_cast<const TclDnsMXRecord*>(&record) != nullptr) {
    return std::make_unique<TclDnsMXRecordPersister>();
  }
  if (dynamic_cast<const TclDnsTXTRecord*>(&record) != nullptr) {
    return std::make_unique<TclDnsTXTRecordPersister>();
  }
  if (dynamic_cast<const TclDnsAAAARecord*>(&record) != nullptr) {
    return std::make_unique<TclDnsAAAARecordPersister>();
  }
  throw EclDnsServerError(DnsErrorServerFailure);
}

std::unique_ptr<TclDnsRecord> TclDnsRecordPersisterFactory::LoadRecord(
    const std::string& source) const {
  TclStringList fields = SplitFields(source);
  if (fields.size() < 3) {
    throw EclDnsServerError(DnsErrorServerFailure);
  }
  const std::string typeName = UpperAscii(fields[1]);
  return CreatePersister(TextToRecordType(typeName))->LoadRecord(fields);
}

std::string TclDnsRecordPersisterFactory::SaveRecord(const TclDnsRecord& record) const {
  TclStringList fields;
  CreatePersister(record)->SaveRecord(record, fields);
  return JoinFields(fields);
}

bool TclDnsRecordPersisterFactory::CanSaveRecord(const TclDnsRecord& record) const {
  std::string line;
  return SaveRecordIfLoadable(record, line);
}

bool TclDnsRecordPersisterFactory::SaveRecordIfLoadable(const TclDnsRecord& record,
                                                        std::string& line) const {
  TclStringList fields;
  fields.reserve(kUsualFields);
  try {
    CreatePersister(record)->SaveRecord(record, fields);
  } catch (const EclDnsServerError&) {
    return false;
  }
  // IsWritableAsLine, keeping the line it joins.
  line = JoinFields(fields);
  return IsWritableAsRawLine(line) && (ArePlainFields(fields) || SplitFields(line) == fields);
}

}  // namespace varnel
