/*
 * Converts record type codes to their mnemonics and back, and record classes to their wire values
 * and back. Also compares DNS names without regard to ASCII letter case. The type table is scanned
 * linearly in both directions; codes outside it, including OPT, fall back to decimal text.
 */
#include "dnsmessage/dns_types.h"

#include <cstdint>
#include <cstring>

#include "dnsmessage/internal/wire.h"

namespace varnel {

namespace {

struct TypeName {
  int code;
  const char* text;
};

constexpr TypeName kTypeNames[] = {
    {DnsTypeA, "A"},     {DnsTypeNS, "NS"}, {DnsTypeCNAME, "CNAME"}, {DnsTypeSOA, "SOA"},
    {DnsTypePTR, "PTR"}, {DnsTypeMX, "MX"}, {DnsTypeTXT, "TXT"},     {DnsTypeAAAA, "AAAA"},
};

}  // namespace

std::string RecordTypeToText(int recordType) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.code == recordType) {
      return entry.text;
    }
  }
  // For example, 41 gives "41".
  return std::to_string(recordType);
}

int TextToRecordType(std::string_view text) {
  for (const TypeName& entry : kTypeNames) {
    if (text == entry.text) {
      return entry.code;
    }
  }
  int value = 0;
  // Text that is no mnemonic and not an integer, such as "mx", gives 0.
  return wire::ParseInt(text, value) ? value : 0;
}

int RecordClassToWire(TclDnsRecordClass recordClass) {
  switch (recordClass) {
    case rcChaos:
      return 3;
    case rcHesiod:
      return 4;
    default:
      // rcInternet and any value outside the enum both map to 1.
      return 1;
  }
}

TclDnsRecordClass WireToRecordClass(int value) {
  switch (value) {
    case 3:
      return rcChaos;
    case 4:
      return rcHesiod;
    default:
      return rcInternet;
  }
}

namespace {

bool SameBytesIgnoringCase(const char* a, const char* b, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (a[i] != b[i] && LowerAscii(a[i]) != LowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool SameDnsNameOfEqualLength(std::string_view a, std::string_view b) {
  // Eight bytes at a time: equal words (nearly every name compared equal is in one case) and
  // words that differ in more than the case bit of some byte are decided without a byte loop.
  constexpr uint64_t kCaseBits = 0x2020202020202020;
  const size_t size = a.size();
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t x = 0;
    uint64_t y = 0;
    // memcpy loads each eight-byte word without any alignment requirement.
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x == y) {
      continue;
    }
    // 'A' (0x41) and 'a' (0x61) differ only in 0x20, but so do '@' and '`', so the byte check
    // confirms the match.
    if (((x ^ y) & ~kCaseBits) != 0 || !SameBytesIgnoringCase(a.data() + i, b.data() + i, 8)) {
      return false;
    }
  }
  // Compares the tail of fewer than eight bytes, or all of a short name.
  return SameBytesIgnoringCase(a.data() + i, b.data() + i, size - i);
}

}  // namespace varnel
