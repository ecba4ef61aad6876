#pragma once
// The most the cache folder holds.

#include <cstdint>

namespace varnel {

// Files, and bytes of their content. The defaults fit a small server: a day of distinct
// names for a few hundred clients, far inside a file system's inodes, and a few hundred MiB
// of disk at most (each file takes at least one disk block).
struct TclDnsCacheLimits {
  uint64_t maxEntries = 100000;
  uint64_t maxBytes = 100ull * 1024 * 1024;
};

}  // namespace varnel
