#include "transport/udp_server.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <typeinfo>

#include "transport/internal/socket_util.h"
#include "transport/tcp_user_connection.h"
#include "transport/udp_listen_connection.h"

namespace varnel {

using namespace transport_internal;

namespace {

constexpr const char* kAlreadyStartedText = "The server is already started";
constexpr const char* kUnknownStartErrorText =
    "An unknown error occured during starting the server";
constexpr auto kDropReportInterval = std::chrono::seconds(1);
// While datagrams arrive, the listener reads the kernel's drop counter this often.
constexpr int kDropWatchMilliseconds = 1000;
// Datagrams one receive call may read, and so replies sent with one call: the client is
// woken about once per batch, so a larger batch wakes it less often per answer.
constexpr int kBatchCapacity = 64;
constexpr int kLowestThreadCount = 2;
constexpr int kHighestThreadCount = 64;

int AllowedCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  return std::max(1, CPU_COUNT(&set));
}

// Nanoseconds from `from` to `to`.
int64_t Nanoseconds(const timespec& from, const timespec& to) {
  return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000000000 + (to.tv_nsec - from.tv_nsec);
}

}  // namespace

TclUdpServer::TclUdpServer() : tcp_(std::make_unique<TclTcpListener>()) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    ThrowSystemError(errno);
  }
}

TclUdpServer::~TclUdpServer() {
  StopAndWait();
  ::close(wakeFd_);
}

void TclUdpServer::SetMinThreadCount(int value) {
  if (value >= kLowestThreadCount && value <= kHighestThreadCount) {
    minThreadCount_.store(value);
  }
}

void TclUdpServer::SetMaxThreadCount(int value) {
  if (value >= kLowestThreadCount && value <= kHighestThreadCount) {
    maxThreadCount_.store(value);
  }
}

void TclUdpServer::SetMaxQueueLength(int value) {
  if (value >= 1) {
    maxQueueLength_.store(value);
  }
}

void TclUdpServer::SetMaxQueueAge(int milliseconds) {
  if (milliseconds >= 1) {
    maxQueueAge_.store(milliseconds);
  }
}

void TclUdpServer::Start() {
  std::lock_guard control(controlMutex_);
  {
    std::lock_guard state(stateMutex_);
    if (active_.load()) {
      throw EclUdpServerError(kAlreadyStartedText, kUdpServerAlreadyStarted);
    }
  }
  // The previous listener has cleared Active; let it finish its last steps.
  JoinListener();
  {
    std::lock_guard state(stateMutex_);
    uint64_t pending = 0;
    while (::read(wakeFd_, &pending, sizeof pending) > 0) {
    }
    stopRequested_.store(false);
    receiversStop_.store(false);
    startReported_ = false;
    startFailed_ = false;
    startError_.clear();
    startErrorCode_ = 0;
    active_.store(true);
  }
  try {
    listener_ = std::thread([this] { ListenerBody(); });
  } catch (const std::system_error& e) {
    active_.store(false);
    throw EclUdpServerError(e.what(), e.code().value());
  }
  std::unique_lock state(stateMutex_);
  startedSignal_.wait(state, [this] { return startReported_; });
  if (!startFailed_) {
    return;
  }
  const std::string message = startError_.empty() ? kUnknownStartErrorText : startError_;
  const int code = startErrorCode_ == 0 ? kUdpServerUnknownStartError : startErrorCode_;
  state.unlock();
  JoinListener();
  throw EclUdpServerError(message, code);
}

void TclUdpServer::Stop() {
  std::lock_guard state(stateMutex_);
  if (active_.load()) {
    // Receivers take no datagram after the one they are processing.
    receiversStop_.store(true);
    stopRequested_.store(true);
    const uint64_t one = 1;
    // Cannot fail short of a counter overflow, which needs 2^64 wake-ups.
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  }
}

void TclUdpServer::StopAndWait() {
  std::lock_guard control(controlMutex_);
  Stop();
  JoinListener();
}

void TclUdpServer::JoinListener() {
  if (!listener_.joinable()) {
    return;
  }
  if (listener_.get_id() == std::this_thread::get_id()) {
    // Restarted from an OnStop handler: the old listener returns right after the handler.
    listener_.detach();
  } else {
    listener_.join();
  }
}

