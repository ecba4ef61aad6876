#include "transport/udp_peer.h"

#include "transport/internal/socket_util.h"

namespace varnel {

std::string TclUdpPeer::IP() const {
  return transport_internal::AddressText(address);
}

int TclUdpPeer::Port() const {
  return transport_internal::AddressPort(address);
}

}  // namespace varnel
