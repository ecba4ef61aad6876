#include "dnsmessage/dns_records.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "dnsmessage/dns_error.h"
#include "dnsmessage/internal/wire.h"

namespace varnel {

namespace {

[[noreturn]] void CannotEncode() {
  throw EclDnsError(DnsErrorServerFailure);
}

// Writes a name field that must not be empty.
void WriteRequiredName(const std::string& name, TclByteArray& destination, int& index) {
  if (name.empty()) {
    CannotEncode();
  }
  TclDnsRecord::WriteDomainName(name, destination, index);
}

// Splits dotted IPv4 text into its parts; runs of dots count as one, and dots at either end
// are ignored.
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      dot = text.size();
    }
    if (dot > start) {
      parts.push_back(text.substr(start, dot - start));
    }
    start = dot + 1;
  }
  return parts;
}

// Uppercase hexadecimal without leading zeros.
std::string Hex(unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%X", value);
  return buffer;
}

// Compact text of an IPv6 address: only the first run of zero groups is special; two or more
// zero groups there become "::", a single one stays "0" and the address gets no "::".
std::string CompactIPv6(const uint16_t (&groups)[8]) {
  int runStart = -1;
  int runLength = 0;
  for (int i = 0; i < 8; ++i) {
    if (groups[i] == 0) {
      runStart = i;
      while (i < 8 && groups[i] == 0) {
        ++runLength;
        ++i;
      }
      break;
    }
  }
  if (runLength < 2) {
    runStart = -1;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      text += "::";
      i += runLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') {
      text += ':';
    }
    text += Hex(groups[i]);
  }
  return text;
}

// Assigns the type's own fields only when the source is of the same class.
template <typename Record>
const Record* SameClass(const TclDnsRecord& source) {
  return dynamic_cast<const Record*>(&source);
}

}  // namespace

// A

void TclDnsARecord::Assign(const TclDnsRecord& source) {
  TclDnsRecord::Assign(source);
  if (const auto* other = SameClass<TclDnsARecord>(source)) {
    ipAddress_ = other->ipAddress_;
  }
}

std::unique_ptr<TclDnsRecord> TclDnsARecord::Create() const {
  return std::make_unique<TclDnsARecord>();
}

void TclDnsARecord::BuildData(TclByteArray& destination, int& index) const {
  const std::vector<std::string_view> parts = SplitDots(ipAddress_);
  if (parts.size() != 4) {
    CannotEncode();
  }
  uint8_t bytes[4];
  for (size_t i = 0; i < 4; ++i) {
    int value = 0;
    if (!wire::ParseInt(parts[i], value)) {
      CannotEncode();
    }
    bytes[i] = static_cast<uint8_t>(value);  // low eight bits
  }
  wire::WriteBytes(destination, index, bytes, 4);
}

void TclDnsARecord::ParseData(const TclByteArray& source, int& index) {
  wire::Require(source, index, 4);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", source[index], source[index + 1],
                source[index + 2], source[index + 3]);
  index += 4;
  ipAddress_ = text;
}

// NS

void TclDnsNSRecord::Assign(const TclDnsRecord& source) {
  TclDnsRecord::Assign(source);
  if (const auto* other = SameClass<TclDnsNSRecord>(source)) {
    nameServer_ = other->nameServer_;
  }
}

std::unique_ptr<TclDnsRecord> TclDnsNSRecord::Create() const {
  return std::make_unique<TclDnsNSRecord>();
}

void TclDnsNSRecord::BuildData(TclByteArray& destination, int& index) const {
  WriteRequiredName(nameServer_, destination, index);
}

void TclDnsNSRecord::ParseData(const TclByteArray& source, int& index) {
  nameServer_ = ReadDomainName(source, index);
}

// CNAME

void TclDnsCNAMERecord::Assign(const TclDnsRecord& source) {
  TclDnsRecord::Assign(source);
  if (const auto* other = SameClass<TclDnsCNAMERecord>(source)) {
    primaryName_ = other->primaryName_;
  }
}

std::unique_ptr<TclDnsRecord> TclDnsCNAMERecord::Create() const {
  return std::make_unique<TclDnsCNAMERecord>();
}

void TclDnsCNAMERecord::BuildData(TclByteArray& destination, int& index) const {
  WriteRequiredName(primaryName_, destination, index);
}

void TclDnsCNAMERecord::ParseData(const TclByteArray& source, int& index) {
  primaryName_ = ReadDomainName(source, index);
}

// SOA

void TclDnsSOARecord::Assign(const TclDnsRecord& source) {
  TclDnsRecord::Assign(source);
  if (const auto* other = SameClass<TclDnsSOARecord>(source)) {
    primaryNameServer_ = other->primaryNameServer_;
    responsibleMailbox_ = other->responsibleMailbox_;
    serialNumber_ = other->serialNumber_;
    refreshInterval_ = other->refreshInterval_;
    retryInterval_ = other->retryInterval_;
    expirationLimit_ = other->expirationLimit_;
    minimumTTL_ = other->minimumTTL_;
  }
}

std::unique_ptr<TclDnsRecord> TclDnsSOARecord::Create() const {
  return std::make_unique<TclDnsSOARecord>();
}

