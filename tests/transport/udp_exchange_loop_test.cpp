// TclUdpExchangeLoop: one thread that waits for the replies of many exchanges, each on its own
// connected socket. Real UDP sockets on 127.0.0.1 play the servers.

#include "transport/udp_exchange_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plain_udp_server.h"
#include "platform/socket_error.h"
#include "test_socket.h"
#include "transport/udp_server.h"

namespace varnel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one exchange saw: filled on the loop's thread.
struct Outcome {
  std::mutex mutex;
  bool finished = false;
  int calls = 0;
  std::string reply;
  int errorCode = 0;  // the EclSocketError's code when the wait failed
  Clock::time_point at;
  std::atomic<int> freed{0};
};

// Takes datagrams that start with "reply" as the reply.
class TestExchange : public TclUdpExchange {
 public:
  explicit TestExchange(std::shared_ptr<Outcome> outcome) : outcome_(std::move(outcome)) {}
  ~TestExchange() override { ++outcome_->freed; }
  bool IsReply(const uint8_t* data, size_t size) const override {
    return std::string(reinterpret_cast<const char*>(data), size).rfind("reply", 0) == 0;
  }
  void Finished(TclByteArray reply, std::exception_ptr failure) noexcept override {
    std::lock_guard lock(outcome_->mutex);
    ++outcome_->calls;
    outcome_->finished = true;
    outcome_->at = Clock::now();
    outcome_->reply.assign(reply.begin(), reply.end());
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const EclSocketError& e) {
        outcome_->errorCode = e.ErrorCode();
      } catch (...) {
        outcome_->errorCode = 1;
      }
    }
  }

 private:
  std::shared_ptr<Outcome> outcome_;
};

struct Started {
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  bool taken = false;
};

Started StartOne(TclUdpExchangeLoop& loop, const std::string& address, int port,
                 const std::string& request, int bufferSize = 512, Clock::duration wait = 10s) {
  Started started;
  std::unique_ptr<TclUdpExchange> exchange = std::make_unique<TestExchange>(started.outcome);
  started.taken =
      loop.Start(address, port, ToBytes(request), bufferSize, Clock::now() + wait, exchange);
  EXPECT_EQ(started.taken, exchange == nullptr) << "taken exactly when handed over";
  return started;
}

bool Finished(Outcome& outcome) {
  return WaitUntil([&] {
    std::lock_guard lock(outcome.mutex);
    return outcome.finished;
  });
}

TEST(UdpExchangeLoop, OtherDatagramsAreDroppedUntilTheReplyComes) {
  TclUdpExchangeLoop loop(16);
  TestSocket server;
  const Started started = StartOne(loop, "127.0.0.1", server.Port(), "question");
  ASSERT_TRUE(started.taken);
  const auto request = server.Receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->data, ToBytes("question"));
  server.SendTo(request->fromIP, request->fromPort, ToBytes("noise"));
  server.SendTo(request->fromIP, request->fromPort, ToBytes("reply-1"));
  server.SendTo(request->fromIP, request->fromPort, ToBytes("reply-2"));
  ASSERT_TRUE(Finished(*started.outcome));
  EXPECT_EQ(started.outcome->reply, "reply-1");
  EXPECT_EQ(started.outcome->errorCode, 0);
  EXPECT_TRUE(WaitUntil([&] { return started.outcome->freed.load() == 1; }));
  EXPECT_EQ(started.outcome->calls, 1);
  EXPECT_EQ(loop.WaitingCount(), 0u);
}

