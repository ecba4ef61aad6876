#pragma once
// The sender of one received datagram, with the local address it arrived at.

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace varnel {

struct TclUdpPeer {
  sockaddr_storage address{};  // the sender
  socklen_t addressLength = 0;
  // The local address the datagram arrived at, when the listening socket is bound to the
  // any-address; the reply leaves from it. Over IPv4 the address of the receiving interface
  // (the kernel's ipi_spec_dst), so a datagram sent to a broadcast address is answered from a
  // unicast one. Family AF_UNSPEC when not known.
  sockaddr_storage localAddress{};
  int interfaceIndex = 0;

  std::string IP() const;  // the sender's address as text
  int Port() const;        // the sender's port
};

}  // namespace varnel
