#pragma once
// A UDP server for tests that makes plain connections and stops its threads in its
// destructor, before the test's objects its handlers use go away.

#include <memory>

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

}  // namespace varnel::test