void TclUdpServer::FailStart(const std::exception* e) {
  if (e != nullptr) {
    ReportError(*e);
  } else {
    ReportError(EclUdpServerError(kUnknownStartErrorText, kUdpServerUnknownStartError));
  }
  std::lock_guard state(stateMutex_);
  if (e != nullptr) {
    startError_ = e->what();
    if (const auto* socketError = dynamic_cast<const EclSocketError*>(e)) {
      startErrorCode_ = socketError->ErrorCode();
    }
  }
  startFailed_ = true;
  startReported_ = true;
  active_.store(false);
  startedSignal_.notify_all();
}

void TclUdpServer::ListenerBody() {
  RunSettings settings;
  settings.datagramSize = datagramSize_;
  settings.bitsPerSec = bitsPerSec_;
  settings.maxQueueAge = maxQueueAge_.load();
  settings.receivers =
      std::max({1, minThreadCount_.load(), std::min(maxThreadCount_.load(), AllowedCpuCount())});
  const bool tcp = tcpEnabled_;
  const TclTcpListenerSettings tcpSettings = tcpSettings_;
  auto socket = std::make_shared<TclUdpListenConnection>();
  try {
    if (settings.datagramSize < 1) {
      throw EclSocketError("Invalid Batch Size", kSocketInvalidBatchSize);
    }
    socket->Open(localBinding_, port_, maxQueueLength_.load());
    if (tcp) {
      tcp_->Open(localBinding_, socket->LocalPort());
    }
  } catch (const std::exception& e) {
    socket->Close();
    FailStart(&e);
    return;
  } catch (...) {
    socket->Close();
    FailStart(nullptr);
    return;
  }
  {
    std::lock_guard state(stateMutex_);
    boundPort_.store(socket->LocalPort());
    startReported_ = true;
    startedSignal_.notify_all();
  }

  fullBeforeRun_ = droppedFull_.load();
  bool failed = false;
  try {
    DoStart();
    if (tcp) {
      tcp_->Start(
          tcpSettings,
          [this](const std::shared_ptr<TclTcpStream>& stream, const TclByteArray& data) {
            ProcessStreamMessage(stream, data);
          },
          [this](const std::exception& e) { ReportError(e); });
    }
    RunReceivers(socket, settings);
  } catch (const std::exception& e) {
    failed = true;
    ReportError(e);
  } catch (...) {
    failed = true;
    ReportError(EclUdpServerError("An unknown error occured", 0));
  }
  // Running datagrams finish, and may still reply through the socket; the others are
  // dropped. Only then is the socket closed.
  StopReceivers(socket);
  // Every TCP connection closes with the server; a reply queued later finds it closed.
  tcp_->Stop();
  droppedFull_.store(fullBeforeRun_ + socket->KernelDropCount());
  socket->Close();
  {
    std::lock_guard state(stateMutex_);
    boundPort_.store(0);
    active_.store(false);
  }
  try {
    DoRunEnded();
  } catch (const std::exception& e) {
    ReportError(e);
  }
  if (!failed) {
    try {
      DoStop();
    } catch (const std::exception& e) {
      ReportError(e);
    }
  }
}

void TclUdpServer::RunReceivers(const std::shared_ptr<TclUdpListenConnection>& socket,
                                const RunSettings& settings) {
  trafficSeen_.store(false);
  listenerWatching_.store(false);
  nextReceiveAt_ = {};
  receivers_.reserve(static_cast<size_t>(settings.receivers));
  try {
    for (int i = 0; i < settings.receivers; ++i) {
      receivers_.emplace_back([this, socket, settings] { ReceiverBody(socket, settings); });
    }
  } catch (const std::system_error& e) {
    throw EclUdpServerError(e.what(), e.code().value());
  }
  receiverCount_.store(settings.receivers, std::memory_order_release);
  // Sleeps until Stop. While datagrams arrive, it reads the kernel's drop counter about once
  // a second; after a quiet second it reads it once more and sleeps until a receiver reports
  // traffic again (NoteTraffic).
  bool watching = false;
  for (;;) {
    int timeout = ReportDrops(settings.maxQueueAge);
    if (watching) {
      timeout = timeout < 0 ? kDropWatchMilliseconds : std::min(timeout, kDropWatchMilliseconds);
    }
    pollfd wake{wakeFd_, POLLIN, 0};
    const int rc = ::poll(&wake, 1, timeout);
    if (rc < 0 && errno != EINTR) {
      ThrowSystemError(errno);
    }
    if (rc > 0) {
      uint64_t pending = 0;
      [[maybe_unused]] auto drained = ::read(wakeFd_, &pending, sizeof pending);
    }
    if (stopRequested_.load()) {
      return;
    }
    droppedFull_.store(fullBeforeRun_ + socket->KernelDropCount());
    if (trafficSeen_.exchange(false)) {
      watching = true;
      listenerWatching_.store(true);
    } else if (watching) {
      // Either a receiver sees listenerWatching_ false and wakes the listener, or the
      // listener sees the traffic it noted.
      listenerWatching_.store(false);
      watching = trafficSeen_.exchange(false);
      listenerWatching_.store(watching);
    }
  }
}

