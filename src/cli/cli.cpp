#include "cli/cli.h"

namespace ov {
int program_entry(int, char**) { return 0; }
}  // namespace ov
