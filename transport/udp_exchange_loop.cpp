#include "transport/udp_exchange_loop.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "transport/internal/socket_util.h"
#include "transport/udp_listen_connection.h"

namespace varnel {

using namespace transport_internal;

struct TclUdpExchangeLoop::Waiting {
  int fd = -1;
  int bufferSize = 0;
  std::unique_ptr<TclUdpExchange> exchange;
  Deadlines::iterator position;
  TclByteArray request;  // started on the loop's thread: sent when the pass ends
};

namespace {

constexpr int kEventsPerWait = 64;

thread_local TclUdpExchangeLoop* currentLoop = nullptr;

std::exception_ptr SystemFailure(int error) {
  try {
    ThrowSystemError(error);
  } catch (...) {
    return std::current_exception();
  }
}

std::exception_ptr TimeoutFailure() {
  try {
    ThrowTimeout();
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

TclUdpExchangeLoop::TclUdpExchangeLoop(size_t maxWaiting) : maxWaiting_(maxWaiting) {}

TclUdpExchangeLoop::~TclUdpExchangeLoop() {
  Stop();
  if (epoll_ >= 0) {
    ::close(epoll_);
  }
  if (wake_ >= 0) {
    ::close(wake_);
  }
}

TclUdpExchangeLoop* TclUdpExchangeLoop::Current() noexcept {
  return currentLoop;
}

size_t TclUdpExchangeLoop::WaitingCount() const {
  std::lock_guard lock(mutex_);
  return deadlines_.size();
}

bool TclUdpExchangeLoop::EnsureThreadLocked() {
  if (thread_.joinable()) {
    return true;
  }
  if (epoll_ < 0) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      return false;
    }
  }
  if (wake_ < 0) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the wake-up, not an exchange
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
      ::close(wake_);
      wake_ = -1;
      return false;
    }
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    return false;
  }
  return true;
}

bool TclUdpExchangeLoop::Start(const std::string& address, int port, const TclByteArray& request,
                               int bufferSize, Clock::time_point deadline,
                               std::unique_ptr<TclUdpExchange>& exchange) {
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  if (!exchange || port < 1 || port > 65535 || bufferSize < 1 ||
      !ParseAddress(Trim(address), port, peer, peerLength)) {
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || deadlines_.size() + reserved_ >= maxWaiting_ || !EnsureThreadLocked()) {
      return false;
    }
    ++reserved_;
  }
  // Port 0: the kernel picks a random ephemeral port; connected, the socket takes datagrams
  // from the server's address and port only.
  const int fd = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool sent = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLength) == 0;
  // On the loop's thread the request waits for the end of the pass.
  const bool later = currentLoop == this;
  if (sent && !later) {
    ssize_t written = 0;
    do {
      written = ::send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    sent = written == static_cast<ssize_t>(request.size());
  }
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    --reserved_;
    if (sent && !stopping_) {
      auto waiting = std::make_unique<Waiting>();
      Waiting& added = *waiting;
      added.fd = fd;
      added.bufferSize = bufferSize;
      added.exchange = std::move(exchange);
      added.position = deadlines_.emplace(deadline, std::move(waiting));
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = &added;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0) {
        if (later) {
          // The loop reads its deadlines again before it waits.
          added.request = request;
          started_.push_back(&added);
        } else {
          // The loop waits for its earliest deadline: one that comes sooner wakes it.
          wake = waitingForever_ || deadline < waitingUntil_;
          if (wake) {
            waitingForever_ = false;
            waitingUntil_ = deadline;
          }
        }
      } else {
        exchange = std::move(added.exchange);
        deadlines_.erase(added.position);
        sent = false;
      }
    } else {
      sent = false;
    }
    if (stopping_ && reserved_ == 0) {
      startsDone_.notify_all();
    }
  }
  if (!sent) {
    if (fd >= 0) {
      ::close(fd);
    }
    return false;
  }
  if (wake) {
    Wake();
  }
  return true;
}

void TclUdpExchangeLoop::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

void TclUdpExchangeLoop::Stop() {
  std::thread thread;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    startsDone_.wait(lock, [this] { return reserved_ == 0; });
    thread.swap(thread_);
  }
  if (thread.joinable()) {
    Wake();
    thread.join();
  }
  Deadlines left;
  {
    std::lock_guard lock(mutex_);
    left.swap(deadlines_);
    stopping_ = false;
    waitingForever_ = false;
  }
  for (auto& [deadline, waiting] : left) {
    ::close(waiting->fd);
  }
  if (wake_ >= 0) {
    uint64_t count = 0;
    [[maybe_unused]] const auto drained = ::read(wake_, &count, sizeof count);
  }
}

