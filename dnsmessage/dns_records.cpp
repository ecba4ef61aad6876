/*
 * Encodes and decodes the RDATA of the record types that have classes of their own, and copies and
 * creates those records. BuildData writes at `destination` from the shared `index`, and ParseData
 * reads from `source` at that same `index`. Each Assign first copies the base fields, then copies
 * its own fields only when SameClass finds the source to be of its class. Any value that cannot be
 * encoded throws EclDnsError with DnsErrorServerFailure. The OPT record is the exception to the
 * RDATA-only rule: it reads and writes its class field eight bytes before its RDATA.
 */
#include "dnsmessage/dns_records.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string_view>
#include <typeinfo>

#include "dnsmessage/dns_error.h"
#include "dnsmessage/internal/wire.h"

namespace varnel {

namespace {

// Every encoding failure in this file comes here. Being [[noreturn]], callers need no return after
// the call.
[[noreturn]] void CannotEncode() {
  throw EclDnsError(DnsErrorServerFailure);
}

// Writes a name field that must not be empty.
void WriteRequiredName(const std::string& name, TclByteArray& destination, int& index) {
  // An empty name is rejected before anything is written. The SOA names skip this check and call
  // WriteDomainName directly.
  if (name.empty()) {
    CannotEncode();
  }
  TclDnsRecord::WriteDomainName(name, destination, index);
}

// Splits dotted IPv4 text into exactly four parts; runs of dots count as one, and dots at
// either end are ignored. False for any other number of parts.
bool SplitFourParts(std::string_view text, std::string_view (&parts)[4]) {
  // For example, "1..2.3.4." gives the parts "1", "2", "3" and "4" with a count of 4, so the
  // result is true.
  size_t count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      dot = text.size();
    }
    if (dot > start) {
      // A fifth non-empty part means failure. It is rejected before it would be stored past the
      // end of the array.
      if (count == 4) {
        return false;
      }
      parts[count++] = text.substr(start, dot - start);
    }
    start = dot + 1;
  }
  return count == 4;
}

// The common form "a.b.c.d" (four parts of one to three digits, no sign, single dots)
// read at once; false for any other text, which the general rules then read.
bool ReadPlainDottedQuad(std::string_view text, uint8_t (&bytes)[4]) {
  size_t position = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (position >= text.size() || text[position] != '.') {
        return false;
      }
      ++position;
    }
    unsigned value = 0;
    size_t digits = 0;
    // At most three digits are taken per part. For "1234.0.0.0" the loop stops after "123", the
    // '.' check then sees '4', and the result is false.
    while (position < text.size() && digits < 3 && text[position] >= '0' && text[position] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[position] - '0');
      ++position;
      ++digits;
    }
    if (digits == 0) {
      return false;
    }
    // A value can reach 999, so only the low byte is kept. For example, "300" gives 300 & 0xFF =
    // 44.
    bytes[part] = static_cast<uint8_t>(value);  // low eight bits
  }
  return position == text.size();
}

// Appends the decimal digits of a byte.
char* AppendDecimal(char* out, unsigned value) {
  // The value is a byte, so one to three digits are written: 7 gives "7", 42 gives "42", 200 gives
  // "200".
  if (value >= 100) {
    *out++ = static_cast<char>('0' + value / 100);
  }
  if (value >= 10) {
    *out++ = static_cast<char>('0' + value / 10 % 10);
  }
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

// Uppercase hexadecimal without leading zeros.
std::string Hex(unsigned value) {
  // Values come from 16-bit groups, so at most "FFFF" plus the terminator fits.
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%X", value);
  return buffer;
}

// Compact text of an IPv6 address: only the first run of zero groups is special; two or more
// zero groups there become "::", a single one stays "0" and the address gets no "::".
std::string CompactIPv6(const uint16_t (&groups)[8]) {
  int runStart = -1;
  int runLength = 0;
  // Only the first zero run is measured, because of the break. For 1:0:0:2:0:0:0:3 the run at
  // index 1 with length 2 is compressed, giving "1::2:0:0:0:3".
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
      // Skips the rest of the run. Trace for 2001,DB8,0,0,0,0,0,1: runStart is 2 and runLength is
      // 5, so i jumps to 6 and then 7 adds "1", giving "2001:DB8::1". All eight groups zero gives
      // "::".
      i += runLength - 1;
      continue;
    }
    // No ':' is added at the start or directly after "::". That is how "::1" comes out without a
    // third colon.
    if (!text.empty() && text.back() != ':') {
      text += ':';
    }
    text += Hex(groups[i]);
  }
  return text;
}

// Assigns the type's own fields only when the source is of the same class (or derives from
// it). Records are nearly always copied from their own class, which needs no dynamic_cast.
template <typename Record>
const Record* SameClass(const TclDnsRecord& source) {
  // typeid of a polymorphic reference is the dynamic type, so an exact match can use static_cast.
  // For an unrelated class, dynamic_cast gives null and only the base fields are copied.
  if (typeid(source) == typeid(Record)) {
    return static_cast<const Record*>(&source);
  }
  return dynamic_cast<const Record*>(&source);
}

}  // namespace

// A

