#pragma once
// Starting and stopping a service and waiting for the outcome, as the manager's Start Server
// and Stop Server commands do. Both block the calling thread while the service is pending.

#include <string>

#include "manager/service_control_client.h"

namespace varnel {

// Requests the start and, while the service reports start-pending, sleeps for its wait hint
// and asks again; the wait ends early when a status query fails or the check point goes
// backwards. True when the last state read is running.
bool ServiceStart(TServiceControlClient& control, const std::string& sMachine,
                  const std::string& sService);

// The same for the stop control, waiting while stop-pending; true when the last state read is
// stopped.
bool ServiceStop(TServiceControlClient& control, const std::string& sMachine,
                 const std::string& sService);

}  // namespace varnel