void TclUdpServer::NoteTraffic() {
  if (!trafficSeen_.load(std::memory_order_relaxed)) {
    trafficSeen_.store(true);
    if (!listenerWatching_.load()) {
      const uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    }
  }
}

void TclUdpServer::StopReceivers(const std::shared_ptr<TclUdpListenConnection>& socket) {
  receiversStop_.store(true);
  // First end the wait for data: a paced receiver waits for it holding pacingMutex_.
  socket->ShutdownReceive();
  {
    std::lock_guard pacing(pacingMutex_);  // a receiver between its check and its wait
  }
  pacingSignal_.notify_all();
  for (std::thread& receiver : receivers_) {
    receiver.join();
  }
  receivers_.clear();
  receiverCount_.store(0, std::memory_order_release);
}

void TclUdpServer::ReceiverBody(const std::shared_ptr<TclUdpListenConnection>& socket,
                                const RunSettings& settings) {
  // With pacing on, one datagram per receive.
  const int capacity = settings.bitsPerSec > 0 ? 1 : kBatchCapacity;
  std::unique_ptr<TclUdpReceiveBatch> batch;
  try {
    batch = std::make_unique<TclUdpReceiveBatch>(capacity, settings.datagramSize);
  } catch (const std::exception& e) {
    ReportError(e);
    return;
  }
  TclUdpSendBatch replies(*this, *socket);
  TclByteArray data;
  TclUdpPeer peer;
  // The age check needs a datagram's receive time only where it may have waited longer than
  // the limit. Everything still queued after a read arrived after `arrivedAfter`: after the
  // start of a read that left the queue empty, or after the last datagram of one that filled
  // the batch, where its time is known (the queue is first in, first out). While that is
  // less than half the limit ago, no datagram of the next read can have waited as long as
  // the limit (but for a thread held off the processor that long between its clock reading
  // and the read), and the read asks for no times: reporting them costs the kernel for every
  // datagram. Otherwise every datagram gets its time.
  const int64_t halfWait = static_cast<int64_t>(settings.maxQueueAge) * 500000;
  timespec arrivedAfter{};
  bool bounded = false;
  while (!receiversStop_.load(std::memory_order_acquire)) {
    int count = 0;
    timespec before{};
    try {
      if (settings.bitsPerSec == 0) {
        const bool wantTimes = ::clock_gettime(CLOCK_REALTIME, &before) != 0 || !bounded ||
                               Nanoseconds(arrivedAfter, before) > halfWait;
        count = socket->ReceiveBatch(*batch, capacity, wantTimes);
      } else if (!ReceivePaced(socket, settings, *batch, count)) {
        return;
      }
    } catch (const std::exception& e) {
      ReportError(e);
      bounded = false;
      continue;
    }
    if (receiversStop_.load(std::memory_order_acquire)) {
      return;  // what was read is dropped
    }
    if (count > 0) {
      NoteTraffic();
    }
    ProcessBatch(socket, settings, *batch, count, replies, data, peer,
                 count > 0 ? TclUdpUserConnection::TakeArrivalMark() : 0);
    if (count < capacity) {
      arrivedAfter = before;
      bounded = settings.bitsPerSec == 0;
    } else if (timespec last{}; batch->ReceivedAt(count - 1, last)) {
      arrivedAfter = last;
      bounded = true;
    }  // else the bound so far still holds (or there is none)
  }
}

