// Program entry.
#include "cli/cli.h"

#ifdef OV_JEMALLOC
// Read by jemalloc as it starts. Its memory comes in 2 MiB pages where the kernel offers them
// for the asking, so filling a scan's records takes one page fault per 2 MiB, not per 4 KiB.
// One arena for all threads (each keeps its own cache in front of it): what one thread frees,
// such as the scan cache after the reading, is what the next ones fill, where separate arenas
// each took fresh pages (a rescan 4-6 % slower in alternating runs).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "narenas:1,thp:always,metadata_thp:always";
}
#endif

int main(int argc, char** argv) { return ov::program_entry(argc, argv); }
