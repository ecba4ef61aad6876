#pragma once
// A UDP server for tests that makes plain connections and stops its threads in its
// destructor, before the test's objects its handlers use go away.

#include <cerrno>
#include <memory>

#include "platform/socket_error.h"
#include "tests/common/free_port.h"
#include "transport/udp_server.h"
#include "transport/udp_user_connection.h"

namespace varnel::test {

class PlainUdpServer : public TclUdpServer {
 public:
  ~PlainUdpServer() override { StopAndWait(); }

 protected:
  std::unique_ptr<TclUdpUserConnection> CreateDefaultConnection() override {
    return std::make_unique<TclUdpUserConnection>();
  }
};

// Starts a server on a free port, retrying when another test took the port meanwhile.
inline void StartOnFreePort(TclUdpServer& server) {
  for (int attempt = 0;; ++attempt) {
    server.SetPort(FreeUdpPort());
    try {
      server.Start();
      return;
    } catch (const EclSocketError& e) {
      if (e.ErrorCode() != EADDRINUSE || attempt == 20) {
        throw;
      }
    }
  }
}

}  // namespace varnel::test
