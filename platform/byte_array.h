#pragma once
// The byte buffer that datagrams and DNS wire data travel in; wire data is built and parsed
// with a running `int&` index.

#include <cstdint>
#include <vector>

namespace varnel {

using TclByteArray = std::vector<uint8_t>;

}  // namespace varnel
