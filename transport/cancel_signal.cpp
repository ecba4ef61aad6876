#include "transport/cancel_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "transport/internal/socket_util.h"

namespace varnel {

TclCancelSignal::TclCancelSignal() {
  fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) {
    transport_internal::ThrowSystemError(errno);
  }
}

TclCancelSignal::~TclCancelSignal() {
  ::close(fd_);
}

void TclCancelSignal::Raise() noexcept {
  raised_.store(true, std::memory_order_release);
  // The counter stays above zero until Reset, so the descriptor stays readable for every
  // poll that watches it.
  const uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

void TclCancelSignal::Reset() noexcept {
  uint64_t count = 0;
  [[maybe_unused]] const auto drained = ::read(fd_, &count, sizeof count);
  raised_.store(false, std::memory_order_release);
}

void TclCancelSignal::Check() const {
  if (IsRaised()) {
    throw EclOperationCancelled();
  }
}

}  // namespace varnel
