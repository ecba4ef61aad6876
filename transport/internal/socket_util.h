#pragma once
// Small helpers over POSIX sockets shared by the server and the client.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/socket_error.h"

namespace varnel {
class TclCancelSignal;
}

namespace varnel::transport_internal {

// EclSocketError with the system's text for errorNumber, and the same raised.
EclSocketError SystemError(int errorNumber);
[[noreturn]] void ThrowSystemError(int errorNumber);
// Raises EclSocketError -1 "Timeout error occured".
[[noreturn]] void ThrowTimeout();

// The text without leading and trailing blanks (space, tab, CR, LF).
std::string Trim(const std::string& text);

// Parses an address literal, IPv6 first, then IPv4, and sets port. False when text is
// neither.
bool ParseAddress(const std::string& text, int port, sockaddr_storage& address, socklen_t& length);
// The address as text (an IPv4-mapped IPv6 address as plain IPv4) and its port.
std::string AddressText(const sockaddr_storage& address);
int AddressPort(const sockaddr_storage& address);
socklen_t AddressLength(int family);
bool IsAnyAddress(const sockaddr_storage& address);
// The local port a socket is bound to (0 when unknown).
int SocketLocalPort(int fd);

// Whole milliseconds left until deadline, rounded up, at least 0.
int RemainingMilliseconds(std::chrono::steady_clock::time_point deadline);
// Waits until fd is ready for `events` (or has an error the next call reports); raises the
// time-out error at the deadline, the system's error for a failed poll, and
// EclOperationCancelled as soon as `cancel` (when given) is raised.
void WaitForSocket(int fd, short events, std::chrono::steady_clock::time_point deadline,
                   const TclCancelSignal* cancel = nullptr);
// The pacing pause for a buffer of `bytes` at bitsPerSec: bytes * 8000 / bitsPerSec ms.
int64_t PacingMilliseconds(int64_t bytes, int bitsPerSec);

}  // namespace varnel::transport_internal
