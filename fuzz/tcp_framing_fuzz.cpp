// Feeds the TCP listener's message reassembly (TclFrameReader) an arbitrary byte stream cut
// into pieces at arbitrary points. Input: one byte n, then n bytes that choose the pieces
// (each: its size 1..128 in the low 7 bits, and in the top bit whether the reader is told to
// stop after the first message it hands), then the stream itself.
// What must hold: the messages handed, in order, are exactly those of the stream read in one
// piece; what stays kept is the stream's unfinished tail, never more than one message's
// frame; no crash, sanitizer report or leak.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/internal/tcp_framing.h"

using varnel::transport_internal::kFrameLengthSize;
using varnel::transport_internal::kMaxFramedMessage;
using varnel::transport_internal::TclFrameReader;

namespace {

using Message = std::vector<uint8_t>;

// The messages of a whole stream, and the length of its unfinished tail.
std::vector<Message> SplitWhole(const uint8_t* data, size_t size, size_t& tail) {
  std::vector<Message> messages;
  size_t at = 0;
  while (size - at >= 2) {
    const size_t length = data[at] * 256u + data[at + 1];
    if (size - at - 2 < length)
      break;
    messages.emplace_back(data + at + 2, data + at + 2 + length);
    at += 2 + length;
  }
  tail = size - at;
  return messages;
}

void Check(bool condition) {
  if (!condition)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const size_t cuts = std::min<size_t>(data[0], size - 1);
  const uint8_t* plan = data + 1;
  const uint8_t* stream = data + 1 + cuts;
  const size_t streamSize = size - 1 - cuts;

  size_t tail = 0;
  const std::vector<Message> expected = SplitWhole(stream, streamSize, tail);

  TclFrameReader reader;
  std::vector<Message> handed;
  size_t at = 0;
  size_t step = 0;
  auto takeAll = [&] {
    while (reader.TakeMessages([&](const uint8_t* message, size_t length) {
      handed.emplace_back(message, message + length);
      return true;
    }) > 0) {
    }
  };
  while (at < streamSize) {
    const uint8_t choice = cuts > 0 ? plan[step % cuts] : 0x7F;
    ++step;
    const size_t piece = std::min<size_t>(1 + (choice & 0x7F), streamSize - at);
    reader.Append(stream + at, piece);
    at += piece;
    if ((choice & 0x80) != 0) {
      // Stop after the first message; the rest must stay for the next call.
      const size_t before = handed.size();
      const size_t count = reader.TakeMessages([&](const uint8_t* message, size_t length) {
        handed.emplace_back(message, message + length);
        return false;
      });
      Check(count == handed.size() - before && count <= 1);
    } else {
      takeAll();
      // Only an unfinished message stays: its frame is not yet whole.
      Check(reader.Buffered() < kFrameLengthSize + kMaxFramedMessage);
    }
  }
  takeAll();

  Check(handed == expected);
  Check(reader.Buffered() == tail);
  Check(reader.Empty() == (tail == 0));
  return 0;
}
