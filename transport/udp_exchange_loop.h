#pragma once
// One thread that waits for the replies of many datagram exchanges at once.
//
// Start opens a fresh socket on a random ephemeral local port, connected to the server's
// address and port (so the kernel delivers only datagrams from that peer), sends the
// request from the caller's thread and leaves the wait to the loop's thread, which watches
// every waiting socket in one epoll set. Each datagram that arrives is offered to the
// exchange (IsReply) until one is its reply; any other is dropped and the wait goes on, up
// to the exchange's deadline. Finished is called once, on the loop's thread, after the
// socket is closed: with the reply, or with the failure a blocking TclUdpClient wait would
// have raised (the time-out error, EMSGSIZE for a datagram longer than the exchange's
// buffer, the socket's error such as ECONNREFUSED).
//
// The loop's thread handles the replies of one wait in one pass, and what it sends meanwhile
// leaves when the pass ends, together: the requests of exchanges started on that thread (from
// a Finished) and the replies it writes to UDP clients (see TclUdpDeferredReplies). So a
// pass wakes the server and each client once, not once per reply.
//
// Stop ends the thread and frees the exchanges still waiting without calling them; a later
// Start starts the thread again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/byte_array.h"

namespace varnel {

class TclUdpExchange {
 public:
  virtual ~TclUdpExchange() = default;
  // Whether the datagram answers the request; called on the loop's thread.
  virtual bool IsReply(const uint8_t* data, size_t size) const = 0;
  // The wait has ended: `failure` is null and `reply` holds the reply, or `failure` says why
  // there is none. Called once, on the loop's thread; must not throw.
  virtual void Finished(TclByteArray reply, std::exception_ptr failure) noexcept = 0;
};

class TclUdpExchangeLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `maxWaiting` exchanges wait at once.
  explicit TclUdpExchangeLoop(size_t maxWaiting);
  // Stop.
  ~TclUdpExchangeLoop();
  TclUdpExchangeLoop(const TclUdpExchangeLoop&) = delete;
  TclUdpExchangeLoop& operator=(const TclUdpExchangeLoop&) = delete;

  // Sends `request` as one datagram to `address` (a literal: no host name is looked up) and
  // `port`, and takes `exchange` to wait for the reply of at most `bufferSize` bytes until
  // `deadline`. False, with nothing sent and `exchange` left with the caller, when the
  // address is no literal, the loop is stopping or full, or the socket cannot be opened or
  // the datagram sent; the caller then makes the exchange its own way. From any thread; on
  // the loop's own thread the request is sent when its pass ends, and a send that fails
  // then ends the exchange with that failure (Finished).
  bool Start(const std::string& address, int port, const TclByteArray& request, int bufferSize,
             Clock::time_point deadline, std::unique_ptr<TclUdpExchange>& exchange);
  // Ends the thread and frees the waiting exchanges uncalled. Must not be called from an
  // exchange's Finished.
  void Stop();

  size_t WaitingCount() const;
  // The loop whose thread calls (null on any other thread).
  static TclUdpExchangeLoop* Current() noexcept;

 private:
  struct Waiting;
  using Deadlines = std::multimap<Clock::time_point, std::unique_ptr<Waiting>>;

  bool EnsureThreadLocked();
  void Run();
  // Reads what the socket holds; true when the exchange's wait has ended.
  bool ReadReplies(Waiting& waiting, TclByteArray& buffer);
  void Finish(Waiting* waiting, TclByteArray reply, std::exception_ptr failure);
  // Sends the requests of the exchanges started on the loop's thread during the pass.
  void SendStarted();
  void Wake();

  const size_t maxWaiting_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: a stop, or a deadline earlier than the loop waits for
  mutable std::mutex mutex_;
  Deadlines deadlines_;                 // under mutex_: every waiting exchange
  size_t reserved_ = 0;                 // under mutex_: Starts between check and insert
  Clock::time_point waitingUntil_{};    // under mutex_: when the loop's wait ends
  bool waitingForever_ = false;         // under mutex_: it waits with no deadline
  bool stopping_ = false;               // under mutex_
  std::thread thread_;                  // under mutex_
  std::condition_variable startsDone_;  // Stop waits for the Starts in progress
  std::vector<Waiting*> started_;       // the loop's thread only: requests still to send
};

}  // namespace varnel
