/*
 * Checks TclThreadPool's scheduling rules through its public counters and through TestItem, a work
 * item that logs its name into a shared Journal when run and counts its own destruction there. The
 * pool frees each item whether it ran it or dropped it, so tests wait on Journal::destroyed to
 * know every item is settled and then compare the run log. Gate objects hold items inside Run,
 * which lets tests fill the workers and the queue in a known state before releasing them.
 * WaitUntil polls for states that worker threads reach asynchronously.
 */
#include "transport/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_socket.h"

namespace varnel {
namespace {

using test::Gate;
using test::WaitUntil;

// Shared record of what the items of one test did.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> ran;
  // Atomic because items are destroyed on worker threads while the test thread reads the count
  // without the mutex.
  std::atomic<int> destroyed{0};

  void Record(const std::string& name) {
    std::lock_guard lock(mutex);
    ran.push_back(name);
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mutex);
    // Returns a copy, so callers can inspect it while workers keep appending.
    return ran;
  }
};

class TestItem : public TclWorkItem {
 public:
  TestItem(Journal& journal, std::string name, std::function<void()> work = {})
      : journal_(journal), name_(std::move(name)), work_(std::move(work)) {}
  ~TestItem() override { ++journal_.destroyed; }

  void Run(TclWorkerThread&) override {
    journal_.Record(name_);
    if (work_) {
      work_();
    }
  }

 private:
  Journal& journal_;
  std::string name_;
  std::function<void()> work_;
};

// A queue age that a loaded machine never reaches, for tests that are not about ageing.
constexpr int kNoAgeLimit = 600000;

class ThreadPoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<TclWorkItem> Item(const std::string& name, std::function<void()> work = {}) {
    return std::make_unique<TestItem>(journal_, name, std::move(work));
  }
  std::unique_ptr<TclWorkItem> Blocking(const std::string& name, Gate& gate) {
    // The gate is captured by reference, so it must outlive the item's run. Pass waits up to its
    // 30-second default.
    return Item(name, [&gate] { gate.Pass(); });
  }
  bool Idle(TclThreadPool& pool) {
    // Uses WaitUntil's 20-second default and is true once no worker is inside Run.
    return WaitUntil([&] { return pool.BusyThreadCount() == 0; });
  }

  Journal journal_;
};

TEST_F(ThreadPoolTest, FirstItemCreatesOneWorkerThatStaysAfterwards) {
  TclThreadPool pool;
  EXPECT_EQ(pool.ThreadCount(), 0);
  ASSERT_TRUE(pool.QueueWorkItem(Item("first")));
  EXPECT_EQ(pool.ThreadCount(), 1);
  ASSERT_TRUE(Idle(pool));
  ASSERT_TRUE(WaitUntil([&] { return journal_.destroyed == 1; }));
  EXPECT_EQ(journal_.Ran(), std::vector<std::string>{"first"});
  EXPECT_EQ(pool.ThreadCount(), 1);
}

TEST_F(ThreadPoolTest, ThreadCountSettersKeepValuesWithin2To64) {
  TclThreadPool pool;
  EXPECT_EQ(pool.MinThreadCount(), 1);
  EXPECT_EQ(pool.MaxThreadCount(), 5);
  // The defaults are 1 and 5. Values outside 2..64 leave both current values unchanged, while each
  // accepted value replaces the previous one.
  for (int ignored : {1, 0, -1, 65, INT_MIN, INT_MAX}) {
    pool.SetMinThreadCount(ignored);
    pool.SetMaxThreadCount(ignored);
    EXPECT_EQ(pool.MinThreadCount(), 1) << ignored;
    EXPECT_EQ(pool.MaxThreadCount(), 5) << ignored;
  }
  for (int kept : {2, 64, 17}) {
    pool.SetMinThreadCount(kept);
    pool.SetMaxThreadCount(kept);
    EXPECT_EQ(pool.MinThreadCount(), kept);
    EXPECT_EQ(pool.MaxThreadCount(), kept);
  }
}

