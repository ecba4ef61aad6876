/*
 * Serves messages framed by a two-byte length over TCP on one epoll thread. Open binds and listens
 * and registers the listening socket and a wake eventfd under the fixed ids 0 and 1; Start
 * launches LoopBody, which accepts connections into streams_ under ids from 2 upward, feeds each
 * stream's bytes through its TclFrameReader to onMessage, and flushes queued output when epoll
 * reports writability. Answers go through SendLocked, which writes at once when nothing is queued
 * and otherwise queues and asks epoll for writability. Sweep closes idle, slow and finished
 * connections about every 250 ms. Stop wakes and joins the loop before closing streams; the shared
 * TclTcpLoopCore keeps the epoll and wake descriptors alive while any stream still holds it.
 */
#include "transport/tcp_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/socket_error.h"
#include "transport/internal/socket_util.h"
#include "transport/udp_server_error.h"

namespace varnel {

using namespace transport_internal;

namespace {

// Stream ids start at kFirstStreamId, so an epoll event's data never confuses a connection with
// the listening socket or the wake descriptor.
constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;
constexpr uint64_t kFirstStreamId = 2;
constexpr size_t kLengthSize = kFrameLengthSize;
constexpr size_t kMaxMessage = kMaxFramedMessage;
// Bytes read from one connection per readiness: a busy client cannot hold up the others.
constexpr size_t kReadChunk = 16384;
// Connections accepted per readiness of the listening socket.
constexpr int kAcceptBatch = 64;
constexpr int kEventBatch = 64;
// How often time limits are checked while connections are open.
constexpr int kSweepMilliseconds = 250;
constexpr int kBacklog = 128;

// Steady-clock time as a plain integer, so that lastActivity_ can be an atomic.
int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The loop's descriptors, kept alive by every stream that may still ask epoll for
// writability.
class TclTcpLoopCore {
 public:
  // A throwing constructor runs no destructor, so the epoll descriptor is closed by hand when the
  // eventfd cannot be made.
  TclTcpLoopCore() {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) {
      ThrowSystemError(errno);
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      const int error = errno;
      ::close(epollFd_);
      ThrowSystemError(error);
    }
  }
  ~TclTcpLoopCore() {
    ::close(wakeFd_);
    ::close(epollFd_);
  }
  TclTcpLoopCore(const TclTcpLoopCore&) = delete;
  TclTcpLoopCore& operator=(const TclTcpLoopCore&) = delete;

