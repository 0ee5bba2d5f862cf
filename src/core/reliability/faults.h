// The fatal-signal handler. On SIGSEGV, SIGILL, SIGFPE, SIGABRT or SIGBUS it writes, using
// only async-signal-safe calls on descriptors opened in advance: what was still waiting in
// the standard-error tee (to the terminal and the log), a header and the crashing thread's
// stack to faults.log, then the stack of every other thread (each is asked through a dump
// signal and given a bounded time to answer), an ERROR log line; then it restores the
// default action and re-raises, so the process dies of the real signal. SIGTERM, SIGHUP
// and SIGINT, when still at their default, only drain the tee before ending the same way.
#pragma once

#include <filesystem>

namespace ov {

/// Opens `folder`/faults.log for appending (folder created; without it the handler still logs
/// and re-raises) and installs the handlers. A second call only switches the file.
void install_fault_handler(const std::filesystem::path& folder);

/// Gives the calling thread an alternate signal stack, so that even a stack overflow gets
/// reported. Returns the memory to pass to remove_alt_stack, or null when the thread already
/// had one (or none could be made).
void* install_alt_stack();
/// Turns off and frees a stack from install_alt_stack (null: nothing to do).
void remove_alt_stack(void* stack);

}  // namespace ov
