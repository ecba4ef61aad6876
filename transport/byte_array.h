#pragma once
// Datagrams travel as plain byte buffers.

#include <cstdint>
#include <vector>

namespace varnel {

using TclByteArray = std::vector<uint8_t>;

}  // namespace varnel