  int EpollFd() const { return epollFd_; }
  int WakeFd() const { return wakeFd_; }
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
  void MarkStopped() { stopped_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> stopped_{false};
  int epollFd_ = -1;
  int wakeFd_ = -1;
};

// --- TclTcpStream ---

TclTcpStream::TclTcpStream(std::shared_ptr<TclTcpLoopCore> core, int fd, uint64_t id,
                           const TclUdpPeer& peer, size_t maxQueuedOutput)
    : core_(std::move(core)), id_(id), peer_(peer), maxQueuedOutput_(maxQueuedOutput), fd_(fd) {
  // The idle time of a new connection counts from its accept.
  Touch();
}

TclTcpStream::~TclTcpStream() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool TclTcpStream::ListenerStopped() const {
  return core_->Stopped();
}

void TclTcpStream::Touch() {
  lastActivity_.store(NowNanoseconds(), std::memory_order_relaxed);
}

// Lowers the count of awaited answers but never below zero, so an answer sent when no message
// waits leaves it at 0; the compare-exchange retries when another thread changed the count in
// between.
void TclTcpStream::Unawait() {
  int awaiting = awaitingAnswers_.load(std::memory_order_relaxed);
  while (awaiting > 0 && !awaitingAnswers_.compare_exchange_weak(awaiting, awaiting - 1,
                                                                 std::memory_order_relaxed)) {
  }
}

void TclTcpStream::SendLocked(const uint8_t* bytes, size_t count) {
  if (count > kMaxMessage) {
    ThrowSystemError(EMSGSIZE);
  }
  // The awaited count drops as soon as an answer is handed over, even when its bytes are only
  // queued or the write fails below.
  Unawait();
  const uint8_t length[kLengthSize] = {static_cast<uint8_t>(count >> 8),
                                       static_cast<uint8_t>(count & 0xFF)};
  // With nothing queued, length and body go out in one sendmsg from two iovec parts without a
  // copy.
  if (output_.size() == outputSent_) {
    output_.clear();
    outputSent_ = 0;
    // Nothing waits: one write of length and message together, without a copy.
    iovec parts[2] = {{const_cast<uint8_t*>(length), kLengthSize},
                      {const_cast<uint8_t*>(bytes), count}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t written = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A hard error fails the stream and returns without raising; EAGAIN, EWOULDBLOCK and EINTR
    // count as nothing written, so the whole message is queued.
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      FailLocked();
      return;
    }
    const size_t done = written > 0 ? static_cast<size_t>(written) : 0;
    if (done > 0) {
      Touch();
    }
    if (done == kLengthSize + count) {
      return;
    }
    // Only the unsent part is queued: for a 100-byte body with 1 byte written, the second length
    // byte and all 100 bytes; with 50 written, the body from offset 48 on.
    if (done < kLengthSize) {
      for (size_t i = done; i < kLengthSize; ++i) {
        output_.push_back(length[i]);
      }
      output_.insert(output_.end(), bytes, bytes + count);
    } else {
      output_.insert(output_.end(), bytes + (done - kLengthSize), bytes + count);
    }
  } else {
    // Bytes are already waiting, so the message goes behind them to keep the order on the wire.
    output_.insert(output_.end(), length, length + kLengthSize);
    output_.insert(output_.end(), bytes, bytes + count);
  }
  // Only the unsent bytes count against maxQueuedOutput_.
  if (output_.size() - outputSent_ > maxQueuedOutput_) {
    // The client does not read what it asked for.
    FailLocked();
    return;
  }
  WatchLocked(true);
}

// Returns false only when a send error failed the stream; true when everything went out or the
// socket would block. Once all is sent, interest in writability is dropped, since level-triggered
// epoll would otherwise report it on every wait.
bool TclTcpStream::FlushLocked() {
  while (outputSent_ < output_.size()) {
    const ssize_t written = ::send(fd_, output_.data() + outputSent_, output_.size() - outputSent_,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return true;
      }
      FailLocked();
      return false;
    }
    outputSent_ += static_cast<size_t>(written);
    Touch();
  }
  output_.clear();
  outputSent_ = 0;
  WatchLocked(false);
  return true;
}

// Does nothing when the interest is unchanged or the stream is closed or failed. Input stays
// watched unless the client finished sending; watchingWrite_ changes only when epoll_ctl succeeds,
// so a failed change is tried again on the next call.
void TclTcpStream::WatchLocked(bool wantWrite) {
  if (wantWrite == watchingWrite_ || fd_ < 0 || failed_) {
    return;
  }
  epoll_event event{};
  event.events = (readClosed_ ? 0U : static_cast<uint32_t>(EPOLLIN)) |
                 (wantWrite ? static_cast<uint32_t>(EPOLLOUT) : 0U);
  event.data.u64 = id_;
  if (::epoll_ctl(core_->EpollFd(), EPOLL_CTL_MOD, fd_, &event) == 0) {
    watchingWrite_ = wantWrite;
  }
}

// Runs at most once; the queue is dropped so nothing more is flushed.
void TclTcpStream::FailLocked() {
  if (failed_ || fd_ < 0) {
    return;
  }
  failed_ = true;
  output_.clear();
  outputSent_ = 0;
  // The loop sees the hang-up and closes the socket on its own thread, where it reads it.
  ::shutdown(fd_, SHUT_RDWR);
}

// Under the mutex, so no send or flush runs on the descriptor while it closes; fd_ = -1 makes a
// later WriteTo return at once.
void TclTcpStream::Close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) {
    ::close(fd_);  // also leaves the epoll set
    fd_ = -1;
  }
  output_.clear();
  outputSent_ = 0;
}

// --- TclTcpListener ---

TclTcpListener::~TclTcpListener() {
  // Stop also cleans up when the listener was opened but never started.
  Stop();
}

