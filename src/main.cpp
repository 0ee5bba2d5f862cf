// Program entry.
#include "cli/cli.h"

int main(int argc, char** argv) { return ov::program_entry(argc, argv); }