void TclUdpExchangeLoop::Run() {
  // Batch scheduling: a reply that wakes the loop does not preempt a thread in the middle of
  // its work on the same core; the loop runs when that one waits (or at the next tick) and
  // then takes every reply that arrived meanwhile in one pass.
  const sched_param param{};
  ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
  // What the pass's handlers send leaves at its end; the replies to the clients also when the
  // loop stops meanwhile (the exchanges still to send are freed uncalled by Stop).
  TclUdpDeferredReplies replies;
  struct PassScope {
    TclUdpExchangeLoop* loop;
    TclUdpDeferredReplies* replies;
    PassScope(TclUdpExchangeLoop* owner, TclUdpDeferredReplies* queue)
        : loop(owner), replies(queue) {
      currentLoop = loop;
      TclUdpDeferredReplies::SetCurrent(replies);
    }
    ~PassScope() {
      TclUdpDeferredReplies::SetCurrent(nullptr);
      currentLoop = nullptr;
      replies->Flush();
      loop->started_.clear();
    }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;
  } scope(this, &replies);
  TclByteArray buffer;
  epoll_event events[kEventsPerWait];
  std::vector<std::unique_ptr<Waiting>> expired;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
      waitingForever_ = deadlines_.empty();
      if (!waitingForever_) {
        waitingUntil_ = deadlines_.begin()->first;
        timeout = RemainingMilliseconds(waitingUntil_);
      }
    }
    const int count = ::epoll_wait(epoll_, events, kEventsPerWait, timeout);
    for (int i = 0; i < count; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t wakes = 0;
        [[maybe_unused]] const auto drained = ::read(wake_, &wakes, sizeof wakes);
        continue;
      }
      ReadReplies(*static_cast<Waiting*>(events[i].data.ptr), buffer);
    }
    // The upstream requests first, so that the server works on them while the replies to
    // the clients leave; before the deadlines are looked at, which may end their exchanges.
    SendStarted();
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        expired.push_back(std::move(deadlines_.begin()->second));
        deadlines_.erase(deadlines_.begin());
      }
    }
    for (auto& waiting : expired) {
      ::close(waiting->fd);
      waiting->exchange->Finished({}, TimeoutFailure());
    }
    expired.clear();
    SendStarted();
    replies.Flush();
  }
}

void TclUdpExchangeLoop::SendStarted() {
  // By index: a send that fails finishes its exchange, whose handler may start another.
  for (size_t i = 0; i < started_.size(); ++i) {
    Waiting* waiting = started_[i];
    ssize_t written = 0;
    do {
      written = ::send(waiting->fd, waiting->request.data(), waiting->request.size(),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(waiting->request.size())) {
      TclByteArray().swap(waiting->request);
    } else {
      Finish(waiting, {}, SystemFailure(written < 0 ? errno : EMSGSIZE));
    }
  }
  started_.clear();
}

bool TclUdpExchangeLoop::ReadReplies(Waiting& waiting, TclByteArray& buffer) {
  const auto size = static_cast<size_t>(waiting.bufferSize);
  for (;;) {
    buffer.resize(size);
    // MSG_TRUNC makes recv return the datagram's real length, so a longer one is noticed.
    const ssize_t received = ::recv(waiting.fd, buffer.data(), size, MSG_DONTWAIT | MSG_TRUNC);
    if (received >= 0) {
      if (static_cast<size_t>(received) > size) {
        Finish(&waiting, {}, SystemFailure(EMSGSIZE));
        return true;
      }
      if (waiting.exchange->IsReply(buffer.data(), static_cast<size_t>(received))) {
        buffer.resize(static_cast<size_t>(received));
        Finish(&waiting, std::move(buffer), nullptr);
        buffer = TclByteArray();
        return true;
      }
      continue;  // not the reply: dropped, the wait goes on
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return false;
    }
    Finish(&waiting, {}, SystemFailure(errno));
    return true;
  }
}

void TclUdpExchangeLoop::Finish(Waiting* waiting, TclByteArray reply, std::exception_ptr failure) {
  std::unique_ptr<Waiting> owned;
  {
    std::lock_guard lock(mutex_);
    owned = std::move(waiting->position->second);
    deadlines_.erase(waiting->position);
  }
  ::close(owned->fd);
  owned->exchange->Finished(std::move(reply), std::move(failure));
}

}  // namespace varnel