void TclTcpListener::Open(const std::string& localBinding, int port) {
  if (port < 1 || port > 65535) {
    throw EclSocketError("Invalid port number", kSocketInvalidPort);
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  // An empty binding listens on every IPv4 interface.
  if (!ParseAddress(localBinding.empty() ? "0.0.0.0" : localBinding, port, address, length)) {
    throw EclSocketError("Invalid host address", kSocketInvalidHostAddress);
  }
  core_ = std::make_shared<TclTcpLoopCore>();
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ThrowSystemError(errno);
  }
  // Address reuse lets a restart bind while old connections linger in TIME_WAIT; a port
  // another socket listens on still fails with EADDRINUSE.
  const int on = 1;
  // The steps are chained on rc, so the first failure's errno is reported, and the socket and the
  // core are released before raising.
  int rc = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (rc == 0) {
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length);
  }
  if (rc == 0) {
    rc = ::listen(fd, kBacklog);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenId;
  if (rc == 0) {
    rc = ::epoll_ctl(core_->EpollFd(), EPOLL_CTL_ADD, fd, &event);
  }
  if (rc == 0) {
    // The same event is reused: the wake descriptor is watched for input under its own id.
    event.data.u64 = kWakeId;
    rc = ::epoll_ctl(core_->EpollFd(), EPOLL_CTL_ADD, core_->WakeFd(), &event);
  }
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    core_.reset();
    ThrowSystemError(error);
  }
  listenFd_ = fd;
}

// Needs a successful Open, whose core and listening socket the loop uses. maxConnections is raised
// to at least 1.
void TclTcpListener::Start(const TclTcpListenerSettings& settings, TclTcpMessageHandler onMessage,
                           TclTcpErrorHandler onError) {
  settings_ = settings;
  settings_.maxConnections = std::max(1, settings_.maxConnections);
  onMessage_ = std::move(onMessage);
  onError_ = std::move(onError);
  stop_.store(false);
  nextId_ = kFirstStreamId;
  // One read buffer, used only on the loop thread by every recv.
  scratch_.resize(kReadChunk);
  loop_ = std::thread([this] { LoopBody(); });
}

// The eventfd write wakes epoll_wait so the loop sees stop_; the join comes before streams_ is
// touched, because the loop thread uses it without a lock.
void TclTcpListener::Stop() {
  if (loop_.joinable()) {
    stop_.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(core_->WakeFd(), &one, sizeof one);
    loop_.join();
  }
  if (core_) {
    core_->MarkStopped();  // before any connection closes
  }
  // Stream objects still held elsewhere stay with fd_ = -1, along with their reference to the
  // core.
  for (auto& [id, stream] : streams_) {
    stream->Close();
  }
  streams_.clear();
  connectionCount_.store(0, std::memory_order_relaxed);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  core_.reset();
}

void TclTcpListener::LoopBody() {
  epoll_event events[kEventBatch];
  auto nextSweep = std::chrono::steady_clock::now();
  while (!stop_.load()) {
    // With no connections there is nothing to sweep, so the wait has no timeout; otherwise it
    // wakes at least every 250 ms.
    const int timeout = streams_.empty() ? -1 : kSweepMilliseconds;
    const int count = ::epoll_wait(core_->EpollFd(), events, kEventBatch, timeout);
    // A failing epoll_wait is reported, and the short sleep keeps the loop from spinning on a
    // lasting error.
    if (count < 0 && errno != EINTR) {
      ReportError(EclSocketError(std::strerror(errno), errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (int i = 0; i < count && !stop_.load(); ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t pending = 0;
        // Draining the counter stops level-triggered epoll from reporting the wake descriptor
        // again.
        [[maybe_unused]] auto drained = ::read(core_->WakeFd(), &pending, sizeof pending);
        continue;
      }
      if (id == kListenId) {
        AcceptWaiting();
        continue;
      }
      const auto found = streams_.find(id);
      if (found == streams_.end()) {
        continue;  // closed earlier in this batch
      }
      // A copy keeps the stream alive while WriteTo or ReadFrom removes it from streams_.
      const std::shared_ptr<TclTcpStream> stream = found->second;
      // Output is flushed first; hang-ups and errors go to ReadFrom, whose recv sees the failure
      // and closes the stream.
      if ((events[i].events & EPOLLOUT) != 0) {
        WriteTo(stream);
      }
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        ReadFrom(stream);
      }
    }
    // Sweeps run at most every 250 ms, however many events arrive.
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextSweep) {
      Sweep();
      nextSweep = now + std::chrono::milliseconds(kSweepMilliseconds);
    }
  }
}

