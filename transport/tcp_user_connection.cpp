#include "transport/tcp_user_connection.h"

#include <cerrno>

#include "transport/internal/socket_util.h"
#include "transport/tcp_listener.h"
#include "transport/udp_server.h"

namespace varnel {

using namespace transport_internal;

void TclTcpUserConnection::OpenStream(TclUdpServer& owner, std::shared_ptr<TclTcpStream> stream) {
  SetOwnerAndPeer(owner, stream->Peer());
  stream_ = std::move(stream);
}

TclTcpUserConnection::~TclTcpUserConnection() {
  if (stream_ && !replied_) {
    stream_->Unawait();
  }
}

bool TclTcpUserConnection::WriteData(const TclByteArray& data) {
  if (!stream_) {
    ThrowSystemError(ENOTSOCK);
  }
  // While the connection is held open the server is alive: it closes its TCP connections
  // before it stops, and is destroyed only after that.
  auto lock = stream_->LockForWrite();
  if (!stream_->IsOpenLocked()) {
    if (stream_->ListenerStopped()) {
      ThrowSystemError(EBADF);
    }
    // The client has gone, or a bound closed the connection: like a datagram to a client
    // that has gone, the reply goes nowhere, and the server (which may be stopping) is not
    // told.
    return true;
  }
  if (!data.empty()) {
    stream_->SendLocked(data.data(), data.size());
    replied_ = true;
  }
  Owner()->FireWritePacket(*this, data);
  return true;
}

}  // namespace varnel
