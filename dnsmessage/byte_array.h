#pragma once

#include <cstdint>
#include <vector>

namespace varnel {

// Wire data is built and parsed in a byte buffer with a running `int&` index.
using TclByteArray = std::vector<uint8_t>;

}  // namespace varnel
