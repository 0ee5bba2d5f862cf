// The standard-error tee: fd 2 becomes a pipe that the thread "lm-stderr" reads. Every chunk
// goes first to the original standard error (failures ignored), then each complete line that
// is not blank becomes an INFO log line; a partial line waits for its newline. Because fd 2
// itself is replaced, fprintf(stderr), std::cerr and library messages are all caught.
// Whatever is still in the pipe when the process ends reaches the terminal and the log:
// std::exit and a return from main drain it, the fatal-signal handler drains it, and code
// that leaves through _exit calls close_logging (logging.h) first.
#pragma once

namespace ov {

/// Installs the tee once per process; later calls do nothing. Never fails (without a pipe
/// or a thread, standard error stays as it was).
void install_stderr_tee();

/// True once the tee is in place and not yet stopped.
bool stderr_tee_active();

/// Passes on everything waiting in the pipe. With `final`, first puts the original standard
/// error back on fd 2, then logs the last partial line too and stops the tee.
void drain_stderr_tee(bool final);

/// Async-signal-safe drain for the fatal-signal handler: copies what is waiting in the pipe
/// to the original standard error and logs its lines, without locks or allocation. The
/// reader thread stops for good; this first waits up to `wait_ms` for it to finish a chunk
/// it is passing on, and drains nothing when it is still busy after that.
void drain_stderr_tee_signal_safe(int wait_ms = 100);

}  // namespace ov
