#pragma once
// Enumerations, record type codes and the name/code conversions of the DNS message model.

#include <string>
#include <string_view>

namespace varnel {

// Kind of query (header opcode). Unscoped so both `ocQuery` and `TclDnsOpCode::ocQuery` work.
enum TclDnsOpCode : int { ocQuery, ocIQuery, ocStatus };

// Record class. On the wire: rcInternet 1, rcChaos 3, rcHesiod 4.
enum TclDnsRecordClass : int { rcInternet, rcChaos, rcHesiod };

// Record type codes of the types the system knows by class.
constexpr int DnsTypeA = 1;
constexpr int DnsTypeNS = 2;
constexpr int DnsTypeCNAME = 5;
constexpr int DnsTypeSOA = 6;
constexpr int DnsTypePTR = 12;
constexpr int DnsTypeMX = 15;
constexpr int DnsTypeTXT = 16;
constexpr int DnsTypeAAAA = 28;
// The EDNS pseudo-record (RFC 6891): only in the additional section, never asked for.
constexpr int DnsTypeOPT = 41;

// "A", "NS", "CNAME", "SOA", "PTR", "MX", "TXT", "AAAA"; any other code as decimal text.
std::string RecordTypeToText(int recordType);

// The inverse of RecordTypeToText, with case ("mx" is not "MX"); other text is read as a
// decimal integer, and text that is no integer gives 0.
int TextToRecordType(std::string_view text);

// Wire value of a record class and the class of a wire value (3 chaos, 4 hesiod, any other
// value internet).
int RecordClassToWire(TclDnsRecordClass recordClass);
TclDnsRecordClass WireToRecordClass(int value);

// ASCII letter case, the only case DNS names have (RFC 4343): 'A' to 'Z' and 'a' to 'z'
// fold into each other, every other byte stays as it is, whatever the locale.
constexpr char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
// The text with every letter folded.
inline std::string LowerAscii(std::string text) {
  for (char& c : text) {
    c = LowerAscii(c);
  }
  return text;
}
inline std::string UpperAscii(std::string text) {
  for (char& c : text) {
    c = UpperAscii(c);
  }
  return text;
}

// The position of the first '.' of `text` at or after `from`, or text.size() where there is
// none. Labels are short: a plain scan costs less than a call to memchr for each.
inline size_t NextDot(std::string_view text, size_t from) {
  while (from < text.size() && text[from] != '.') {
    ++from;
  }
  return from;
}

// SameDnsName for two texts of the same length.
bool SameDnsNameOfEqualLength(std::string_view a, std::string_view b);

// True when two names are equal without regard to ASCII letter case. Names of different
// lengths, most of those compared, are told apart here without a call.
inline bool SameDnsName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameDnsNameOfEqualLength(a, b);
}

}  // namespace varnel