void TclUdpServer::ProcessBatch(const std::shared_ptr<TclUdpListenConnection>& socket,
                                const RunSettings& settings, const TclUdpReceiveBatch& batch,
                                int count, TclUdpSendBatch& replies, TclByteArray& data,
                                TclUdpPeer& peer, uint64_t arrivalMark) {
  // Whichever way the batch ends (also at a stop), what its datagrams wrote leaves.
  struct SendAtEnd {
    TclUdpServer& server;
    TclUdpSendBatch& replies;
    ~SendAtEnd() {
      TclUdpSendBatch::SetCurrent(nullptr);
      server.SendReplies(replies);
      replies.TakeBackLent();
    }
  } sendAtEnd{*this, replies};
  TclUdpSendBatch::SetCurrent(&replies);
  const int64_t maxWait = static_cast<int64_t>(settings.maxQueueAge) * 1000000;
  // One clock reading serves the age check of the whole batch.
  timespec now{};
  bool haveNow = false;
  for (int i = 0; i < count; ++i) {
    if (receiversStop_.load(std::memory_order_acquire)) {
      return;
    }
    try {
      if (batch.Truncated(i)) {
        // Longer than the buffer: the rest is lost, so the datagram is refused whole.
        ThrowSystemError(EMSGSIZE);
      }
      timespec received{};
      if (batch.ReceivedAt(i, received)) {
        if (!haveNow) {
          haveNow = ::clock_gettime(CLOCK_REALTIME, &now) == 0;
        }
        if (haveNow && Nanoseconds(received, now) > maxWait) {
          droppedExpired_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
      }
      batch.ReadPeer(i, peer);
      batch.CopyBytes(i, data);
      ProcessDatagram(socket, peer, data, arrivalMark);
    } catch (const std::exception& e) {
      ReportError(e);
    } catch (...) {
      ReportError(EclUdpServerError("An unknown error occured", 0));
    }
  }
}

void TclUdpServer::SendReplies(TclUdpSendBatch& replies) noexcept {
  const int count = replies.Count();
  if (count == 0) {
    return;
  }
  // A reply written by a handler fired here leaves at once.
  TclUdpSendBatch* const current = TclUdpSendBatch::Current();
  TclUdpSendBatch::SetCurrent(nullptr);
  // The receiver that owns the queue runs, so the socket is open: it is closed only after
  // every receiver has ended.
  auto& socket = const_cast<TclUdpListenConnection&>(*replies.Socket());
  {
    std::chrono::steady_clock::time_point deadline{};
    bool waiting = false;  // for reply `next`, until deadline
    int next = 0;
    while (next < count) {
      if (replies.Length(next) == 0) {
        // Nothing is sent for empty data; it still counts as written.
        FireWritePacket(replies.Connection(next), replies.Data(next));
        ++next;
        continue;
      }
      int end = next + 1;
      while (end < count && replies.Length(end) > 0) {
        ++end;
      }
      const int sent = socket.SendBatchLocked(replies, next, end);
      if (sent > 0) {
        for (int i = next; i < next + sent; ++i) {
          FireWritePacket(replies.Connection(i), replies.Data(i));
        }
        next += sent;
        waiting = false;
        continue;
      }
      const int error = -sent;
      if (error == EINTR) {
        continue;
      }
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // The socket is full: wait for room as long as a single write would.
        if (!waiting) {
          deadline =
              std::chrono::steady_clock::now() + std::chrono::milliseconds(replies.TimeOut(next));
          waiting = true;
        }
        try {
          WaitForSocket(socket.Handle(), POLLOUT, deadline);
          continue;
        } catch (const std::exception& e) {
          ReportError(e);
        }
      } else {
        ReportError(SystemError(error));
      }
      // This reply is given up; the next ones still go.
      ++next;
      waiting = false;
    }
  }
  replies.Clear();
  TclUdpSendBatch::SetCurrent(current);
}

bool TclUdpServer::ReceivePaced(const std::shared_ptr<TclUdpListenConnection>& socket,
                                const RunSettings& settings, TclUdpReceiveBatch& batch,
                                int& count) {
  // One receiver reads at a time, holding the lock (StopReceivers ends the wait for data
  // before it takes the lock), and no sooner than the pause after the previous read.
  std::unique_lock lock(pacingMutex_);
  if (pacingSignal_.wait_until(lock, nextReceiveAt_,
                               [this] { return receiversStop_.load(std::memory_order_acquire); })) {
    return false;
  }
  count = socket->ReceiveBatch(batch, 1);
  nextReceiveAt_ =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(PacingMilliseconds(settings.datagramSize, settings.bitsPerSec));
  return true;
}

