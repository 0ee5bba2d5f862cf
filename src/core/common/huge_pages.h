// Large buffers that are filled once, page after page: the scan's records, its readers'
// result ring, the scan cache's entries and the CSV report. On virtual machines a first touch
// of each 4 KiB page costs tens of microseconds, so such buffers ask for 2 MiB pages where
// the kernel offers them for the asking (transparent huge pages in "madvise" mode).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace ov {

/// Advises huge pages for the whole 2 MiB blocks inside [p, p + bytes). Only a hint: it
/// changes no contents and its failure (no such support, memory not mapped) is ignored.
inline void prefer_huge_pages(const void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

/// The same for the spare capacity of a vector or string just reserved.
template <class Buffer>
void prefer_huge_pages_for(const Buffer& b) {
  prefer_huge_pages(b.data(), b.capacity() * sizeof(*b.data()));
}

}  // namespace ov
