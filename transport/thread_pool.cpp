/*
 * Runs work items on a pool of worker threads that grows and shrinks, with one mutex guarding the
 * worker list, the item queue and every hand-over between them. QueueWorkItem gives an item to an
 * idle or new worker or else queues it, then tops the pool up to minThreadCount_ and retires
 * surplus idle workers. A worker that finishes calls FinishItem, which passes the oldest unexpired
 * queued item on before marking that worker idle. Stop empties both lists under the lock but frees
 * the items and ends the workers outside it.
 */
#include "transport/thread_pool.h"

namespace varnel {
namespace {

// Bounds shared by both thread-count setters; a value outside 2..64 leaves the old setting
// unchanged.
constexpr int kLowestThreadCount = 2;
constexpr int kHighestThreadCount = 64;

bool IsValidThreadCount(int value) {
  return value >= kLowestThreadCount && value <= kHighestThreadCount;
}

}  // namespace

TclThreadPool::TclThreadPool() = default;

TclThreadPool::~TclThreadPool() {
  Stop();
}

int TclThreadPool::MinThreadCount() const {
  std::lock_guard lock(mutex_);
  return minThreadCount_;
}

void TclThreadPool::SetMinThreadCount(int value) {
  if (IsValidThreadCount(value)) {
    std::lock_guard lock(mutex_);
    minThreadCount_ = value;
  }
}

int TclThreadPool::MaxThreadCount() const {
  std::lock_guard lock(mutex_);
  return maxThreadCount_;
}

void TclThreadPool::SetMaxThreadCount(int value) {
  if (IsValidThreadCount(value)) {
    std::lock_guard lock(mutex_);
    maxThreadCount_ = value;
  }
}

int TclThreadPool::MaxQueueLength() const {
  std::lock_guard lock(mutex_);
  return maxQueueLength_;
}

void TclThreadPool::SetMaxQueueLength(int value) {
  if (value >= 1) {
    std::lock_guard lock(mutex_);
    maxQueueLength_ = value;
  }
}

int TclThreadPool::MaxQueueAge() const {
  std::lock_guard lock(mutex_);
  return maxQueueAge_;
}

void TclThreadPool::SetMaxQueueAge(int milliseconds) {
  if (milliseconds >= 1) {
    std::lock_guard lock(mutex_);
    maxQueueAge_ = milliseconds;
  }
}

std::unique_ptr<TclWorkerThread> TclThreadPool::CreateWorkerThread() {
  return std::make_unique<TclWorkerThread>(*this);
}

// Reuses the first idle worker found from the front, and grows the pool only when none is idle and
// it holds fewer than maxThreadCount_ workers; nullptr means the caller must queue or keep the
// item.
TclWorkerThread* TclThreadPool::FindOrCreateIdleWorker() {
  for (const auto& worker : threads_) {
    if (!worker->IsBusy()) {
      return worker.get();
    }
  }
  if (static_cast<int>(threads_.size()) < maxThreadCount_) {
    threads_.push_back(CreateWorkerThread());
    return threads_.back().get();
  }
  return nullptr;
}

void TclThreadPool::DropExpiredItems(Clock::time_point now) {
  const auto maxAge = std::chrono::milliseconds(maxQueueAge_);
  // Items are appended in order of queuedAt, so the scan can stop at the first item still in time.
  // Example: with maxAge 2000 ms, an item queued 2001 ms ago is dropped, and one queued exactly
  // 2000 ms ago is kept.
  while (!items_.empty() && now - items_.front().queuedAt > maxAge) {
    items_.pop_front();
    droppedExpired_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool TclThreadPool::QueueWorkItem(std::unique_ptr<TclWorkItem> item) {
  // Idle workers retired below are destroyed after the lock is released, once they have
  // been stopped under it; idle workers never take the lock, so this only avoids holding it
  // while threads end.
  std::vector<std::unique_ptr<TclWorkerThread>> retired;
  bool accepted = true;
  {
    std::lock_guard lock(mutex_);
    if (TclWorkerThread* worker = FindOrCreateIdleWorker()) {
      worker->Perform(std::move(item));
    } else {
      const auto now = Clock::now();
      DropExpiredItems(now);
      if (static_cast<int>(items_.size()) < maxQueueLength_) {
        items_.push_back({std::move(item), now});
      } else {
        droppedFull_.fetch_add(1, std::memory_order_relaxed);
        accepted = false;
      }
    }
    // Topping up is done here rather than at construction, so a pool that never gets an item
    // starts no threads.
    while (static_cast<int>(threads_.size()) < minThreadCount_) {
      threads_.push_back(CreateWorkerThread());
    }
    // Keep the first MinThreadCount workers; retire idle ones behind them, from the back.
    for (int index = static_cast<int>(threads_.size()) - 1; index >= minThreadCount_; --index) {
      // Walking from the back means erasing at index leaves the lower indices in place. Example:
      // minThreadCount_ 2 and five workers with only index 3 busy: indices 4 and 2 are retired,
      // leaving 0, 1 and 3.
      if (!threads_[index]->IsBusy()) {
        threads_[index]->Stop();
        retired.push_back(std::move(threads_[index]));
        threads_.erase(threads_.begin() + index);
      }
    }
  }
  // Ends the retired workers now that the lock is released.
  retired.clear();
  if (!accepted) {
    // A rejected item is still owned here and is freed outside the lock.
    item.reset();
  }
  return accepted;
}

void TclThreadPool::ProcessQueuedItem() {
  std::lock_guard lock(mutex_);
  ProcessQueuedItemLocked();
}

// While this worker is still marked busy, FindOrCreateIdleWorker cannot pick it, so the queued
// item goes to another idle or new worker. The flag is cleared on both paths, so an exception from
// the hand-over does not leave the worker busy.
void TclThreadPool::FinishItem(TclWorkerThread& worker) {
  std::lock_guard lock(mutex_);
  try {
    ProcessQueuedItemLocked();
  } catch (...) {
    worker.busy_.store(false, std::memory_order_release);
    throw;
  }
  worker.busy_.store(false, std::memory_order_release);
}

void TclThreadPool::ProcessQueuedItemLocked() {
  DropExpiredItems(Clock::now());
  if (items_.empty()) {
    return;
  }
  if (TclWorkerThread* worker = FindOrCreateIdleWorker()) {
    auto item = std::move(items_.front().item);
    items_.pop_front();
    worker->Perform(std::move(item));
  }
}

void TclThreadPool::Stop() {
  std::vector<std::unique_ptr<TclWorkerThread>> stopping;
  std::deque<QueuedItem> dropped;
  {
    std::lock_guard lock(mutex_);
    // Swapping moves the queue and the workers out under the lock, so later calls find an empty
    // pool that can be used again.
    dropped.swap(items_);
    for (const auto& worker : threads_) {
      worker->Stop();
    }
    stopping.swap(threads_);
  }
  // Frees the queued items unrun, without the lock.
  dropped.clear();
  // Each destruction waits for its worker; a running item finishes first. Done without the
  // lock: a worker may still be waiting for it in ProcessQueuedItem.
  for (auto& worker : stopping) {
    worker.reset();
  }
}

int TclThreadPool::ThreadCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(threads_.size());
}

int TclThreadPool::BusyThreadCount() const {
  std::lock_guard lock(mutex_);
  int busy = 0;
  for (const auto& worker : threads_) {
    busy += worker->IsBusy() ? 1 : 0;
  }
  return busy;
}

int TclThreadPool::QueuedCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(items_.size());
}

// Relaxed loads are enough: each counter is a separate tally that needs no ordering with other
// state.
uint64_t TclThreadPool::DroppedFullCount() const {
  return droppedFull_.load(std::memory_order_relaxed);
}

uint64_t TclThreadPool::DroppedExpiredCount() const {
  return droppedExpired_.load(std::memory_order_relaxed);
}

}  // namespace varnel