TEST_F(ThreadPoolTest, QueuedItemsWaitInArrivalOrderAndNewItemsTakeIdleWorkersFirst) {
  TclThreadPool pool;
  pool.SetMaxQueueAge(kNoAgeLimit);
  pool.SetMaxThreadCount(2);
  Gate gateA, gateB;
  ASSERT_TRUE(pool.QueueWorkItem(Blocking("A", gateA)));
  ASSERT_TRUE(pool.QueueWorkItem(Blocking("B", gateB)));
  ASSERT_TRUE(gateA.WaitForArrivals(1));
  ASSERT_TRUE(gateB.WaitForArrivals(1));
  for (const char* name : {"C", "D", "E"}) {
    ASSERT_TRUE(pool.QueueWorkItem(Item(name)));
  }
  EXPECT_EQ(pool.ThreadCount(), 2);
  EXPECT_EQ(pool.QueuedCount(), 3);

  // A finishes while B still runs and the pool is full: nothing is idle to take C, so the
  // finishing worker falls idle and the queue stays.
  gateA.Open();
  // BusyThreadCount dropping to 1 is the signal that A's worker went idle rather than taking C.
  ASSERT_TRUE(WaitUntil([&] { return pool.BusyThreadCount() == 1; }));
  EXPECT_EQ(pool.QueuedCount(), 3);

  // A new item goes straight to the idle worker, ahead of the queued ones.
  Gate ranF;
  // Pass with a zero timeout only records that F ran, so it does not block the worker.
  ASSERT_TRUE(pool.QueueWorkItem(Item("F", [&] { ranF.Pass(std::chrono::milliseconds(0)); })));
  ASSERT_TRUE(ranF.WaitForArrivals(1));
  EXPECT_EQ(pool.QueuedCount(), 3);

  gateB.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.QueuedCount() == 0 && pool.BusyThreadCount() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return journal_.destroyed == 6; }));
  const auto ran = journal_.Ran();
  ASSERT_EQ(ran.size(), 6u);
  // The first three log entries are A, B and F in an order the threads decide, so only the queued
  // tail is compared.
  EXPECT_EQ(std::vector<std::string>(ran.begin() + 3, ran.end()),
            (std::vector<std::string>{"C", "D", "E"}));
}

TEST_F(ThreadPoolTest, ItemsRunInParallelUpToMaxThreadCount) {
  TclThreadPool pool;
  pool.SetMaxThreadCount(4);
  Gate gate;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.QueueWorkItem(Blocking("parallel", gate)));
  }
  // All four are inside Run at once.
  EXPECT_TRUE(gate.WaitForArrivals(4));
  EXPECT_EQ(pool.ThreadCount(), 4);
  EXPECT_EQ(pool.BusyThreadCount(), 4);
  gate.Open();
  EXPECT_TRUE(Idle(pool));
}

TEST_F(ThreadPoolTest, MinThreadCountAboveMaxKeepsMinWorkers) {
  TclThreadPool pool;
  pool.SetMinThreadCount(4);
  pool.SetMaxThreadCount(2);
  ASSERT_TRUE(pool.QueueWorkItem(Item("one")));
  // The minimum wins over the maximum: the first item already brings the pool to four workers.
  EXPECT_EQ(pool.ThreadCount(), 4);
  ASSERT_TRUE(Idle(pool));
  ASSERT_TRUE(pool.QueueWorkItem(Item("two")));
  EXPECT_EQ(pool.ThreadCount(), 4);
}

TEST_F(ThreadPoolTest, SurplusIdleWorkersRetireDownToMinThreadCount) {
  TclThreadPool pool;
  pool.SetMinThreadCount(2);
  pool.SetMaxThreadCount(4);
  Gate gate;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.QueueWorkItem(Blocking("busy", gate)));
  }
  ASSERT_TRUE(gate.WaitForArrivals(4));
  gate.Open();
  ASSERT_TRUE(Idle(pool));
  // Idle workers are only retired when the next item arrives.
  EXPECT_EQ(pool.ThreadCount(), 4);
  ASSERT_TRUE(pool.QueueWorkItem(Item("next")));
  EXPECT_EQ(pool.ThreadCount(), 2);
  ASSERT_TRUE(Idle(pool));
  // Five destructions: the four blocking items plus next.
  ASSERT_TRUE(WaitUntil([&] { return journal_.destroyed == 5; }));
}

TEST_F(ThreadPoolTest, StopDropsQueuedItemsAndWaitsForRunningOnes) {
  TclThreadPool pool;
  pool.SetMaxQueueAge(kNoAgeLimit);
  pool.SetMaxThreadCount(2);
  Gate gate;
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.QueueWorkItem(Item("running", [&] {
      gate.Pass();
      ++finished;
    })));
  }
  ASSERT_TRUE(gate.WaitForArrivals(2));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.QueueWorkItem(Item("queued")));
  }

  std::atomic<bool> stopped{false};
  // Stop runs on its own thread because it blocks until both running items return.
  std::thread stopper([&] {
    pool.Stop();
    stopped = true;
  });
  // The queued items are freed at once, unrun, while Stop waits for the running ones.
  ASSERT_TRUE(WaitUntil([&] { return journal_.destroyed == 3; }));
  // Stop must still be waiting while the gate holds both running items.
  EXPECT_FALSE(stopped);
  gate.Open();
  stopper.join();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(journal_.destroyed, 5);
  EXPECT_EQ(journal_.Ran(), (std::vector<std::string>{"running", "running"}));
  EXPECT_EQ(pool.ThreadCount(), 0);
  EXPECT_EQ(pool.QueuedCount(), 0);

  // The pool is usable again: a new item gets a fresh worker.
  ASSERT_TRUE(pool.QueueWorkItem(Item("after")));
  EXPECT_EQ(pool.ThreadCount(), 1);
  ASSERT_TRUE(WaitUntil([&] { return journal_.destroyed == 6; }));
  EXPECT_EQ(journal_.Ran().back(), "after");
}

