#include "manager/service_commands.h"

#include <optional>

namespace varnel {

namespace {

// After a start or stop request: follows the pending state until it ends and returns the last
// state read, or nothing when no status could be read at all.
std::optional<TServiceState> WaitWhilePending(TServiceControlClient& control,
                                              const std::string& machine,
                                              const std::string& service, TServiceState pending) {
  auto status = control.QueryStatus(machine, service);
  if (!status)
    return std::nullopt;
  TServiceState state = status->State;
  while (state == pending) {
    uint32_t oldCheckPoint = status->CheckPoint;
    control.Sleep(status->WaitHint);
    status = control.QueryStatus(machine, service);
    if (!status)
      break;
    state = status->State;
    if (status->CheckPoint < oldCheckPoint)
      break;
  }
  return state;
}

}  // namespace

bool ServiceStart(TServiceControlClient& control, const std::string& sMachine,
                  const std::string& sService) {
  if (!control.RequestStart(sMachine, sService))
    return false;
  auto state = WaitWhilePending(control, sMachine, sService, TServiceState::StartPending);
  return state == TServiceState::Running;
}

bool ServiceStop(TServiceControlClient& control, const std::string& sMachine,
                 const std::string& sService) {
  // A stop control or status query that fails is a failure, never a stopped service.
  if (!control.RequestStop(sMachine, sService))
    return false;
  auto state = WaitWhilePending(control, sMachine, sService, TServiceState::StopPending);
  return state == TServiceState::Stopped;
}

}  // namespace varnel
