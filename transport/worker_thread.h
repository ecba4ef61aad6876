#pragma once
// One reusable worker of a TclThreadPool and the work items it runs.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace varnel {

class TclThreadPool;
class TclWorkerThread;

// Everything the pool runs. The pool owns an item from the moment QueueWorkItem accepts it
// and frees it after Run returns, or unrun when the pool is stopped or drops it.
class TclWorkItem {
 public:
  virtual ~TclWorkItem() = default;
  // Does the item's work on the worker thread. Should not throw: an escaping exception is
  // caught by the worker, which frees the item and stays usable.
  virtual void Run(TclWorkerThread& thread) = 0;
};

// A worker thread that sleeps until it is handed an item or told to stop. Created running and
// idle; owned and destroyed by its pool.
class TclWorkerThread {
 public:
  explicit TclWorkerThread(TclThreadPool& owner);
  // Stops the worker, waits for its thread to end and frees an item it still holds.
  virtual ~TclWorkerThread();
  TclWorkerThread(const TclWorkerThread&) = delete;
  TclWorkerThread& operator=(const TclWorkerThread&) = delete;

  TclThreadPool& Owner() const { return owner_; }
  // True from the hand-over of an item until the worker has finished it and checked the
  // pool's queue (it turns false under the pool's lock).
  bool IsBusy() const { return busy_.load(std::memory_order_acquire); }
  // Hands an item to this idle worker; only with the pool's lock held.
  void Perform(std::unique_ptr<TclWorkItem> item);
  // Asks the worker to end after its current item; does not wait.
  void Stop();
  bool IsTerminated() const { return terminated_.load(std::memory_order_acquire); }

 private:
  friend class TclThreadPool;
  void Execute();

  TclThreadPool& owner_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> terminated_{false};
  std::mutex mutex_;  // guards item_ and the two wake-up signals
  std::condition_variable wakeUp_;
  std::unique_ptr<TclWorkItem> item_;
  bool startSignalled_ = false;
  bool stopSignalled_ = false;
  std::thread thread_;  // last: started once everything above is ready
};

}  // namespace varnel