int TclUdpServer::ReportDrops(int maxQueueAge) {
  const uint64_t full = DroppedFullCount();
  const uint64_t expired = DroppedExpiredCount();
  uint64_t newFull = 0;
  uint64_t newExpired = 0;
  {
    std::lock_guard lock(dropMutex_);
    if (full == fullReported_ && expired == expiredReported_) {
      return -1;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto due = lastDropReport_ + kDropReportInterval;
    if (lastDropReport_.time_since_epoch().count() != 0 && now < due) {
      return std::max(1, RemainingMilliseconds(due));
    }
    newFull = full - fullReported_;
    newExpired = expired - expiredReported_;
    fullReported_ = full;
    expiredReported_ = expired;
    lastDropReport_ = now;
  }
  char text[200];
  std::snprintf(
      text, sizeof text,
      "Overload: %llu datagrams dropped (%llu with the queue full, %llu after "
      "waiting longer than %d ms)",
      static_cast<unsigned long long>(newFull) + static_cast<unsigned long long>(newExpired),
      static_cast<unsigned long long>(newFull), static_cast<unsigned long long>(newExpired),
      maxQueueAge);
  ReportError(EclUdpServerError(text, kUdpServerDatagramsDropped));
  return -1;
}

void TclUdpServer::ReportError(const std::exception& e) noexcept {
  try {
    DoServerError(e);
  } catch (...) {
    // An error handler that fails has nowhere left to report to.
  }
}

void TclUdpServer::ProcessDatagram(const std::shared_ptr<TclUdpListenConnection>& socket,
                                   const TclUdpPeer& peer, const TclByteArray& data,
                                   uint64_t arrivalMark) {
  std::unique_ptr<TclUdpUserConnection> created;
  DoCreateConnection(created);
  // A default connection is lent by the receiver's batch: one that an earlier datagram's
  // handler did not keep serves again, so a datagram costs no connection of its own.
  TclUdpSendBatch* batch = TclUdpSendBatch::Current();
  const bool lending = !created && batch != nullptr && batch->Socket() == socket.get();
  // Held by a shared_ptr so that DoReadPacket may keep it for a later reply.
  std::shared_ptr<TclUdpUserConnection> connection;
  if (lending) {
    connection = batch->TakeSpare();
  }
  if (connection) {
    connection->timeOut_ = connection->createdTimeOut_;
  } else {
    if (!created) {
      created = CreateDefaultConnection();
    }
    if (!created) {
      throw EclUdpServerError("No reply connection was created", 0);
    }
    connection = std::shared_ptr<TclUdpUserConnection>(std::move(created));
    connection->createdTimeOut_ = connection->timeOut_;
  }
  // Only a plain connection is lent again: all its state is known and set anew here. The
  // batch holds a lent one until its replies have left, longer than this step.
  TclUdpUserConnection& object = *connection;
  if (lending && typeid(object) == typeid(TclUdpUserConnection)) {
    batch->Lend(std::move(connection));
  }
  object.SetBatchSize(datagramSize_);
  object.SetBitsPerSec(bitsPerSec_);
  object.Open(*this, socket, peer);
  object.SetArrivalMark(arrivalMark);
  DoReadPacket(object, data);
}

void TclUdpServer::ProcessStreamMessage(const std::shared_ptr<TclTcpStream>& stream,
                                        const TclByteArray& data) {
  // Held by a shared_ptr so that DoReadPacket may keep it for a later reply.
  auto connection = std::make_shared<TclTcpUserConnection>();
  connection->OpenStream(*this, stream);
  connection->SetArrivalMark(TclUdpUserConnection::TakeArrivalMark());
  DoReadPacket(*connection, data);
}

void TclUdpServer::DoServerError(const std::exception& e) {
  if (onServerError_) {
    onServerError_(*this, e);
  }
}

void TclUdpServer::DoCreateConnection(std::unique_ptr<TclUdpUserConnection>& connection) {
  if (onCreateConnection_) {
    onCreateConnection_(*this, connection);
  }
}

void TclUdpServer::DoReadPacket(TclUdpUserConnection& connection, const TclByteArray& data) {
  if (onReadPacket_) {
    onReadPacket_(*this, connection, data);
  }
}

void TclUdpServer::DoWritePacket(TclUdpUserConnection& connection, const TclByteArray& data) {
  if (onWritePacket_) {
    onWritePacket_(*this, connection, data);
  }
}

void TclUdpServer::FireWritePacket(TclUdpUserConnection& connection,
                                   const TclByteArray& data) noexcept {
  try {
    DoWritePacket(connection, data);
  } catch (const std::exception& e) {
    ReportError(e);
  } catch (...) {
    ReportError(EclUdpServerError("An unknown error occured", 0));
  }
}

void TclUdpServer::DoRunEnded() {}

void TclUdpServer::DoStart() {
  if (onStart_) {
    onStart_(*this);
  }
}

void TclUdpServer::DoStop() {
  if (onStop_) {
    onStop_(*this);
  }
}

}  // namespace varnel
