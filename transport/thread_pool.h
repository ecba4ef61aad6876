#pragma once
// A pool of reusable worker threads with a bounded first-in-first-out queue.
//
// Hand-over rules: a new item goes to the first idle worker (even when older items are
// queued), else to a new worker while the pool holds fewer than MaxThreadCount, else to the
// queue. A worker that finishes an item hands the oldest queued item to an idle (or new)
// worker. The pool keeps MinThreadCount workers once it works and retires surplus idle ones
// from the back. Nothing polls: idle workers sleep until they are given an item.
//
// Overload bound: the queue holds at most MaxQueueLength items; an item that finds it full is
// dropped (freed without running). A queued item that has waited longer than MaxQueueAge ms
// is dropped instead of being run late. Both kinds of drop are counted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/worker_thread.h"

namespace varnel {

class TclThreadPool {
 public:
  TclThreadPool();
  // Stops the pool (see Stop).
  virtual ~TclThreadPool();
  TclThreadPool(const TclThreadPool&) = delete;
  TclThreadPool& operator=(const TclThreadPool&) = delete;

  // The setters keep values within 2..64 and ignore any other value. They take effect at the
  // next QueueWorkItem or queue check.
  int MinThreadCount() const;
  void SetMinThreadCount(int value);
  int MaxThreadCount() const;
  void SetMaxThreadCount(int value);
  // Queue bounds; values below 1 are ignored. Defaults: 1000 items, 2000 ms.
  int MaxQueueLength() const;
  void SetMaxQueueLength(int value);
  int MaxQueueAge() const;
  void SetMaxQueueAge(int milliseconds);

  // Takes the item and hands it to a worker, queues it, or drops it when the queue is full.
  // Returns false when it was dropped. A failure to create a thread raises
  // std::system_error; the item is then freed.
  bool QueueWorkItem(std::unique_ptr<TclWorkItem> item);
  // Frees the queued items unrun, stops every worker and waits until all have ended (running
  // items finish first). The pool stays usable.
  void Stop();
  // Hands the oldest queued item to an idle (or new) worker, if any.
  void ProcessQueuedItem();

  // Counters, safe to read from any thread.
  int ThreadCount() const;
  int BusyThreadCount() const;
  int QueuedCount() const;
  // Items dropped because the queue was full / because they waited too long, since creation.
  uint64_t DroppedFullCount() const;
  uint64_t DroppedExpiredCount() const;

 protected:
  // Creates one idle worker for this pool; may be overridden to supply a worker subclass.
  virtual std::unique_ptr<TclWorkerThread> CreateWorkerThread();

 private:
  friend class TclWorkerThread;
  using Clock = std::chrono::steady_clock;
  struct QueuedItem {
    std::unique_ptr<TclWorkItem> item;
    Clock::time_point queuedAt;
  };

  // Called by a worker after its item: hands the oldest queued item on, then marks the worker
  // idle under the same lock, so a worker finishing at the same moment cannot miss it.
  void FinishItem(TclWorkerThread& worker);
  void ProcessQueuedItemLocked();                // with mutex_ held
  TclWorkerThread* FindOrCreateIdleWorker();     // with mutex_ held
  void DropExpiredItems(Clock::time_point now);  // with mutex_ held

  mutable std::mutex mutex_;  // guards threads_, items_ and every hand-over
  std::vector<std::unique_ptr<TclWorkerThread>> threads_;
  std::deque<QueuedItem> items_;
  int minThreadCount_ = 1;
  int maxThreadCount_ = 5;
  int maxQueueLength_ = 1000;
  int maxQueueAge_ = 2000;
  // Written under mutex_, read without it (the server checks them after every datagram).
  std::atomic<uint64_t> droppedFull_{0};
  std::atomic<uint64_t> droppedExpired_{0};
};

}  // namespace varnel
