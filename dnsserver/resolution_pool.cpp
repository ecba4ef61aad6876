#include "dnsserver/internal/resolution_pool.h"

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
  std::lock_guard lock(mutex_);
  stopping_ = false;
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
    wakeUp_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) {
      return;
    }
    QueuedJob next = std::move(jobs_.front());
    jobs_.pop_front();
    if (std::chrono::steady_clock::now() - next.queuedAt > MaxQueueAge) {
      droppedExpired_.fetch_add(1);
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