TEST(UdpExchangeLoop, WaitsEndWithTheFailureABlockingClientWouldRaise) {
  struct Case {
    const char* what;
    int bufferSize;
    const char* answer;  // nullptr: the server stays silent
    int errorCode;
  };
  const Case cases[] = {
      {"silent server: the time-out at the deadline", 512, nullptr, -1},
      {"a datagram longer than the buffer", 8, "reply that is far too long", EMSGSIZE},
  };
  TclUdpExchangeLoop loop(16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSocket server;
    const auto start = Clock::now();
    const Started started = StartOne(loop, "127.0.0.1", server.Port(), "q", c.bufferSize, 300ms);
    ASSERT_TRUE(started.taken);
    const auto request = server.Receive();
    ASSERT_TRUE(request);
    if (c.answer != nullptr) {
      server.SendTo(request->fromIP, request->fromPort, ToBytes(c.answer));
    }
    ASSERT_TRUE(Finished(*started.outcome));
    EXPECT_EQ(started.outcome->errorCode, c.errorCode);
    EXPECT_TRUE(started.outcome->reply.empty());
    if (c.answer == nullptr) {
      EXPECT_GE(started.outcome->at - start, 300ms) << "not before the deadline";
    }
  }
  // A closed port: the kernel's refusal ends the wait at once.
  int closedPort = 0;
  {
    TestSocket gone;
    closedPort = gone.Port();
  }
  const Started refused = StartOne(loop, "127.0.0.1", closedPort, "q");
  ASSERT_TRUE(refused.taken);
  ASSERT_TRUE(Finished(*refused.outcome));
  EXPECT_EQ(refused.outcome->errorCode, ECONNREFUSED);
}

TEST(UdpExchangeLoop, ManyWaitsAtOnceEachGetsItsOwnReply) {
  TclUdpExchangeLoop loop(64);
  TestSocket server;
  constexpr int kCount = 40;
  std::vector<Started> started;
  for (int i = 0; i < kCount; ++i) {
    started.push_back(StartOne(loop, "127.0.0.1", server.Port(), "q" + std::to_string(i)));
    ASSERT_TRUE(started.back().taken);
  }
  // Answered in reverse order, each to the socket it came from.
  std::vector<Datagram> requests;
  for (int i = 0; i < kCount; ++i) {
    auto request = server.Receive();
    ASSERT_TRUE(request);
    requests.push_back(*request);
  }
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    const std::string asked(it->data.begin(), it->data.end());
    server.SendTo(it->fromIP, it->fromPort, ToBytes("reply-" + asked));
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(Finished(*started[static_cast<size_t>(i)].outcome));
    EXPECT_EQ(started[static_cast<size_t>(i)].outcome->reply, "reply-q" + std::to_string(i));
  }
}

TEST(UdpExchangeLoop, WhatItCannotTakeStaysWithTheCaller) {
  TclUdpExchangeLoop loop(1);
  TestSocket server;
  EXPECT_FALSE(StartOne(loop, "localhost", server.Port(), "q").taken) << "no name lookups";
  EXPECT_FALSE(StartOne(loop, "127.0.0.1", 0, "q").taken);
  const Started first = StartOne(loop, "127.0.0.1", server.Port(), "q1");
  ASSERT_TRUE(first.taken);
  EXPECT_FALSE(StartOne(loop, "127.0.0.1", server.Port(), "q2").taken) << "full";
  ASSERT_TRUE(server.Receive());
  EXPECT_FALSE(server.Receive(100ms)) << "nothing sent for what was not taken";
}

TEST(UdpExchangeLoop, StopFreesTheWaitsUncalledAndAStartAfterItWorks) {
  TclUdpExchangeLoop loop(16);
  TestSocket server;
  const Started waiting = StartOne(loop, "127.0.0.1", server.Port(), "q1", 512, 60s);
  ASSERT_TRUE(waiting.taken);
  ASSERT_TRUE(server.Receive());
  loop.Stop();
  EXPECT_EQ(waiting.outcome->freed.load(), 1);
  EXPECT_EQ(waiting.outcome->calls, 0);
  EXPECT_EQ(loop.WaitingCount(), 0u);

  const Started again = StartOne(loop, "127.0.0.1", server.Port(), "q2");
  ASSERT_TRUE(again.taken);
  const auto request = server.Receive();
  ASSERT_TRUE(request);
  server.SendTo(request->fromIP, request->fromPort, ToBytes("reply"));
  ASSERT_TRUE(Finished(*again.outcome));
  EXPECT_EQ(again.outcome->reply, "reply");
}

// Runs `then` on the loop's thread when its wait ends (after noting the outcome).
class ThenExchange : public TestExchange {
 public:
  ThenExchange(std::shared_ptr<Outcome> outcome, std::function<void()> then)
      : TestExchange(std::move(outcome)), then_(std::move(then)) {}
  void Finished(TclByteArray reply, std::exception_ptr failure) noexcept override {
    TestExchange::Finished(std::move(reply), std::move(failure));
    then_();
  }

