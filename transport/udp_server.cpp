#include "transport/udp_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "transport/internal/socket_util.h"
#include "transport/udp_listen_connection.h"

namespace varnel {

using namespace transport_internal;

namespace {

constexpr const char* kAlreadyStartedText = "The server is already started";
constexpr const char* kUnknownStartErrorText =
    "An unknown error occured during starting the server";
constexpr auto kDropReportInterval = std::chrono::seconds(1);

}  // namespace

// One received datagram with its sender, run on a worker.
class TclUdpServerWorkItem : public TclWorkItem {
 public:
  TclUdpServerWorkItem(TclUdpServer& server, std::shared_ptr<TclUdpListenConnection> socket,
                       const TclUdpPeer& peer, TclByteArray data)
      : server_(server), socket_(std::move(socket)), peer_(peer), data_(std::move(data)) {}

  void Run(TclWorkerThread&) override {
    try {
      server_.ProcessDatagram(socket_, peer_, data_);
    } catch (const std::exception& e) {
      server_.ReportError(e);
    } catch (...) {
      server_.ReportError(EclUdpServerError("An unknown error occured", 0));
    }
    server_.ReportDrops();
  }

 private:
  TclUdpServer& server_;
  std::shared_ptr<TclUdpListenConnection> socket_;
  TclUdpPeer peer_;
  TclByteArray data_;
};

TclUdpServer::TclUdpServer() {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) {
    ThrowSystemError(errno);
  }
}

TclUdpServer::~TclUdpServer() {
  StopAndWait();
  ::close(stopFd_);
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
    while (::read(stopFd_, &pending, sizeof pending) > 0) {
    }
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
    const uint64_t one = 1;
    // Cannot fail short of a counter overflow, which needs 2^64 stops.
    [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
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
  auto socket = std::make_shared<TclUdpListenConnection>();
  try {
    if (datagramSize_ < 1) {
      throw EclSocketError("Invalid Batch Size", kSocketInvalidBatchSize);
    }
    socket->Open(localBinding_, port_);
  } catch (const std::exception& e) {
    FailStart(&e);
    return;
  } catch (...) {
    FailStart(nullptr);
    return;
  }
  {
    std::lock_guard state(stateMutex_);
    boundPort_.store(socket->LocalPort());
    startReported_ = true;
    startedSignal_.notify_all();
  }

  bool failed = false;
  try {
    DoStart();
    ListenLoop(socket);
  } catch (const std::exception& e) {
    failed = true;
    ReportError(e);
  } catch (...) {
    failed = true;
    ReportError(EclUdpServerError("An unknown error occured", 0));
  }
  // Running datagrams finish, and may still reply through the socket; queued ones are
  // dropped. Only then is the socket closed.
  pool_.Stop();
  socket->Close();
  {
    std::lock_guard state(stateMutex_);
    boundPort_.store(0);
    active_.store(false);
  }
  if (!failed) {
    try {
      DoStop();
    } catch (const std::exception& e) {
      ReportError(e);
    }
  }
}

void TclUdpServer::ListenLoop(const std::shared_ptr<TclUdpListenConnection>& socket) {
  TclByteArray buffer;
  for (;;) {
    // Waits without a time limit, unless an overload report is due later.
    const int timeout = ReportDrops();
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {socket->Handle(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      ThrowSystemError(errno);
    }
    if (fds[0].revents != 0) {
      return;
    }
    if (fds[1].revents != 0) {
      ReadDatagram(socket, buffer);
    }
  }
}

void TclUdpServer::ReadDatagram(const std::shared_ptr<TclUdpListenConnection>& socket,
                                TclByteArray& buffer) {
  try {
    TclByteArray data;
    TclUdpPeer peer;
    if (socket->ReadData(datagramSize_, buffer, data, peer)) {
      pool_.QueueWorkItem(
          std::make_unique<TclUdpServerWorkItem>(*this, socket, peer, std::move(data)));
    }
  } catch (const std::exception& e) {
    ReportError(e);
  }
  PauseUnlessStopped(PacingMilliseconds(datagramSize_, bitsPerSec_));
}

bool TclUdpServer::PauseUnlessStopped(int64_t milliseconds) {
  if (milliseconds <= 0) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    pollfd stop{stopFd_, POLLIN, 0};
    const int rc = ::poll(&stop, 1, RemainingMilliseconds(deadline));
    if (rc > 0) {
      return true;
    }
    if (rc == 0 || errno != EINTR) {
      return false;
    }
  }
}

int TclUdpServer::ReportDrops() {
  const uint64_t full = pool_.DroppedFullCount();
  const uint64_t expired = pool_.DroppedExpiredCount();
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
      pool_.MaxQueueAge());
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
                                   const TclUdpPeer& peer, const TclByteArray& data) {
  std::unique_ptr<TclUdpUserConnection> created;
  DoCreateConnection(created);
  if (!created) {
    created = CreateDefaultConnection();
  }
  if (!created) {
    throw EclUdpServerError("No reply connection was created", 0);
  }
  // Held by a shared_ptr so that DoReadPacket may keep it for a later reply.
  std::shared_ptr<TclUdpUserConnection> connection(std::move(created));
  connection->SetBatchSize(datagramSize_);
  connection->SetBitsPerSec(bitsPerSec_);
  connection->Open(*this, socket, peer);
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
