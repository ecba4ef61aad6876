#pragma once
// A timer on a thread of its own: calls its handler every `interval` from construction until
// it is destroyed, and once more soon after each RunSoon. The handler's exceptions are caught
// and passed to `onError`; the timer goes on.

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

  // Asks for one extra run of the handler on the timer's thread as soon as it is free; the
  // regular ticks keep their times. Never waits for the handler: safe from any thread.
  void RunSoon();

 private:
  void Run();

  std::chrono::milliseconds interval_;
  std::function<void()> handler_;
  std::function<void(const std::exception&)> onError_;
  std::mutex mutex_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;
  bool runSoon_ = false;
  std::thread thread_;
};

}  // namespace varnel
