// A hint to the kernel's read-ahead: start reading part of an open file now, so that a later
// read finds it in memory. Nothing is read here, and a system without the hint does nothing.
#pragma once

#include <fcntl.h>

#include <cstdint>

namespace ov {

inline void read_soon(int fd, uint64_t off, uint64_t len) {
#ifdef POSIX_FADV_WILLNEED
  ::posix_fadvise(fd, static_cast<off_t>(off), static_cast<off_t>(len), POSIX_FADV_WILLNEED);
#else
  (void)fd;
  (void)off;
  (void)len;
#endif
}

}  // namespace ov
