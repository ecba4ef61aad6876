#include "transport/worker_thread.h"

#include <cassert>
#include <cstdio>
#include <exception>

#include "transport/thread_pool.h"

namespace varnel {

TclWorkerThread::TclWorkerThread(TclThreadPool& owner) : owner_(owner) {
  thread_ = std::thread([this] { Execute(); });
}

TclWorkerThread::~TclWorkerThread() {
  Stop();
  if (thread_.joinable()) {
    thread_.join();
  }
  // An item handed over just before the stop is freed here without running.
  item_.reset();
}

void TclWorkerThread::Perform(std::unique_ptr<TclWorkItem> item) {
  assert(!IsBusy() && "Perform on a busy worker");
  busy_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(mutex_);
    item_ = std::move(item);
    startSignalled_ = true;
  }
  wakeUp_.notify_one();
}

void TclWorkerThread::Stop() {
  terminated_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(mutex_);
    stopSignalled_ = true;
  }
  wakeUp_.notify_one();
}

void TclWorkerThread::Execute() {
  for (;;) {
    std::unique_ptr<TclWorkItem> item;
    {
      std::unique_lock lock(mutex_);
      wakeUp_.wait(lock, [this] { return stopSignalled_ || startSignalled_; });
      // The stop wins over a pending start: a handed item is then freed unrun.
      if (stopSignalled_) {
        return;
      }
      startSignalled_ = false;
      item = std::move(item_);
    }
    if (item) {
      try {
        item->Run(*this);
      } catch (const std::exception& e) {
        // Items report their own failures; one that escapes is a fault of the item. The
        // worker frees it and stays usable.
        std::fprintf(stderr, "TclWorkerThread: work item raised: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "TclWorkerThread: work item raised an unknown exception\n");
      }
      item.reset();
    }
    if (IsTerminated()) {
      busy_.store(false, std::memory_order_release);
    } else {
      try {
        owner_.FinishItem(*this);
      } catch (const std::exception& e) {
        // No thread could be made for the queued item; it stays queued for the next worker.
        std::fprintf(stderr, "TclWorkerThread: queue hand-over failed: %s\n", e.what());
      }
    }
    if (IsTerminated()) {
      return;
    }
  }
}

}  // namespace varnel
