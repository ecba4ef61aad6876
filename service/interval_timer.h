#pragma once
// A timer on a thread of its own: calls its handler every `interval` from construction until
// it is destroyed. The handler's exceptions are caught and passed to `onError`; the timer
// goes on.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace varnel {

class IntervalTimer {
 public:
  IntervalTimer(std::chrono::milliseconds interval, std::function<void()> handler,
                std::function<void(const std::exception&)> onError);
  // Stops the timer and waits for a running handler to return.
  ~IntervalTimer();
  IntervalTimer(const IntervalTimer&) = delete;
  IntervalTimer& operator=(const IntervalTimer&) = delete;

 private:
  void Run();

  std::chrono::milliseconds interval_;
  std::function<void()> handler_;
  std::function<void(const std::exception&)> onError_;
  std::mutex mutex_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace varnel
