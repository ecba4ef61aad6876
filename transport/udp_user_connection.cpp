#include "transport/udp_user_connection.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "transport/internal/socket_util.h"
#include "transport/udp_listen_connection.h"
#include "transport/udp_server.h"

namespace varnel {

using namespace transport_internal;

namespace {

std::atomic<uint64_t> arrivalOrder{0};

// States of the sender's address text.
constexpr int kPeerIPUnformatted = 0;
constexpr int kPeerIPFormatting = 1;
constexpr int kPeerIPFormatted = 2;

}  // namespace

uint64_t TclUdpUserConnection::TakeArrivalMark() noexcept {
  // Read-modify-writes of one atomic are totally ordered, and each acquires what the one
  // before it released: a higher mark was taken after a lower one.
  return arrivalOrder.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void TclUdpUserConnection::Open(TclUdpServer& owner,
                                const std::shared_ptr<TclUdpListenConnection>& socket,
                                const TclUdpPeer& peer) {
  SetOwnerAndPeer(owner, peer);
  // A connection opened again for the next datagram of its socket keeps its hold on it.
  if (socket_ != socket) {
    socket_ = socket;
  }
}

void TclUdpUserConnection::SetOwnerAndPeer(TclUdpServer& owner, const TclUdpPeer& peer) {
  owner_ = &owner;
  peer_ = peer;
  peerIPState_.store(kPeerIPUnformatted, std::memory_order_relaxed);
  peerPort_ = peer.Port();
}

const std::string& TclUdpUserConnection::PeerIP() const {
  // Most datagrams are answered without anyone reading the text, so it is formatted on
  // demand; a caller that finds another formatting it waits for that.
  for (;;) {
    int state = peerIPState_.load(std::memory_order_acquire);
    if (state == kPeerIPFormatted) {
      return peerIP_;
    }
    if (state == kPeerIPUnformatted &&
        peerIPState_.compare_exchange_strong(state, kPeerIPFormatting, std::memory_order_acquire)) {
      try {
        peerIP_ = peer_.IP();
      } catch (...) {
        peerIPState_.store(kPeerIPUnformatted, std::memory_order_release);
        throw;
      }
      peerIPState_.store(kPeerIPFormatted, std::memory_order_release);
      return peerIP_;
    }
    std::this_thread::yield();
  }
}

bool TclUdpUserConnection::WriteData(const TclByteArray& data) {
  if (!socket_) {
    ThrowSystemError(ENOTSOCK);
  }
  if (batchSize_ < 1) {
    throw EclSocketError("Invalid Batch Size", kSocketInvalidBatchSize);
  }
  const size_t count = std::min(data.size(), static_cast<size_t>(batchSize_));
  if (bitsPerSec_ == 0) {
    // Written on a receiver thread of this socket while it processes a batch: queued, and
    // sent with the batch's other replies when the batch ends (the socket stays open until
    // then).
    TclUdpSendBatch* batch = TclUdpSendBatch::Current();
    if (batch != nullptr && batch->Socket() == socket_.get()) {
      // Held until the replies leave: by the batch that lent it, or by the queue.
      const bool lent = lentBy_.load(std::memory_order_relaxed) == batch;
      std::shared_ptr<TclUdpUserConnection> self = lent ? nullptr : weak_from_this().lock();
      if (lent || self) {
        if (batch->Full()) {
          batch->Owner().SendReplies(*batch);
        }
        batch->Add(*this, std::move(self), data, count, timeOut_);
        return true;
      }
    } else if (TclUdpDeferredReplies* deferred = TclUdpDeferredReplies::Current();
               deferred != nullptr && batch == nullptr) {
      // Written on a reply loop's thread during its pass: queued until the pass ends.
      if (std::shared_ptr<TclUdpUserConnection> self = weak_from_this().lock()) {
        deferred->Add(*this, std::move(self), data, count, timeOut_);
        return true;
      }
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeOut_);
  {
    // While the socket is held open the server is alive: it closes the socket only after
    // its receivers have ended, and is destroyed only after that.
    auto lock = socket_->LockForWrite();
    if (!socket_->IsOpenLocked()) {
      ThrowSystemError(EBADF);
    }
    if (count > 0) {
      socket_->SendLocked(peer_, data.data(), count, deadline);
    }
    owner_->FireWritePacket(*this, data);
  }
  if (const int64_t pause = PacingMilliseconds(static_cast<int64_t>(count), bitsPerSec_);
      pause > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  return true;
}

}  // namespace varnel
