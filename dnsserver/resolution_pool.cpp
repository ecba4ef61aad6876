#include "dnsserver/internal/resolution_pool.h"

#include <utility>

namespace varnel {

TclDnsResolutionPool::~TclDnsResolutionPool() {
  Stop();
}

bool TclDnsResolutionPool::TryQueue(std::unique_ptr<TclDnsResolutionJob>& job, int maxThreads,
                                    int maxQueued) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    return false;
  }
  const int threads = static_cast<int>(threads_.size());
  // Threads not running a job take the first queued jobs; only the rest wait in the queue.
  const int freeThreads = threads - runningCount_;
  const int waiting = static_cast<int>(jobs_.size());
  if (waiting >= freeThreads) {
    if (threads < maxThreads) {
      threads_.emplace_back([this] { ThreadBody(); });
    } else if (waiting - freeThreads >= maxQueued) {
      return false;
    }
  }
  jobs_.push_back(QueuedJob{std::move(job), std::chrono::steady_clock::now()});
  // Woken after the unlock, a thread does not wake only to wait for the mutex.
  lock.unlock();
  wakeUp_.notify_one();
  return true;
}

void TclDnsResolutionPool::DropQueued() {
  std::deque<QueuedJob> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
  }
}

void TclDnsResolutionPool::Stop() {
  std::deque<QueuedJob> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  wakeUp_.notify_all();
  for (std::thread& thread : threads) {
    thread.join();
  }
  uint64_t unreported = 0;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    unreported = TakeDropReportLocked(true);
  }
  ReportDrops(unreported);
}

uint64_t TclDnsResolutionPool::TakeDropReportLocked(bool now) {
  const auto time = std::chrono::steady_clock::now();
  if (dropsUnreported_ == 0 || (!now && time < nextReportAt_)) {
    return 0;
  }
  nextReportAt_ = time + ReportInterval;
  return std::exchange(dropsUnreported_, 0);
}

void TclDnsResolutionPool::ReportDrops(uint64_t count) noexcept {
  if (count == 0 || !onDropped_) {
    return;
  }
  try {
    onDropped_(count);
  } catch (...) {
    // A failing report handler has nowhere left to report to.
  }
}

int TclDnsResolutionPool::ThreadCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(threads_.size());
}

int TclDnsResolutionPool::QueuedCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(jobs_.size());
}

void TclDnsResolutionPool::ThreadBody() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (const uint64_t due = TakeDropReportLocked(false); due > 0) {
      lock.unlock();
      ReportDrops(due);
      lock.lock();
    }
    if (stopping_) {
      return;
    }
    if (jobs_.empty()) {
      // An idle thread delivers a report held back by the interval when it falls due.
      if (dropsUnreported_ > 0) {
        wakeUp_.wait_until(lock, nextReportAt_);
      } else {
        wakeUp_.wait(lock);
      }
      continue;
    }
    QueuedJob next = std::move(jobs_.front());
    jobs_.pop_front();
    if (std::chrono::steady_clock::now() - next.queuedAt > MaxQueueAge) {
      droppedExpired_.fetch_add(1);
      ++dropsUnreported_;
      lock.unlock();
      next.job.reset();
      lock.lock();
      continue;
    }
    std::unique_ptr<TclDnsResolutionJob> job = std::move(next.job);
    ++runningCount_;
    lock.unlock();
    job->Run();
    job.reset();
    lock.lock();
    --runningCount_;
  }
}

}  // namespace varnel
