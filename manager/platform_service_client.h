#pragma once
// The manager's service control through the platform's service-control layer.

#include <memory>

#include "manager/service_control_client.h"
#include "platform/service_control.h"

namespace varnel {

class TPlatformServiceClient : public TServiceControlClient {
 public:
  // Uses the back end for this machine.
  TPlatformServiceClient();
  explicit TPlatformServiceClient(std::unique_ptr<ServiceControl> control);

  bool CanControlServices() override;
  bool RequestStart(const std::string& machine, const std::string& service) override;
  bool RequestStop(const std::string& machine, const std::string& service) override;
  std::optional<TServiceStatus> QueryStatus(const std::string& machine,
                                            const std::string& service) override;
  bool RequestStatistics(const std::string& machine, const std::string& service) override;
  void Sleep(uint32_t milliseconds) override;

 private:
  std::unique_ptr<ServiceControl> control_;
  // A stop is sent as a signal, and the service reports stop-pending only once it has seen
  // it; the first status read after the request therefore counts a still-running service as
  // stop-pending, as a service manager does once it has passed the stop control on.
  bool stopJustRequested_ = false;
};

}  // namespace varnel
