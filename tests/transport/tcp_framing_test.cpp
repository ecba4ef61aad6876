// The TCP listener's message reassembly: whole messages come out in order whatever the pieces
// the stream arrives in; an unfinished message stays kept and nothing beyond it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transport/internal/tcp_framing.h"

namespace varnel::transport_internal {
namespace {

using Bytes = std::vector<uint8_t>;

// The big-endian two-byte length, then the message: Frame("bc") is {0,2,'b','c'}.
Bytes Frame(const std::string& message) {
  Bytes framed(2 + message.size());
  framed[0] = static_cast<uint8_t>(message.size() >> 8);
  framed[1] = static_cast<uint8_t>(message.size() & 0xFF);
  std::copy(message.begin(), message.end(), framed.begin() + 2);
  return framed;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts)
    joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// Takes every whole message buffered; the callback returns true to go on.
std::vector<std::string> TakeAll(TclFrameReader& reader) {
  std::vector<std::string> messages;
  reader.TakeMessages([&](const uint8_t* message, size_t length) {
    messages.emplace_back(reinterpret_cast<const char*>(message), length);
    return true;
  });
  return messages;
}

TEST(TcpFramingTest, EveryCutOfTheStreamGivesTheSameMessagesAndKeepsOnlyTheUnfinishedTail) {
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<std::string> messages;
    size_t tail;
  };
  // "A length past the data": Frame("a") is 3 bytes, then {0x01,0x00} announces 256 bytes of which
  // 10 arrive, leaving a tail of 2+10 = 12. The 0xFFFF case leaves 2+100 = 102.
  const std::vector<Case> cases = {
      {"one message", Frame("query"), {"query"}, 0},
      {"pipelined", Join({Frame("a"), Frame("bc"), Frame("def")}), {"a", "bc", "def"}, 0},
      {"zero-length frames", Join({Frame(""), Frame("x"), Frame("")}), {"", "x", ""}, 0},
      {"a length past the data", Join({Frame("a"), {0x01, 0x00}, Bytes(10, 'z')}), {"a"}, 12},
      {"the largest length, then silence", Join({{0xFF, 0xFF}, Bytes(100, 'q')}), {}, 102},
      {"half a length", Join({Frame("a"), {0x00}}), {"a"}, 1},
  };
  for (const Case& test : cases) {
    // Cut into pieces of every size from one byte to the whole stream.
    for (size_t piece = 1; piece <= test.stream.size(); ++piece) {
      TclFrameReader reader;
      std::vector<std::string> messages;
      // Taking after every piece means a frame split at any byte must still come out whole, and
      // only once.
      for (size_t at = 0; at < test.stream.size(); at += piece) {
        reader.Append(test.stream.data() + at, std::min(piece, test.stream.size() - at));
        for (std::string& message : TakeAll(reader))
          messages.push_back(std::move(message));
      }
      EXPECT_EQ(messages, test.messages) << test.what << ", pieces of " << piece;
      // Buffered counts the unfinished tail, its length bytes included.
      EXPECT_EQ(reader.Buffered(), test.tail) << test.what << ", pieces of " << piece;
    }
  }
}

TEST(TcpFramingTest, AStoppedTakeKeepsTheMessagesAfterTheStop) {
  TclFrameReader reader;
  const Bytes stream = Join({Frame("a"), Frame("b"), Frame("c")});
  reader.Append(stream.data(), stream.size());
  std::vector<std::string> first;
  // Returning false after "a" stops the take, which reports one message delivered. "b" and "c"
  // stay buffered for the next take.
  EXPECT_EQ(reader.TakeMessages([&](const uint8_t* message, size_t length) {
    first.emplace_back(reinterpret_cast<const char*>(message), length);
    return false;
  }),
            1u);
  EXPECT_EQ(first, std::vector<std::string>{"a"});
  EXPECT_EQ(TakeAll(reader), (std::vector<std::string>{"b", "c"}));
  // After every message is taken, nothing remains buffered.
  EXPECT_TRUE(reader.Empty());
}

}  // namespace
}  // namespace varnel::transport_internal
