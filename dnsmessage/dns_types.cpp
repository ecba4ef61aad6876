#include "dnsmessage/dns_types.h"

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
  return std::to_string(recordType);
}

int TextToRecordType(std::string_view text) {
  for (const TypeName& entry : kTypeNames) {
    if (text == entry.text) {
      return entry.code;
    }
  }
  int value = 0;
  return wire::ParseInt(text, value) ? value : 0;
}

int RecordClassToWire(TclDnsRecordClass recordClass) {
  switch (recordClass) {
    case rcChaos:
      return 3;
    case rcHesiod:
      return 4;
    default:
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

bool SameDnsNameOfEqualLength(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && LowerAscii(a[i]) != LowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace varnel
