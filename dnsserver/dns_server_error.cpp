#include "dnsserver/dns_server_error.h"

#include "dnsmessage/dns_error.h"

namespace varnel {

EclDnsServerError::EclDnsServerError(int errorCode)
    : EclUdpServerError(EclDnsError::GetMessageText(errorCode), errorCode) {}

EclDnsServerError::EclDnsServerError(const std::string& message, int errorCode)
    : EclUdpServerError(message, errorCode) {}

}  // namespace varnel