void TclDnsARecord::Assign(const TclDnsRecord& source) {
  // The base fields are copied first, whatever the source's class.
  TclDnsRecord::Assign(source);
  if (const auto* other = SameClass<TclDnsARecord>(source)) {
    ipAddress_ = other->ipAddress_;
  }
}

// A new, empty record of this class.
std::unique_ptr<TclDnsRecord> TclDnsARecord::Create() const {
  return std::make_unique<TclDnsARecord>();
}

void TclDnsARecord::BuildData(TclByteArray& destination, int& index) const {
  uint8_t bytes[4];
  if (ReadPlainDottedQuad(ipAddress_, bytes)) {
    wire::WriteBytes(destination, index, bytes, 4);
    return;
  }
  // Fallback for text the fast path refused, such as "1..2.3.4" or "0001.2.3.4". The parts are
  // then read by wire::ParseInt.
  std::string_view parts[4];
  if (!SplitFourParts(ipAddress_, parts)) {
    CannotEncode();
  }
  for (size_t i = 0; i < 4; ++i) {
    int value = 0;
    if (!wire::ParseInt(parts[i], value)) {
      CannotEncode();
    }
    // Out-of-range parts wrap instead of failing. For example, 256 becomes 0.
    bytes[i] = static_cast<uint8_t>(value);  // low eight bits
  }
  wire::WriteBytes(destination, index, bytes, 4);
}

void TclDnsARecord::ParseData(const TclByteArray& source, int& index) {
  wire::Require(source, index, 4);
  // "%d.%d.%d.%d"
  const uint8_t* address = source.data() + index;
  char text[16];
  char* end = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      *end++ = '.';
    }
    end = AppendDecimal(end, address[i]);
  }
  // The index is moved by hand because AppendDecimal reads the bytes in place rather than through
  // wire reads.
  index += 4;
  ipAddress_.assign(text, end);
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
  // The five numbers follow the two names, in this fixed order. ParseData reads them back in the
  // same order.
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
  // Empty text is refused rather than written as a zero-length string.
  if (text_.empty()) {
    CannotEncode();
  }
  WriteCharacterString(text_, destination, index);
}

void TclDnsTXTRecord::ParseData(const TclByteArray& source, int& index) {
  // Only one character-string is read. Any further ones in the RDATA are not read here.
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
  // inet_pton returns 1 only for valid IPv6 text and gives 16 bytes. Any other return ends
  // encoding.
  if (inet_pton(AF_INET6, ipv6Address_.c_str(), bytes) != 1) {
    CannotEncode();
  }
  wire::WriteBytes(destination, index, bytes, 16);
}

void TclDnsAAAARecord::ParseData(const TclByteArray& source, int& index) {
  // All 16 bytes are checked up front, before the eight 16-bit reads.
  wire::Require(source, index, 16);
  uint16_t groups[8];
  for (uint16_t& group : groups) {
    group = wire::Read16(source, index);
  }
  ipv6Address_ = CompactIPv6(groups);
}

// OPT

namespace {

// The class field's place before RDATA: class, TTL, RDLENGTH.
constexpr int kClassBeforeData = 8;

}  // namespace

void TclDnsOptRecord::Assign(const TclDnsRecord& source) {
  TclDnsRecord::Assign(source);
  if (const auto* other = SameClass<TclDnsOptRecord>(source)) {
    udpPayloadSize_ = other->udpPayloadSize_;
  }
}

std::unique_ptr<TclDnsRecord> TclDnsOptRecord::Create() const {
  return std::make_unique<TclDnsOptRecord>();
}

void TclDnsOptRecord::SetFields(int responseCode, int version) {
  // Only the response code's bits above the low four go into the top byte. For example, 23 >> 4 =
  // 1 with version 0 gives a TTL of 0x01000000. The low 16 bits, which hold the flags including
  // DO, are cleared.
  SetTTL(static_cast<uint32_t>((responseCode >> 4) & 0xFF) << 24 |
         static_cast<uint32_t>(version & 0xFF) << 16);
}

void TclDnsOptRecord::BuildData(TclByteArray& destination, int& index) const {
  // Written over the class that the entry's framing put there; no options follow.
  if (index >= kClassBeforeData) {
    // A copy of the index, so the write moves only this copy and not the caller's index.
    int classIndex = index - kClassBeforeData;
    wire::Write16(destination, classIndex, static_cast<uint32_t>(udpPayloadSize_));
  }
}

void TclDnsOptRecord::ParseData(const TclByteArray& source, int& index) {
  // The options are left unread (and so skipped); only the class field is taken.
  if (index >= kClassBeforeData) {
    int classIndex = index - kClassBeforeData;
    udpPayloadSize_ = wire::Read16(source, classIndex);
  }
}

std::unique_ptr<TclDnsRecord> CreateRecordByType(int recordType) {
  // Used only by the default case.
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
    case DnsTypeOPT:
      return std::make_unique<TclDnsOptRecord>();
    default:
      // Unknown codes still get a record, carrying their own type code so the code is kept.
      record = std::make_unique<TclDnsRecord>();
      record->SetRecordType(recordType);
      return record;
  }
}

}  // namespace varnel
