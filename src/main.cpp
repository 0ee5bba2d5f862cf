// Program entry.
#include "cli/cli.h"

#ifdef OV_JEMALLOC
// Read by jemalloc as it starts: its memory comes in 2 MiB pages where the kernel offers them
// for the asking, so filling a scan's records takes one page fault per 2 MiB, not per 4 KiB.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:always";
}
#endif

int main(int argc, char** argv) { return ov::program_entry(argc, argv); }
