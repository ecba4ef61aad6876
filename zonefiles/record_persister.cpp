#include "zonefiles/record_persister.h"

#include <charconv>

#include "dnsmessage/dns_error.h"
#include "dnsmessage/dns_records.h"
#include "dnsmessage/dns_types.h"
#include "dnsserver/dns_server_error.h"

namespace varnel {

namespace {

// A whole field as a decimal integer with an optional sign; false when it is none.
bool ParseInteger(const std::string& field, int64_t& value) {
  const char* first = field.data();
  const char* last = field.data() + field.size();
  if (first != last && *first == '+') {
    ++first;
    if (first != last && *first == '-') {
      return false;
    }
  }
  auto [end, error] = std::from_chars(first, last, value);
  return error == std::errc() && end == last && first != last;
}

// The record as the persister's own class; a record of another class has no text form here.
template <typename Record>
const Record& As(const TclDnsRecord& record) {
  const auto* typed = dynamic_cast<const Record*>(&record);
  if (typed == nullptr) {
    throw EclDnsServerError(DnsErrorServerFailure);
  }
  return *typed;
}

// The base step of LoadRecord followed by the type's own fields, typed.
template <typename Record, typename Fill>
std::unique_ptr<TclDnsRecord> LoadTyped(const TclDnsRecordPersister& persister,
                                        const TclStringList& parameters, Fill fill) {
  std::unique_ptr<TclDnsRecord> record = persister.TclDnsRecordPersister::LoadRecord(parameters);
  fill(static_cast<Record&>(*record));
  return record;
}

}  // namespace

uint32_t ReadUnsignedField(const std::string& field) {
  int64_t value = 0;
  if (!ParseInteger(field, value)) {
    return 0;
  }
  return static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
}

int32_t ReadSignedField(const std::string& field, int32_t fallback) {
  int64_t value = 0;
  if (!ParseInteger(field, value) || value < INT32_MIN || value > INT32_MAX) {
    return fallback;
  }
  return static_cast<int32_t>(value);
}

void TclDnsRecordPersister::CheckFieldCount(const TclStringList& parameters, size_t count) {
  if (parameters.size() < count) {
    throw EclDnsServerError(DnsErrorServerFailure);
  }
}

std::unique_ptr<TclDnsRecord> TclDnsRecordPersister::LoadRecord(
    const TclStringList& parameters) const {
  CheckFieldCount(parameters, 3);
  std::unique_ptr<TclDnsRecord> record = NewRecord();
  record->SetName(parameters[0]);
  record->SetTTL(ReadUnsignedField(parameters[2]));
  return record;
}

void TclDnsRecordPersister::SaveRecord(const TclDnsRecord& record,
                                       TclStringList& destination) const {
  destination.push_back(record.Name());
  destination.push_back(RecordTypeToText(record.RecordType()));
  destination.push_back(std::to_string(record.TTL()));
}

// A

std::unique_ptr<TclDnsRecord> TclDnsARecordPersister::NewRecord() const {
  return std::make_unique<TclDnsARecord>();
}

std::unique_ptr<TclDnsRecord> TclDnsARecordPersister::LoadRecord(
    const TclStringList& parameters) const {
  CheckFieldCount(parameters, 4);
  return LoadTyped<TclDnsARecord>(
      *this, parameters, [&](TclDnsARecord& record) { record.SetIPAddress(parameters[3]); });
}

void TclDnsARecordPersister::SaveRecord(const TclDnsRecord& record,
                                        TclStringList& destination) const {
  const auto& typed = As<TclDnsARecord>(record);
  TclDnsRecordPersister::SaveRecord(record, destination);
  destination.push_back(typed.IPAddress());
}

// NS

std::unique_ptr<TclDnsRecord> TclDnsNSRecordPersister::NewRecord() const {
  return std::make_unique<TclDnsNSRecord>();
}

std::unique_ptr<TclDnsRecord> TclDnsNSRecordPersister::LoadRecord(
    const TclStringList& parameters) const {
  CheckFieldCount(parameters, 4);
  return LoadTyped<TclDnsNSRecord>(
      *this, parameters, [&](TclDnsNSRecord& record) { record.SetNameServer(parameters[3]); });
}

void TclDnsNSRecordPersister::SaveRecord(const TclDnsRecord& record,
                                         TclStringList& destination) const {
  const auto& typed = As<TclDnsNSRecord>(record);
  TclDnsRecordPersister::SaveRecord(record, destination);
  destination.push_back(typed.NameServer());
}

// CNAME

std::unique_ptr<TclDnsRecord> TclDnsCNAMERecordPersister::NewRecord() const {
  return std::make_unique<TclDnsCNAMERecord>();
}

std::unique_ptr<TclDnsRecord> TclDnsCNAMERecordPersister::LoadRecord(
    const TclStringList& parameters) const {
  CheckFieldCount(parameters, 4);
  return LoadTyped<TclDnsCNAMERecord>(
      *this, parameters, [&](TclDnsCNAMERecord& record) { record.SetPrimaryName(parameters[3]); });
}

void TclDnsCNAMERecordPersister::SaveRecord(const TclDnsRecord& record,
                                            TclStringList& destination) const {
  const auto& typed = As<TclDnsCNAMERecord>(record);
  TclDnsRecordPersister::SaveRecord(record, destination);
  destination.push_back(typed.PrimaryName());
}

// SOA

std::unique_ptr<TclDnsRecord> TclDnsSOARecordPersister::NewRecord() const {
  return std::make_unique<TclDnsSOARecord>();
}

std::unique_ptr<TclDnsRecord> TclDnsSOARecordPersister::LoadRecord(
    const TclStringList& parameters) const {
  CheckFieldCount(parameters, 10);
  return LoadTyped<TclDnsSOARecord>(*this, parameters, [&](TclDnsSOARecord& record) {
    record.SetPrimaryNameServer(parameters[3]);
    record.SetResponsibleMailbox(parameters[4]);
    record.SetSerialNumber(ReadUnsignedField(parameters[5]));
    record.SetRefreshInterval(ReadUnsignedField(parameters[6]));
    record.SetRetryInterval(ReadUnsignedField(parameters[7]));
    record.SetExpirationLimit(ReadUnsignedField(parameters[8]));
    record.SetMinimumTTL(ReadUnsignedField(parameters[9]));
  });
}

void TclDnsSOARecordPersister::SaveRecord(const TclDnsRecord& record,
                                          TclStringList& destination) const {
  const auto& soa = As<TclDnsSOARecord>(record);
  TclDnsRecordPersister::SaveRecord(record, destination);
  destination.push_back(soa.PrimaryNameServer());
  destination.push_back(soa.ResponsibleMailbox());
  destination.push_back(std::to_string(soa.SerialNumber()));
  destination.push_back(std::to_string(soa.RefreshInterval()));
  destination.push_back(std::to_string(soa.RetryInterval()));
  destination.push_back(std::to_string(soa.ExpirationLimit()));
  destination.push_back(std::to_string(soa.MinimumTTL()));
}

// PTR

std::unique_ptr<TclDnsRecord> TclDnsPTRRecordPersister::NewRecord() const {
  return std::make_unique<TclDnsPTRRecord>();
}

std::unique_ptr<TclDnsRecord> TclDnsPTRRecordPersister::LoadRecord(
    const TclStringList& parameters) const {
  CheckFieldCount(parameters, 4);
  return LoadTyped<TclDnsPTRRecord>(
      *this, parameters, [&](TclDnsPTRRecord& record) { record.SetDomainName(parameters[3]); });
}

void TclDnsPTRRecordPersister::SaveRecord(const TclDnsRecord& record,
                                          TclStringList& destination) const {
  const auto& typed = As<TclDnsPTRRecord>(record);
  TclDnsRecordPersister::SaveRecord(record, destination);
  destination.push_back(typed.DomainName());
}

// MX

std::unique_ptr<TclDnsRecord> TclDnsMXRecordPersister::NewRecord() const {
  return std::make_unique<TclDnsMXRecord>();
}

std::unique_ptr<TclDnsRecord> TclDnsMXRecordPersister::LoadRecord(
    const TclStringList& parameters) const {
  CheckFieldCount(parameters, 5);
  return LoadTyped<TclDnsMXRecord>(*this, parameters, [&](TclDnsMXRecord& record) {
    record.SetPreference(ReadSignedField(parameters[3], 1));
    record.SetMailServer(parameters[4]);
  });
}

void TclDnsMXRecordPersister::SaveRecord(const TclDnsRecord& record,
                                         TclStringList& destination) const {
  const auto& mx = As<TclDnsMXRecord>(record);
  TclDnsRecordPersister::SaveRecord(record, destination);
  destination.push_back(std::to_string(mx.Preference()));
  destination.push_back(mx.MailServer());
}

// TXT

std::unique_ptr<TclDnsRecord> TclDnsTXTRecordPersister::NewRecord() const {
  return std::make_unique<TclDnsTXTRecord>();
}

std::unique_ptr<TclDnsRecord> TclDnsTXTRecordPersister::LoadRecord(
    const TclStringList& parameters) const {
  CheckFieldCount(parameters, 4);
  return LoadTyped<TclDnsTXTRecord>(
      *this, parameters, [&](TclDnsTXTRecord& record) { record.SetText(parameters[3]); });
}

void TclDnsTXTRecordPersister::SaveRecord(const TclDnsRecord& record,
                                          TclStringList& destination) const {
  const auto& typed = As<TclDnsTXTRecord>(record);
  TclDnsRecordPersister::SaveRecord(record, destination);
  destination.push_back(typed.Text());
}

// AAAA

std::unique_ptr<TclDnsRecord> TclDnsAAAARecordPersister::NewRecord() const {
  return std::make_unique<TclDnsAAAARecord>();
}

std::unique_ptr<TclDnsRecord> TclDnsAAAARecordPersister::LoadRecord(
    const TclStringList& parameters) const {
  CheckFieldCount(parameters, 4);
  return LoadTyped<TclDnsAAAARecord>(
      *this, parameters, [&](TclDnsAAAARecord& record) { record.SetIPv6Address(parameters[3]); });
}

void TclDnsAAAARecordPersister::SaveRecord(const TclDnsRecord& record,
                                           TclStringList& destination) const {
  const auto& typed = As<TclDnsAAAARecord>(record);
  TclDnsRecordPersister::SaveRecord(record, destination);
  destination.push_back(typed.IPv6Address());
}

}  // namespace varnel
