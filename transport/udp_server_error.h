#pragma once
// Errors raised and reported by TclUdpServer.

#include <string>

#include "platform/socket_error.h"

namespace varnel {

// Codes of the UDP server's own errors.
inline constexpr int kUdpServerAlreadyStarted = -300;  // "The server is already started"
inline constexpr int kUdpServerUnknownStartError = -299;
inline constexpr int kUdpServerDatagramsDropped = -298;  // overload report
// Codes of the socket layer.
inline constexpr int kSocketTimeout = -1;             // "Timeout error occured"
inline constexpr int kSocketInvalidPort = -1;         // "Invalid port number"
inline constexpr int kSocketInvalidHostAddress = -2;  // "Invalid host address"
inline constexpr int kSocketInvalidBatchSize = -4;    // "Invalid Batch Size"
// -5 is the TCP client's "Connection closed by the peer".
// A host name that the system cannot resolve; the text says why (getaddrinfo's reason).
inline constexpr int kSocketHostLookupFailed = -6;
inline constexpr const char* kSocketHostLookupFailedText = "Host name lookup failed";
// A wait ended by a raised cancel signal (transport/cancel_signal.h).
inline constexpr int kSocketCancelled = -7;
inline constexpr const char* kSocketCancelledText = "Operation cancelled";

class EclUdpServerError : public EclSocketError {
 public:
  EclUdpServerError(const std::string& message, int errorCode)
      : EclSocketError(message, errorCode) {}
};

}  // namespace varnel
