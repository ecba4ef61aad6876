#pragma once

#include <string>

#include "platform/socket_error.h"

namespace varnel {

// Error codes of the DNS message model besides the response codes 1 to 15.
constexpr int DnsErrorInvalidSize = -1;
constexpr const char* DnsInvalidSizeText = "The size of the datagram is invalid";
constexpr int DnsErrorFormat = 1;
constexpr int DnsErrorServerFailure = 2;
constexpr int DnsErrorNoSuchName = 3;
constexpr int DnsErrorNotImplemented = 4;
constexpr int DnsErrorRefused = 5;

// A DNS failure. ErrorCode() is a DNS response code, or -1 for malformed wire data.
class EclDnsError : public EclSocketError {
 public:
  explicit EclDnsError(int errorCode) : EclSocketError(GetMessageText(errorCode), errorCode) {}
  EclDnsError(const std::string& message, int errorCode) : EclSocketError(message, errorCode) {}

  // The datagram-size error: code -1, "The size of the datagram is invalid".
  static EclDnsError InvalidSize();

  // "Format error", "Server failure", "No such name", "Not implemented", "Refused" for
  // 1 to 5, "Unspecified error" for every other code.
  static std::string GetMessageText(int errorCode);
};

}  // namespace varnel