// At most 64 connections per readiness; level-triggered epoll reports the listening socket again
// while more wait.
void TclTcpListener::AcceptWaiting() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        return;
      }
      // Out of descriptors or memory: report, and let the next readiness try again.
      ReportError(EclSocketError(std::strerror(errno), errno));
      return;
    }
    // Evicting before adding keeps the number of connections at most maxConnections.
    if (static_cast<int>(streams_.size()) >= settings_.maxConnections) {
      CloseIdlest();
    }
    // Replies are small and wanted at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    TclUdpPeer peer;
    peer.address = address;
    peer.addressLength = length;
    const uint64_t id = nextId_++;
    auto stream = std::make_shared<TclTcpStream>(core_, fd, id, peer, settings_.maxQueuedOutput);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    // On failure the stream is dropped and its id left unused.
    if (::epoll_ctl(core_->EpollFd(), EPOLL_CTL_ADD, fd, &event) != 0) {
      ReportError(EclSocketError(std::strerror(errno), errno));
      continue;  // the stream's destructor closes the socket
    }
    streams_.emplace(id, std::move(stream));
    connectionCount_.store(static_cast<int>(streams_.size()), std::memory_order_relaxed);
  }
}

// One recv of at most 16384 bytes per readiness; bytes left in the socket are reported again on
// the next wait.
void TclTcpListener::ReadFrom(const std::shared_ptr<TclTcpStream>& stream) {
  if (stream->readClosed_) {
    // Input is no longer watched, so this is a hang-up or an error: nothing can be
    // delivered any more.
    CloseStream(stream->id_);
    return;
  }
  const ssize_t received = ::recv(stream->fd_, scratch_.data(), scratch_.size(), 0);
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return;
    }
    CloseStream(stream->id_);
    return;
  }
  // Under the mutex, because output_, failed_ and watchingWrite_ are shared with the sending side.
  if (received == 0) {
    // The client has finished sending; answers still on their way may go out.
    bool closeNow = false;
    {
      std::lock_guard lock(stream->mutex_);
      stream->readClosed_ = true;
      closeNow = stream->failed_ || (stream->output_.empty() &&
                                     stream->awaitingAnswers_.load(std::memory_order_relaxed) == 0);
      if (!closeNow) {
        epoll_event event{};
        // With input no longer watched, epoll still reports hang-ups and errors, which arrive at
        // the readClosed_ branch above.
        event.events = stream->watchingWrite_ ? static_cast<uint32_t>(EPOLLOUT) : 0U;
        event.data.u64 = stream->id_;
        ::epoll_ctl(core_->EpollFd(), EPOLL_CTL_MOD, stream->fd_, &event);
      }
    }
    if (closeNow) {
      CloseStream(stream->id_);
    }
    return;
  }
  stream->Touch();
  // A message's time limit counts from its first byte, which arrives while the buffer is empty.
  if (stream->input_.Empty()) {
    stream->messageStarted_ = std::chrono::steady_clock::now();
  }
  stream->input_.Append(scratch_.data(), static_cast<size_t>(received));
  Dispatch(stream);
}

void TclTcpListener::Dispatch(const std::shared_ptr<TclTcpStream>& stream) {
  TclByteArray message;
  // The count of awaited answers rises before the handler runs, so an answer sent within it is
  // balanced by Unawait. A failing handler is reported and the next message still goes out; a stop
  // ends the run after the current message.
  const size_t handed = stream->input_.TakeMessages([&](const uint8_t* start, size_t length) {
    message.assign(start, start + length);
    stream->awaitingAnswers_.fetch_add(1, std::memory_order_relaxed);
    try {
      onMessage_(stream, message);
    } catch (const std::exception& e) {
      ReportError(e);
    } catch (...) {
      ReportError(EclSocketError("An unknown error occured", 0));
    }
    return !stop_.load();
  });
  // With two whole messages and 5 bytes of a third, two calls run, 5 bytes stay, and the timer
  // restarts; when nothing was handed, a message arriving over many reads keeps its first start
  // time.
  if (handed > 0) {
    // What is left is the start of the next message, which has just begun.
    stream->messageStarted_ = std::chrono::steady_clock::now();
  }
}

