/*
 * Supplies EclDnsError's datagram-size error and the message text for each DNS response code.
 */
#include "dnsmessage/dns_error.h"

namespace varnel {

EclDnsError EclDnsError::InvalidSize() {
  return EclDnsError(DnsInvalidSizeText, DnsErrorInvalidSize);
}

std::string EclDnsError::GetMessageText(int errorCode) {
  switch (errorCode) {
    case 1:
      return "Format error";
    case 2:
      return "Server failure";
    case 3:
      return "No such name";
    case 4:
      return "Not implemented";
    case 5:
      return "Refused";
    // Also 0, -1 and codes 6 to 15.
    default:
      return "Unspecified error";
  }
}

}  // namespace varnel
