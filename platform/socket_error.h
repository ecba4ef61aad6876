#pragma once
// Base exception of the network layer and of everything that reports a DNS failure.

#include <stdexcept>
#include <string>

namespace varnel {

// A failure with a message and an integer code: an errno value, a negative code of the
// network classes, or a DNS response code.
class EclSocketError : public std::runtime_error {
 public:
  EclSocketError(const std::string& message, int errorCode)
      : std::runtime_error(message), errorCode_(errorCode) {}

  int ErrorCode() const { return errorCode_; }

 private:
  int errorCode_;
};

}  // namespace varnel
