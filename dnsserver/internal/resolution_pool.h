#pragma once
// The DNS server's own threads for upstream resolution: a bounded set of threads, started as
// work arrives, and a bounded first-in-first-out queue. Internal to dnsserver/.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace varnel {

class TclDnsResolutionJob {
 public:
  virtual ~TclDnsResolutionJob() = default;
  // Runs on a resolver thread; must not throw.
  virtual void Run() noexcept = 0;
};

class TclDnsResolutionPool {
 public:
  TclDnsResolutionPool() = default;
  // Stop.
  ~TclDnsResolutionPool();
  TclDnsResolutionPool(const TclDnsResolutionPool&) = delete;
  TclDnsResolutionPool& operator=(const TclDnsResolutionPool&) = delete;

  // Takes the job when a thread is free for it, a new thread may start (fewer than
  // maxThreads) or fewer than maxQueued jobs wait for a thread; otherwise leaves it with the
  // caller and returns false. So at most maxThreads jobs run and maxQueued wait.
  bool TryQueue(std::unique_ptr<TclDnsResolutionJob>& job, int maxThreads, int maxQueued);
  // Frees the queued jobs unrun; running ones go on. Does not wait.
  void DropQueued();
  // Frees the queued jobs, waits for the running ones and ends every thread. The pool stays
  // usable.
  void Stop();

  int ThreadCount() const;
  int QueuedCount() const;

 private:
  void ThreadBody();

  mutable std::mutex mutex_;
  std::condition_variable wakeUp_;
  std::deque<std::unique_ptr<TclDnsResolutionJob>> jobs_;
  std::vector<std::thread> threads_;
  int runningCount_ = 0;  // threads running a job
  bool stopping_ = false;
};

}  // namespace varnel
