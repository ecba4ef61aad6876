#pragma once
// The server's failure that carries a DNS response code.

#include <string>

#include "transport/udp_server_error.h"

namespace varnel {

// A failure that carries a DNS response code, answered with that code.
class EclDnsServerError : public EclUdpServerError {
 public:
  // The message is the response code's text ("Format error", "No such name", ...).
  explicit EclDnsServerError(int errorCode);
  EclDnsServerError(const std::string& message, int errorCode);
};

}  // namespace varnel