// fd_ < 0 means the stream was already closed. It is closed here after a failed flush, or once the
// client finished sending and every answer is sent.
void TclTcpListener::WriteTo(const std::shared_ptr<TclTcpStream>& stream) {
  bool closeNow = false;
  {
    std::lock_guard lock(stream->mutex_);
    if (stream->fd_ < 0) {
      return;
    }
    const bool flushed = stream->FlushLocked();
    closeNow = !flushed || (stream->readClosed_ && stream->output_.empty() &&
                            stream->awaitingAnswers_.load(std::memory_order_relaxed) == 0);
  }
  if (closeNow) {
    CloseStream(stream->id_);
  }
}

// Ids are collected first because CloseStream erases from streams_. Limits are in milliseconds and
// activity in nanoseconds: an idleTimeout of 10000 gives 10000 * 1000000 ns.
void TclTcpListener::Sweep() {
  const int64_t now = NowNanoseconds();
  const auto steadyNow = std::chrono::steady_clock::now();
  std::vector<uint64_t> expired;
  for (const auto& [id, stream] : streams_) {
    const bool awaiting = stream->awaitingAnswers_.load(std::memory_order_relaxed) > 0;
    const int64_t idleLimit =
        static_cast<int64_t>(awaiting ? settings_.answerTimeout : settings_.idleTimeout) * 1000000;
    bool close = now - stream->lastActivity_.load(std::memory_order_relaxed) > idleLimit;
    if (!stream->input_.Empty() &&
        steadyNow - stream->messageStarted_ > std::chrono::milliseconds(settings_.messageTimeout)) {
      close = true;  // a message that trickles in
    }
    // Also closes a read-closed stream whose last answer SendLocked wrote in full at once, which
    // raised no write event and so never reached WriteTo.
    if (!close && stream->readClosed_) {
      std::lock_guard lock(stream->mutex_);
      close = stream->failed_ || (stream->output_.empty() && !awaiting);
    }
    if (close) {
      expired.push_back(id);
    }
  }
  for (const uint64_t id : expired) {
    CloseStream(id);
  }
}

// A connection awaiting no answer is always chosen over one that awaits one; among equals the
// oldest activity wins, so B (not awaiting, idle 1 s) goes before A (awaiting, idle 5 s).
void TclTcpListener::CloseIdlest() {
  // The connection idle longest, preferring one that waits for no answer of ours.
  const TclTcpStream* chosen = nullptr;
  bool chosenAwaiting = true;
  int64_t chosenActivity = 0;
  for (const auto& [id, stream] : streams_) {
    const bool awaiting = stream->awaitingAnswers_.load(std::memory_order_relaxed) > 0;
    const int64_t activity = stream->lastActivity_.load(std::memory_order_relaxed);
    if (chosen == nullptr || (chosenAwaiting && !awaiting) ||
        (awaiting == chosenAwaiting && activity < chosenActivity)) {
      chosen = stream.get();
      chosenAwaiting = awaiting;
      chosenActivity = activity;
    }
  }
  if (chosen != nullptr) {
    CloseStream(chosen->id_);
  }
}

// An unknown id is ignored, so a stream closed twice within one batch does no harm.
void TclTcpListener::CloseStream(uint64_t id) {
  const auto found = streams_.find(id);
  if (found == streams_.end()) {
    return;
  }
  found->second->Close();
  streams_.erase(found);
  connectionCount_.store(static_cast<int>(streams_.size()), std::memory_order_relaxed);
}

// Exceptions from the handler are swallowed so that reporting can never end the loop thread.
void TclTcpListener::ReportError(const std::exception& e) noexcept {
  try {
    if (onError_) {
      onError_(e);
    }
  } catch (...) {
    // An error handler that fails has nowhere left to report to.
  }
}

}  // namespace varnel
