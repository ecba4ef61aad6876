/*
 * Checks ServiceStart and ServiceStop against TFakeServiceClient, which hands out a queue of
 * statuses one query at a time and records every call and sleep. Each test loads Statuses and,
 * where needed, RequestSucceeds. It then runs the command and compares its result with the
 * recorded Calls and Sleeps. A nullopt entry, or an emptied queue, acts as a failed status query.
 */
#include "manager/service_commands.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace varnel {
namespace {

using test::TFakeServiceClient;

// The wait hint defaults to 5000, so a test names it only when the length of a sleep is checked.
TServiceStatus Status(TServiceState state, uint32_t checkPoint, uint32_t waitHint = 5000) {
  return TServiceStatus{state, checkPoint, waitHint};
}

TEST(ServiceStart, WaitsTheWholeWaitHintWhileStartPending) {
  TFakeServiceClient control;
  control.Statuses = {Status(TServiceState::StartPending, 0),
                      Status(TServiceState::StartPending, 1, 3000),
                      Status(TServiceState::Running, 0)};
  EXPECT_TRUE(ServiceStart(control, "", "DNSService"));
  // Each sleep is the full wait hint of the pending status just read: 5000 from the first status,
  // then 3000 from the second.
  EXPECT_EQ(control.Sleeps, (std::vector<uint32_t>{5000, 3000}));
  EXPECT_EQ(control.Calls.front(), "start DNSService");
  // One start request and three status queries, one per queued status.
  EXPECT_EQ(control.Calls.size(), 4u);
}

// Each case: the statuses read after the request, and whether the start counts as done.
struct WaitCase {
  const char* name;
  std::deque<std::optional<TServiceStatus>> statuses;
  bool started;
};

TEST(ServiceStart, EndsTheWaitAsTheStatusSays) {
  const WaitCase cases[] = {
      {"already running", {Status(TServiceState::Running, 0)}, true},
      {"failed during start",
       {Status(TServiceState::StartPending, 1), Status(TServiceState::Stopped, 0)},
       false},
      {"first query fails", {std::nullopt}, false},
      {"query fails while pending", {Status(TServiceState::StartPending, 1), std::nullopt}, false},
      {"check point goes back",
       {Status(TServiceState::StartPending, 3), Status(TServiceState::StartPending, 2)},
       false},
  };
  for (const auto& c : cases) {
    TFakeServiceClient control;
    control.Statuses = c.statuses;
    EXPECT_EQ(ServiceStart(control, "", "DNSService"), c.started) << c.name;
    // The queue must be empty, so each command read at least every listed status before deciding.
    EXPECT_TRUE(control.Statuses.empty()) << c.name;
  }
}

TEST(ServiceStart, AFailedRequestShowsAsNotStarted) {
  TFakeServiceClient control;
  control.RequestSucceeds = false;
  control.Statuses = {Status(TServiceState::Running, 0)};
  EXPECT_FALSE(ServiceStart(control, "", "DNSService"));
  // Only the request is recorded: a failed request ends the command before any status query, so
  // the Running status is never read.
  EXPECT_EQ(control.Calls, (std::vector<std::string>{"start DNSService"}));
}

TEST(ServiceStop, WaitsWhileStopPending) {
  TFakeServiceClient control;
  control.Statuses = {Status(TServiceState::StopPending, 1), Status(TServiceState::StopPending, 2),
                      Status(TServiceState::Stopped, 0)};
  EXPECT_TRUE(ServiceStop(control, "", "DNSService"));
  // The two StopPending statuses each give one sleep before Stopped ends the wait.
  EXPECT_EQ(control.Sleeps.size(), 2u);
  EXPECT_EQ(control.Calls.front(), "stop DNSService");
}

TEST(ServiceStop, RefusedOrFailedStopsAreNotReportedAsStopped) {
  {
    // The service refused the stop and runs again.
    TFakeServiceClient control;
    control.Statuses = {Status(TServiceState::StopPending, 1), Status(TServiceState::Running, 0)};
    EXPECT_FALSE(ServiceStop(control, "", "DNSService"));
  }
  {
    // The stop control fails (for example the service does not run): no status was read.
    TFakeServiceClient control;
    control.RequestSucceeds = false;
    EXPECT_FALSE(ServiceStop(control, "", "DNSService"));
  }
  {
    TFakeServiceClient control;
    // The stop request succeeds here, but the first status query after it fails.
    control.Statuses = {std::nullopt};
    EXPECT_FALSE(ServiceStop(control, "", "DNSService"));
  }
}

}  // namespace
}  // namespace varnel
