#include "dnsserver/internal/resolution_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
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
  maxThreads_ = maxThreads;
  const int threads = static_cast<int>(threads_.size());
  // Jobs that may run on the threads besides the slots held outside them.
  const int capacity = maxThreads - slotCount_;
  // Threads not running a job take the first queued jobs (as far as the capacity allows);
  // only the rest wait in the queue.
  const int freeThreads = std::max(0, std::min(threads, capacity) - runningCount_);
  const int waiting = static_cast<int>(jobs_.size());
  if (waiting >= freeThreads) {
    if (threads < capacity) {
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

bool TclDnsResolutionPool::TryTakeSlot(int maxThreads) {
  std::lock_guard lock(mutex_);
  maxThreads_ = maxThreads;
  if (stopping_ || !jobs_.empty() || !CanRunLocked()) {
    return false;
  }
  ++slotCount_;
  return true;
}

void TclDnsResolutionPool::ReturnSlot() {
  std::unique_lock lock(mutex_);
  --slotCount_;
  if (!jobs_.empty() && CanRunLocked()) {
    try {
      DispatchLocked(lock);
    } catch (...) {
      // No thread could start: the queued jobs wait for one that ends its job.
    }
  }
}

std::unique_ptr<TclDnsResolutionJob> TclDnsResolutionPool::PassSlot() {
  std::vector<QueuedJob> expired;  // freed without the lock (nothing allocated while empty)
  std::unique_ptr<TclDnsResolutionJob> next;
  std::unique_lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  while (!jobs_.empty() && !stopping_) {
    QueuedJob front = std::move(jobs_.front());
    jobs_.pop_front();
    if (now - front.queuedAt > MaxQueueAge) {
      droppedExpired_.fetch_add(1);
      ++dropsUnreported_;
      expired.push_back(std::move(front));
      continue;
    }
    next = std::move(front.job);
    break;
  }
  if (!next) {
    --slotCount_;
  }
  const uint64_t due = TakeDropReportLocked(false);
  lock.unlock();
  expired.clear();
  ReportDrops(due);
  return next;
}

bool TclDnsResolutionPool::Resume(std::unique_ptr<TclDnsResolutionJob>& job) {
  std::unique_lock lock(mutex_);
  --slotCount_;
  if (stopping_) {
    return false;
  }
  jobs_.push_front(QueuedJob{std::move(job), std::chrono::steady_clock::now()});
  try {
    DispatchLocked(lock);
  } catch (...) {
    if (!lock.owns_lock()) {
      lock.lock();
    }
    job = std::move(jobs_.front().job);
    jobs_.pop_front();
    throw;
  }
  return true;
}

void TclDnsResolutionPool::DispatchLocked(std::unique_lock<std::mutex>& lock) {
  const int threads = static_cast<int>(threads_.size());
  if (threads > runningCount_) {
    lock.unlock();
    wakeUp_.notify_one();
  } else if (threads < maxThreads_) {
    threads_.emplace_back([this] { ThreadBody(); });
  }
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
  // Batch scheduling: a resolver thread woken for a miss does not preempt the thread that
  // queued it in the middle of its batch of datagrams, but runs when that one waits (or at
  // the next tick), which saves a switch back and forth per miss. Its share of the CPU is
  // unchanged; where the policy cannot be set, the thread runs as it is.
  const sched_param param{};
  ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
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
    if (jobs_.empty() || !CanRunLocked()) {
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
