#pragma once
// Small helpers shared by the message model tests: hex text <-> bytes and record framing.

#include <cctype>
#include <cstdio>
#include <string>

#include "dnsmessage/dns_message.h"

namespace varnel::test {

// "01 61 00" or "016100" -> bytes; spaces are ignored.
inline TclByteArray Bytes(const std::string& hex) {
  TclByteArray bytes;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
    }
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::string Hex(const TclByteArray& bytes) {
  std::string text;
  char buffer[4];
  for (uint8_t byte : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02X", byte);
    text += buffer;
  }
  return text;
}

// The RDATA that a record builds (owner name is the root, so the RDATA starts at byte 11).
inline TclByteArray BuildRData(TclDnsRecord& record) {
  TclByteArray out;
  int index = 0;
  record.Build(out, index);
  return TclByteArray(out.begin() + 11, out.end());
}

// A resource record with the root as owner name, class IN, TTL 0 and the given RDATA hex.
// `rdLength` < 0 means the RDATA's real length.
inline TclByteArray RecordWire(int type, const std::string& rdataHex, int rdLength = -1) {
  TclByteArray rdata = Bytes(rdataHex);
  if (rdLength < 0) {
    rdLength = static_cast<int>(rdata.size());
  }
  TclByteArray wire;
  wire.reserve(11 + rdata.size());
  for (int byte : {0x00, type >> 8, type & 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, rdLength >> 8,
                   rdLength & 0xFF}) {
    wire.push_back(static_cast<uint8_t>(byte));
  }
  for (uint8_t byte : rdata) {
    wire.push_back(byte);
  }
  return wire;
}

// Parses one record of `type` from RecordWire(type, rdataHex, rdLength).
inline std::unique_ptr<TclDnsRecord> ParseRecord(int type, const std::string& rdataHex,
                                                 int rdLength = -1) {
  TclByteArray wire = RecordWire(type, rdataHex, rdLength);
  std::unique_ptr<TclDnsRecord> record = CreateRecordByType(type);
  int index = 0;
  record->Parse(wire, index);
  return record;
}

// Runs `call` and returns the ErrorCode of the EclDnsError it raises (or 0 for none).
template <typename Call>
int DnsErrorCode(Call&& call) {
  try {
    call();
  } catch (const EclDnsError& error) {
    return error.ErrorCode();
  }
  return 0;
}

}  // namespace varnel::test
