#pragma once
// A signal that ends the network waits of clients from another thread.
//
// A client given the signal (TclUdpClient::SetCancelSignal, TclTcpClient::SetCancelSignal)
// watches it beside its socket in every wait; once raised, each wait in progress and every
// later one ends at once with EclOperationCancelled. The owner raises it to stop work that
// waits on remote peers (a stop), and resets it when no wait uses it any more.

#include <atomic>

#include "platform/socket_error.h"
#include "transport/udp_server_error.h"

namespace varnel {

// A wait ended by a raised TclCancelSignal (code kSocketCancelled).
class EclOperationCancelled : public EclSocketError {
 public:
  EclOperationCancelled() : EclSocketError(kSocketCancelledText, kSocketCancelled) {}
};

class TclCancelSignal {
 public:
  // Raises EclSocketError (errno) when no event descriptor can be created.
  TclCancelSignal();
  ~TclCancelSignal();
  TclCancelSignal(const TclCancelSignal&) = delete;
  TclCancelSignal& operator=(const TclCancelSignal&) = delete;

  // Ends every wait that watches the signal, now and until Reset. From any thread.
  void Raise() noexcept;
  // Lowers the signal; call it only when no wait watches it.
  void Reset() noexcept;
  bool IsRaised() const noexcept { return raised_.load(std::memory_order_acquire); }
  // Readable while raised: the descriptor a wait polls beside its socket.
  int Fd() const noexcept { return fd_; }
  // Raises EclOperationCancelled when the signal is raised.
  void Check() const;

 private:
  int fd_ = -1;
  std::atomic<bool> raised_{false};
};

}  // namespace varnel
