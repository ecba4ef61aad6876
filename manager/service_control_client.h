#pragma once
// The manager's view of the service control manager: the few requests that starting and
// stopping a service, and asking it for its statistics, need. The real one goes through the
// platform's service-control layer; tests put a scripted one in its place.

#include <cstdint>
#include <optional>
#include <string>

namespace varnel {

enum class TServiceState { Stopped, StartPending, Running, StopPending };

struct TServiceStatus {
  TServiceState State = TServiceState::Stopped;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;  // milliseconds
};

class TServiceControlClient {
 public:
  virtual ~TServiceControlClient() = default;

  // True when this user may start and stop services.
  virtual bool CanControlServices() = 0;
  // Each returns false (or no status) when the service cannot be opened or the request fails.
  // `machine` empty means this computer.
  virtual bool RequestStart(const std::string& machine, const std::string& service) = 0;
  virtual bool RequestStop(const std::string& machine, const std::string& service) = 0;
  virtual std::optional<TServiceStatus> QueryStatus(const std::string& machine,
                                                    const std::string& service) = 0;
  // Asks the running service to write its statistics file (platform/program_dir.h); returns
  // at once, false when the service does not run or cannot be asked.
  virtual bool RequestStatistics(const std::string& machine, const std::string& service) = 0;
  // Waits between two status queries; blocks the calling thread.
  virtual void Sleep(uint32_t milliseconds) = 0;
};

}  // namespace varnel