 private:
  std::function<void()> then_;
};

// What a handler on the loop's thread sends (the requests of exchanges it starts, the replies
// it writes to UDP clients) leaves when the loop's pass ends, not at the call: the servers and
// clients are woken once per pass. A request that cannot be sent then ends its exchange with
// the failure, where a Start from another thread would have refused it.
TEST(UdpExchangeLoop, WhatTheLoopsThreadSendsLeavesWhenItsPassEnds) {
  TclUdpExchangeLoop loop(16);
  TestSocket upstream;
  TestSocket client;
  PlainUdpServer server;
  server.SetLocalBinding("127.0.0.1");
  std::mutex mutex;
  std::shared_ptr<TclUdpUserConnection> kept;
  std::vector<std::string> events;
  server.SetOnReadPacket([&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray&) {
    std::lock_guard lock(mutex);
    kept = connection.shared_from_this();
  });
  server.SetOnWritePacket([&](TclUdpServer&, TclUdpUserConnection&, const TclByteArray&) {
    std::lock_guard lock(mutex);
    events.push_back("written");
  });
  StartOnFreePort(server);
  client.SendTo("127.0.0.1", server.Port(), ToBytes("query"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return kept != nullptr;
  }));

  const Started second;
  const Started unsendable;
  std::atomic<bool> handled{false};
  const auto first = std::make_shared<Outcome>();
  std::unique_ptr<TclUdpExchange> exchange = std::make_unique<ThenExchange>(first, [&] {
    EXPECT_EQ(TclUdpExchangeLoop::Current(), &loop);
    std::unique_ptr<TclUdpExchange> next = std::make_unique<TestExchange>(second.outcome);
    EXPECT_TRUE(
        loop.Start("127.0.0.1", upstream.Port(), ToBytes("q2"), 512, Clock::now() + 10s, next));
    // Longer than any datagram: the send at the pass's end fails.
    std::unique_ptr<TclUdpExchange> tooLong = std::make_unique<TestExchange>(unsendable.outcome);
    EXPECT_TRUE(loop.Start("127.0.0.1", upstream.Port(), TclByteArray(70000, 'x'), 512,
                           Clock::now() + 10s, tooLong));
    EXPECT_TRUE(kept->WriteData(ToBytes("answer")));
    {
      std::lock_guard lock(mutex);
      events.push_back("reply handed over");
    }
    // Loopback delivers a datagram within the send: nothing has left yet.
    EXPECT_FALSE(upstream.HasWaiting());
    EXPECT_FALSE(client.HasWaiting());
    handled = true;
  });
  ASSERT_TRUE(
      loop.Start("127.0.0.1", upstream.Port(), ToBytes("q1"), 512, Clock::now() + 10s, exchange));
  const auto q1 = upstream.Receive();
  ASSERT_TRUE(q1);
  upstream.SendTo(q1->fromIP, q1->fromPort, ToBytes("reply-1"));

  const auto q2 = upstream.Receive();
  ASSERT_TRUE(q2);
  EXPECT_TRUE(handled.load());
  EXPECT_EQ(q2->data, ToBytes("q2"));
  const auto answer = client.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, ToBytes("answer"));
  EXPECT_EQ(answer->fromPort, server.Port());
  ASSERT_TRUE(Finished(*unsendable.outcome));
  EXPECT_EQ(unsendable.outcome->errorCode, EMSGSIZE);
  upstream.SendTo(q2->fromIP, q2->fromPort, ToBytes("reply-2"));
  ASSERT_TRUE(Finished(*second.outcome));
  EXPECT_EQ(second.outcome->reply, "reply-2");
  EXPECT_FALSE(upstream.Receive(100ms)) << "each request sent once, the failed one never";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"reply handed over", "written"}));
  }
  // From any other thread, the request that cannot be sent is refused at once.
  EXPECT_FALSE(StartOne(loop, "127.0.0.1", upstream.Port(), std::string(70000, 'x')).taken);
  EXPECT_EQ(TclUdpExchangeLoop::Current(), nullptr);
  loop.Stop();
  server.StopAndWait();
}

}  // namespace
}  // namespace varnel::test
