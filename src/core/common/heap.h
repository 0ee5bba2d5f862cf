// Handing freed memory back to the system, whichever allocator the program was linked with:
// jemalloc in the release program, glibc's in the tests and the sanitizer builds.
#pragma once

#include <malloc.h>

#include <cstddef>

// jemalloc's control entry; null where the program runs on glibc's allocator.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace ov {

/// Returns the pages of freed memory to the system, so resident memory shows what is in use.
inline void release_free_memory() {
  if (mallctl) {
    // "arena.<all>.purge": every arena's unused dirty pages (4096 stands for all arenas).
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace ov
