#pragma once
// The DNS server's own threads for upstream resolution: a bounded set of threads, started as
// work arrives, and a bounded first-in-first-out queue. Internal to dnsserver/.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
  // A slot for a resolution that waits outside the pool's threads (the server's reply loop):
  // it counts as a running job. Taken only when a job queued now would run at once (nothing
  // waits and fewer than maxThreads run); false otherwise.
  bool TryTakeSlot(int maxThreads);
  // Gives a slot back when its resolution ended outside the pool.
  void ReturnSlot();
  // Passes a slot whose resolution ended outside the pool on to the first queued job, which
  // is returned holding it (to run outside the threads, or to Resume). None, with the slot
  // given back, when no job waits. Jobs that waited longer than MaxQueueAge are dropped on
  // the way, as the threads drop them.
  std::unique_ptr<TclDnsResolutionJob> PassSlot();
  // Turns a slot into a job that runs on a pool thread, ahead of the queued jobs (its
  // resolution is already under way). False, with the job left with the caller and the slot
  // given back, while the pool stops or when no thread can be started.
  bool Resume(std::unique_ptr<TclDnsResolutionJob>& job);
  // Frees the queued jobs unrun; running ones go on. Does not wait.
  void DropQueued();
  // Frees the queued jobs, waits for the running ones and ends every thread. The pool stays
  // usable.
  void Stop();

  int ThreadCount() const;
  int QueuedCount() const;
  // Jobs dropped unrun because they waited longer than MaxQueueAge for a thread: by then the
  // client has given up or asked again, and a late answer only delays the fresh questions.
  uint64_t DroppedExpiredCount() const { return droppedExpired_.load(); }
  static constexpr std::chrono::milliseconds MaxQueueAge{2000};
  // Called with the number of jobs dropped that way since the last call: at most once per
  // ReportInterval (a later drop waits, and an idle thread or Stop reports it when due), on a
  // resolver thread or the thread that stops the pool, without the pool's lock. Set it before
  // the first job.
  using DroppedEvent = std::function<void(uint64_t count)>;
  void SetOnDropped(DroppedEvent handler) { onDropped_ = std::move(handler); }
  static constexpr std::chrono::seconds ReportInterval{1};

 private:
  void ThreadBody();
  // Takes the drops not yet reported when a report is due (or `now` is set), else 0.
  uint64_t TakeDropReportLocked(bool now);
  void ReportDrops(uint64_t count) noexcept;

  mutable std::mutex mutex_;
  std::condition_variable wakeUp_;
  struct QueuedJob {
    std::unique_ptr<TclDnsResolutionJob> job;
    std::chrono::steady_clock::time_point queuedAt;
  };
  std::deque<QueuedJob> jobs_;
  std::atomic<uint64_t> droppedExpired_{0};
  uint64_t dropsUnreported_ = 0;
  std::chrono::steady_clock::time_point nextReportAt_{};
  DroppedEvent onDropped_;
  std::vector<std::thread> threads_;
  int runningCount_ = 0;  // threads running a job
  int slotCount_ = 0;     // resolutions running outside the threads (TryTakeSlot)
  int maxThreads_ = 0;    // the last bound given: running jobs and slots together
  // A thread may start a job only while running jobs and slots stay within maxThreads_.
  bool CanRunLocked() const { return runningCount_ + slotCount_ < maxThreads_; }
  // Wakes an idle thread for a queued job, or starts one; may throw (no thread).
  void DispatchLocked(std::unique_lock<std::mutex>& lock);
  bool stopping_ = false;
};

}  // namespace varnel
