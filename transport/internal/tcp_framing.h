#pragma once
// Reassembly of messages framed by a two-byte length in network byte order (DNS over TCP) from
// a byte stream that arrives in pieces of any size. No sockets and no clocks: the TCP listener
// keeps one per connection, and the framing fuzz target drives it directly.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel::transport_internal {

constexpr size_t kFrameLengthSize = 2;
constexpr size_t kMaxFramedMessage = 65535;

class TclFrameReader {
 public:
  // Keeps received bytes after those kept before.
  void Append(const uint8_t* bytes, size_t count) {
    input_.insert(input_.end(), bytes, bytes + count);
  }

  // Hands each whole message kept, in the order it arrived, to onMessage(const uint8_t* message,
  // size_t length) and drops it. onMessage returns false to stop; the messages after that one
  // stay kept. Returns the number of messages handed. The bytes that stay are at most the
  // start of one message (when onMessage never stopped); with none left, no buffer is held.
  template <typename OnMessage>
  size_t TakeMessages(OnMessage&& onMessage) {
    size_t offset = 0;
    size_t handed = 0;
    while (input_.size() - offset >= kFrameLengthSize) {
      const size_t length = static_cast<size_t>(input_[offset]) << 8 | input_[offset + 1];
      if (input_.size() - offset - kFrameLengthSize < length) {
        break;
      }
      const uint8_t* start = input_.data() + offset + kFrameLengthSize;
      offset += kFrameLengthSize + length;
      ++handed;
      if (!onMessage(start, length)) {
        break;
      }
    }
    if (offset == input_.size()) {
      std::vector<uint8_t>().swap(input_);  // an idle connection holds no buffer
    } else if (offset > 0) {
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    return handed;
  }

  bool Empty() const { return input_.empty(); }
  size_t Buffered() const { return input_.size(); }

 private:
  std::vector<uint8_t> input_;
};

}  // namespace varnel::transport_internal
