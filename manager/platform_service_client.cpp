/*
 * Adapts the platform's service control to the manager's service interface for this computer only:
 * each request fails with false or no status when a machine name is given, no control exists or
 * the platform throws. A successful stop sets a flag that the very next status query reads and
 * clears, so a service still reported running right after Stop shows as stop pending. Any other
 * start, stop or query in between clears the flag.
 */
#include "manager/platform_service_client.h"

#include <chrono>
#include <thread>

namespace varnel {

namespace {

// Stopped and any value not listed map to Stopped.
TServiceState ToManagerState(ServiceState state) {
  switch (state) {
    case ServiceState::StartPending:
      return TServiceState::StartPending;
    case ServiceState::Running:
      return TServiceState::Running;
    case ServiceState::StopPending:
      return TServiceState::StopPending;
    case ServiceState::Stopped:
      break;
  }
  return TServiceState::Stopped;
}

}  // namespace

TPlatformServiceClient::TPlatformServiceClient() : control_(ServiceControl::ForThisMachine()) {}

TPlatformServiceClient::TPlatformServiceClient(std::unique_ptr<ServiceControl> control)
    : control_(std::move(control)) {}

bool TPlatformServiceClient::CanControlServices() {
  return varnel::CanControlServices();
}

bool TPlatformServiceClient::RequestStart(const std::string& machine, const std::string& service) {
  stopJustRequested_ = false;
  // Only this computer's services can be controlled.
  if (!machine.empty() || !control_)
    return false;
  try {
    control_->Start(service);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TPlatformServiceClient::RequestStop(const std::string& machine, const std::string& service) {
  stopJustRequested_ = false;
  if (!machine.empty() || !control_)
    return false;
  try {
    control_->Stop(service);
    stopJustRequested_ = true;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<TServiceStatus> TPlatformServiceClient::QueryStatus(const std::string& machine,
                                                                  const std::string& service) {
  bool stopJustRequested = stopJustRequested_;
  stopJustRequested_ = false;
  if (!machine.empty() || !control_)
    return std::nullopt;
  try {
    ServiceStatus status = control_->QueryStatus(service);
    // Negative check points and wait hints become 0 before the unsigned cast, so -1 reads 0, not
    // 4294967295.
    TServiceStatus result{ToManagerState(status.state),
                          static_cast<uint32_t>(status.checkPoint < 0 ? 0 : status.checkPoint),
                          static_cast<uint32_t>(status.waitHint < 0 ? 0 : status.waitHint)};
    // Only the query right after a successful stop is adjusted; check point 0 and kServiceWaitHint
    // replace the platform's values.
    if (stopJustRequested && result.State == TServiceState::Running) {
      result.State = TServiceState::StopPending;
      result.CheckPoint = 0;
      result.WaitHint = kServiceWaitHint;
    }
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool TPlatformServiceClient::RequestStatistics(const std::string& machine,
                                               const std::string& service) {
  if (!machine.empty() || !control_)
    return false;
  try {
    control_->RequestStatistics(service);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Blocks the calling thread; the main window's Statistics wait uses it between looks.
void TPlatformServiceClient::Sleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace varnel