TEST_F(ThreadPoolTest, ItemHandedToAStoppedWorkerIsFreedUnrun) {
  TclThreadPool pool;
  {
    // The worker is built directly against the pool and stopped before it is given any work.
    TclWorkerThread worker(pool);
    worker.Stop();
    worker.Perform(Item("never"));
  }
  EXPECT_EQ(journal_.destroyed, 1);
  EXPECT_TRUE(journal_.Ran().empty());
}

TEST_F(ThreadPoolTest, ExceptionEscapingRunLeavesTheWorkerUsable) {
  TclThreadPool pool;
  // The item is still destroyed after its Run throws, and the same single worker then runs next.
  ASSERT_TRUE(pool.QueueWorkItem(Item("throws", [] { throw std::runtime_error("item fault"); })));
  ASSERT_TRUE(WaitUntil([&] { return journal_.destroyed == 1; }));
  ASSERT_TRUE(Idle(pool));
  ASSERT_TRUE(pool.QueueWorkItem(Item("next")));
  ASSERT_TRUE(WaitUntil([&] { return journal_.destroyed == 2; }));
  EXPECT_EQ(journal_.Ran(), (std::vector<std::string>{"throws", "next"}));
  EXPECT_EQ(pool.ThreadCount(), 1);
}

TEST_F(ThreadPoolTest, FullQueueDropsTheNewestItems) {
  TclThreadPool pool;
  pool.SetMaxQueueAge(kNoAgeLimit);
  pool.SetMaxThreadCount(2);
  pool.SetMaxQueueLength(3);
  EXPECT_EQ(pool.MaxQueueLength(), 3);
  Gate gate;
  ASSERT_TRUE(pool.QueueWorkItem(Blocking("running", gate)));
  ASSERT_TRUE(pool.QueueWorkItem(Blocking("running", gate)));
  std::vector<bool> accepted;
  // Two running items occupy both workers, so q1 to q3 fill the queue of three and the last two
  // are refused.
  for (const char* name : {"q1", "q2", "q3", "drop1", "drop2"}) {
    accepted.push_back(pool.QueueWorkItem(Item(name)));
  }
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(pool.QueuedCount(), 3);
  EXPECT_EQ(pool.DroppedFullCount(), 2u);
  EXPECT_EQ(journal_.destroyed, 2);  // dropped items are freed at once

  gate.Open();
  // Seven destructions: two running, three queued and two dropped.
  ASSERT_TRUE(WaitUntil([&] { return journal_.destroyed == 7; }));
  const auto ran = journal_.Ran();
  EXPECT_EQ(std::vector<std::string>(ran.begin() + 2, ran.end()),
            (std::vector<std::string>{"q1", "q2", "q3"}));
  EXPECT_EQ(pool.DroppedExpiredCount(), 0u);
}

TEST_F(ThreadPoolTest, ItemsThatWaitedTooLongAreDroppedUnrun) {
  TclThreadPool pool;
  pool.SetMaxThreadCount(2);
  pool.SetMaxQueueAge(50);
  // Both setters ignore 0 and -5, so the age stays 50 and the length keeps its default of 1000.
  for (int ignored : {0, -5}) {
    pool.SetMaxQueueAge(ignored);
    pool.SetMaxQueueLength(ignored);
  }
  EXPECT_EQ(pool.MaxQueueAge(), 50);
  EXPECT_EQ(pool.MaxQueueLength(), 1000);
  Gate gate;
  ASSERT_TRUE(pool.QueueWorkItem(Blocking("running", gate)));
  ASSERT_TRUE(pool.QueueWorkItem(Blocking("running", gate)));
  ASSERT_TRUE(pool.QueueWorkItem(Item("stale1")));
  ASSERT_TRUE(pool.QueueWorkItem(Item("stale2")));
  // Let the queued items grow older than the limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gate.Open();
  // Four destructions: the two blocking items plus the two stale ones, which leave the queue
  // without running.
  ASSERT_TRUE(WaitUntil([&] { return journal_.destroyed == 4; }));
  ASSERT_TRUE(Idle(pool));
  EXPECT_EQ(pool.DroppedExpiredCount(), 2u);
  EXPECT_EQ(pool.QueuedCount(), 0);
  EXPECT_EQ(journal_.Ran(), (std::vector<std::string>{"running", "running"}));
}

}  // namespace
}  // namespace varnel
