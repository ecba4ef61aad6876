/*
 * Calls the handler on a thread of its own, started here. Run waits on the condition variable
 * until the due time, a stop, or a RunSoon request. It calls the handler with the mutex released,
 * then sets the next due time. The destructor sets stopping_ under the mutex, wakes the thread and
 * joins it, so a running handler finishes first.
 */
#include "service/interval_timer.h"

#include <stdexcept>

namespace varnel {

IntervalTimer::IntervalTimer(std::chrono::milliseconds interval, std::function<void()> handler,
                             std::function<void(const std::exception&)> onError)
    : interval_(interval), handler_(std::move(handler)), onError_(std::move(onError)) {
  thread_ = std::thread([this] { Run(); });
}

IntervalTimer::~IntervalTimer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  thread_.join();
}

void IntervalTimer::RunSoon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    runSoon_ = true;
  }
  stopSignal_.notify_all();
}

void IntervalTimer::Run() {
  auto due = std::chrono::steady_clock::now() + interval_;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    stopSignal_.wait_until(lock, due, [this] { return stopping_ || runSoon_; });
    if (stopping_)
      break;
    // With a 60 s interval, a RunSoon at 20 s runs early and leaves the next tick at 60 s.
    const bool early = runSoon_ && std::chrono::steady_clock::now() < due;
    runSoon_ = false;
    // Released so that RunSoon and the destructor never wait for the handler.
    lock.unlock();
    try {
      handler_();
    } catch (const std::exception& e) {
      if (onError_)
        onError_(e);
    } catch (...) {
      if (onError_)
        onError_(std::runtime_error("Unknown error"));
    }
    lock.lock();
    // An extra run leaves the next tick where it was; ticks missed while the handler ran are
    // not made up.
    if (!early)
      due = std::max(due + interval_, std::chrono::steady_clock::now());
  }
}

}  // namespace varnel
