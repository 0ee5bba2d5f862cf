// The program's front door: the command line and its read-only scan with reports.
#pragma once

namespace ov {

/// Parses the arguments, runs the chosen mode and answers the process exit status.
int program_entry(int argc, char** argv);

}  // namespace ov
