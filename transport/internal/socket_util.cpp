/*
 * Helpers shared by the stream client and the listener: turning an errno into EclSocketError,
 * parsing and printing socket addresses, deadline arithmetic, and a poll wait that also watches a
 * cancel descriptor. WaitForSocket ties most of them together: it turns the deadline into a poll
 * timeout through RemainingMilliseconds, raises through ThrowTimeout or ThrowSystemError, and
 * checks the cancel signal before every poll. No state is kept between calls.
 */
#include "transport/internal/socket_util.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "platform/socket_error.h"
#include "transport/cancel_signal.h"

namespace varnel::transport_internal {

// The GNU variant may return a pointer into buffer, so the message is handed to EclSocketError
// while buffer is still in scope.
EclSocketError SystemError(int errorNumber) {
  char buffer[256];
  // GNU strerror_r: returns the message, which may or may not live in buffer.
  const char* message = strerror_r(errorNumber, buffer, sizeof buffer);
  return EclSocketError(message, errorNumber);
}

void ThrowSystemError(int errorNumber) {
  throw SystemError(errorNumber);
}

void ThrowTimeout() {
  throw EclSocketError("Timeout error occured", -1);
}

bool ParseAddress(const std::string& text, int port, sockaddr_storage& address, socklen_t& length) {
  address = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return true;
  }
  // Cleared again so that nothing a failed IPv6 parse wrote is left behind for the IPv4 attempt.
  address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
    return true;
  }
  return false;
}

namespace {

// Dotted decimal of four address bytes, as inet_ntop writes it (which goes through printf,
// a large share of the cost of a datagram when done for each).
std::string IPv4Text(const uint8_t* bytes) {
  char text[16];
  char* out = text;
  for (int i = 0; i < 4; ++i) {
    const unsigned value = bytes[i];
    // Leading zeros are skipped digit by digit: 200 gives '2', then 200 / 10 % 10 = 0, then 0; 5
    // gives only '5'; 105 gives '1', '0', '5'.
    if (value >= 100) {
      *out++ = static_cast<char>('0' + value / 100);
    }
    if (value >= 10) {
      *out++ = static_cast<char>('0' + value / 10 % 10);
    }
    *out++ = static_cast<char>('0' + value % 10);
    if (i < 3) {
      *out++ = '.';
    }
  }
  return std::string(text, static_cast<size_t>(out - text));
}

}  // namespace

// Any family other than AF_INET and AF_INET6 gives the empty string that text starts as.
std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return IPv4Text(reinterpret_cast<const uint8_t*>(&v4->sin_addr));
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      return IPv4Text(&v6->sin6_addr.s6_addr[12]);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
  }
  return text;
}

// Port in host byte order; 0 for any other family.
int AddressPort(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

// Any family other than AF_INET6 gets the IPv4 length.
socklen_t AddressLength(int family) {
  return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool IsAnyAddress(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (address.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
  }
  return false;
}

// A closed descriptor or a failed getsockname gives 0 rather than an error.
int SocketLocalPort(int fd) {
  if (fd < 0) {
    return 0;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return AddressPort(address);
}

// Rounding up keeps a positive remainder from becoming a zero poll timeout: 0.2 ms left waits 1 ms
// instead of timing out at once. A deadline far ahead is capped at INT32_MAX.
int RemainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return 0;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Integer division truncates: 1500 bytes at 1000000 bit/s gives 1500 * 8000 / 1000000 = 12 ms; a
// rate of zero or below means no pause.
int64_t PacingMilliseconds(int64_t bytes, int bitsPerSec) {
  return bitsPerSec > 0 ? bytes * 8000 / bitsPerSec : 0;
}

// An empty or all-blank text gives an empty string.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Each turn recomputes the timeout from the same deadline, so an EINTR retry never stretches the
// wait. When cancel is null only the first entry is passed to poll.
void WaitForSocket(int fd, short events, std::chrono::steady_clock::time_point deadline,
                   const TclCancelSignal* cancel) {
  for (;;) {
    if (cancel != nullptr) {
      cancel->Check();
    }
    pollfd ready[2] = {{fd, events, 0}, {cancel != nullptr ? cancel->Fd() : -1, POLLIN, 0}};
    const int rc = ::poll(ready, cancel != nullptr ? 2 : 1, RemainingMilliseconds(deadline));
    if (rc > 0) {
      // poll sets POLLERR or POLLHUP in revents even when not asked, so a failed socket also
      // returns here and the caller's next send or recv reports the error.
      if (ready[0].revents != 0) {
        return;
      }
      continue;  // the signal was raised: the check above ends the wait
    }
    // A zero result means the whole remaining time passed with neither descriptor ready.
    if (rc == 0) {
      ThrowTimeout();
    }
    if (errno != EINTR) {
      ThrowSystemError(errno);
    }
  }
}

}  // namespace varnel::transport_internal