void TclDnsSOARecord::BuildData(TclByteArray& destination, int& index) const {
  WriteDomainName(primaryNameServer_, destination, index);
  WriteDomainName(responsibleMailbox_, destination, index);
  wire::Write32(destination, index, serialNumber_);
  wire::Write32(destination, index, refreshInterval_);
  wire::Write32(destination, index, retryInterval_);
  wire::Write32(destination, index, expirationLimit_);
  wire::Write32(destination, index, minimumTTL_);
}

void TclDnsSOARecord::ParseData(const TclByteArray& source, int& index) {
  primaryNameServer_ = ReadDomainName(source, index);
  responsibleMailbox_ = ReadDomainName(source, index);
  serialNumber_ = wire::Read32(source, index);
  refreshInterval_ = wire::Read32(source, index);
  retryInterval_ = wire::Read32(source, index);
  expirationLimit_ = wire::Read32(source, index);
  minimumTTL_ = wire::Read32(source, index);
}

// PTR

void TclDnsPTRRecord::Assign(const TclDnsRecord& source) {
  TclDnsRecord::Assign(source);
  if (const auto* other = SameClass<TclDnsPTRRecord>(source)) {
    domainName_ = other->domainName_;
  }
}

std::unique_ptr<TclDnsRecord> TclDnsPTRRecord::Create() const {
  return std::make_unique<TclDnsPTRRecord>();
}

void TclDnsPTRRecord::BuildData(TclByteArray& destination, int& index) const {
  WriteRequiredName(domainName_, destination, index);
}

void TclDnsPTRRecord::ParseData(const TclByteArray& source, int& index) {
  domainName_ = ReadDomainName(source, index);
}

// MX

void TclDnsMXRecord::Assign(const TclDnsRecord& source) {
  TclDnsRecord::Assign(source);
  if (const auto* other = SameClass<TclDnsMXRecord>(source)) {
    preference_ = other->preference_;
    mailServer_ = other->mailServer_;
  }
}

std::unique_ptr<TclDnsRecord> TclDnsMXRecord::Create() const {
  return std::make_unique<TclDnsMXRecord>();
}

void TclDnsMXRecord::BuildData(TclByteArray& destination, int& index) const {
  wire::Write16(destination, index, static_cast<uint32_t>(preference_));
  WriteRequiredName(mailServer_, destination, index);
}

void TclDnsMXRecord::ParseData(const TclByteArray& source, int& index) {
  preference_ = wire::Read16(source, index);
  mailServer_ = ReadDomainName(source, index);
}

// TXT

void TclDnsTXTRecord::Assign(const TclDnsRecord& source) {
  TclDnsRecord::Assign(source);
  if (const auto* other = SameClass<TclDnsTXTRecord>(source)) {
    text_ = other->text_;
  }
}

std::unique_ptr<TclDnsRecord> TclDnsTXTRecord::Create() const {
  return std::make_unique<TclDnsTXTRecord>();
}

void TclDnsTXTRecord::BuildData(TclByteArray& destination, int& index) const {
  if (text_.empty()) {
    CannotEncode();
  }
  WriteCharacterString(text_, destination, index);
}

void TclDnsTXTRecord::ParseData(const TclByteArray& source, int& index) {
  text_ = ReadCharacterString(source, index);
}

// AAAA

void TclDnsAAAARecord::Assign(const TclDnsRecord& source) {
  TclDnsRecord::Assign(source);
  if (const auto* other = SameClass<TclDnsAAAARecord>(source)) {
    ipv6Address_ = other->ipv6Address_;
  }
}

std::unique_ptr<TclDnsRecord> TclDnsAAAARecord::Create() const {
  return std::make_unique<TclDnsAAAARecord>();
}

void TclDnsAAAARecord::BuildData(TclByteArray& destination, int& index) const {
  // inet_pton only converts text; it opens no socket. IPv4 text does not parse as AF_INET6.
  uint8_t bytes[16];
  if (inet_pton(AF_INET6, ipv6Address_.c_str(), bytes) != 1) {
    CannotEncode();
  }
  wire::WriteBytes(destination, index, bytes, 16);
}

void TclDnsAAAARecord::ParseData(const TclByteArray& source, int& index) {
  wire::Require(source, index, 16);
  uint16_t groups[8];
  for (uint16_t& group : groups) {
    group = wire::Read16(source, index);
  }
  ipv6Address_ = CompactIPv6(groups);
}

std::unique_ptr<TclDnsRecord> CreateRecordByType(int recordType) {
  std::unique_ptr<TclDnsRecord> record;
  switch (recordType) {
    case DnsTypeA:
      return std::make_unique<TclDnsARecord>();
    case DnsTypeNS:
      return std::make_unique<TclDnsNSRecord>();
    case DnsTypeCNAME:
      return std::make_unique<TclDnsCNAMERecord>();
    case DnsTypeSOA:
      return std::make_unique<TclDnsSOARecord>();
    case DnsTypePTR:
      return std::make_unique<TclDnsPTRRecord>();
    case DnsTypeMX:
      return std::make_unique<TclDnsMXRecord>();
    case DnsTypeTXT:
      return std::make_unique<TclDnsTXTRecord>();
    case DnsTypeAAAA:
      return std::make_unique<TclDnsAAAARecord>();
    default:
      record = std::make_unique<TclDnsRecord>();
      record->SetRecordType(recordType);
      return record;
  }
}

}  // namespace varnel
