// Crash capture: uncaught exceptions of the main thread leave a marker (last_crash.txt) that
// the next start shows the user; those of other threads are logged only; fatal signals
// write every thread's stack to faults.log. run_guarded turns a failure of the program's
// main operation into a marker, a native alert (macOS) and exit status 1.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ov {

/// Thrown to end the program with a status, or with a message (printed on standard error,
/// status 1). Not a std::exception, so generic handlers never swallow it.
struct ExitRequest {
  int status = 0;
  std::string message;  // when not empty: the status is 1
  explicit ExitRequest(int s) : status(s) {}
  explicit ExitRequest(std::string text) : status(1), message(std::move(text)) {}
};

/// Thrown when the user stops the program with Ctrl+C; run_guarded answers 130.
struct Interrupted {};

/// Remembers `marker_folder` for record_crash; sets the handler for uncaught exceptions and
/// the fatal-signal handler (SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS), which appends to
/// faults.log in `log_folder` (default: the current log's folder; logging is set up when it
/// was not). Without a faults.log the signal handler still logs and re-raises.
void install_crash_handler(const std::filesystem::path& marker_folder,
                           const std::optional<std::filesystem::path>& log_folder = std::nullopt);

/// Logs "CRASH in <place>" and the trace at ERROR; with `mark`, (over)writes the marker in
/// `marker_folder` (else the remembered one). File errors are ignored. Returns the trace text:
/// "<type>: <error>" followed by the stack lines.
std::string record_crash(const std::string& type, const std::string& error, const std::string& stack,
                         const std::optional<std::filesystem::path>& marker_folder = std::nullopt,
                         const std::string& place = "main", bool mark = true);

/// last_crash.txt in `marker_folder`.
std::filesystem::path crash_marker(const std::filesystem::path& marker_folder);

/// The marker's text, or absent when there is none or it cannot be read; with `clear` the
/// marker is deleted (errors ignored).
std::optional<std::string> last_crash(const std::filesystem::path& marker_folder, bool clear = true);

/// The AppleScript of the alert, with the title and message escaped for its string literals.
std::string alert_script(const std::string& title, const std::string& message);
/// A critical alert through osascript on macOS (at most 120 s); nothing elsewhere. Never fails.
void alert(const std::string& title, const std::string& message);

/// Runs `operation` and answers the process exit status: its return value; for ExitRequest
/// its status (a message is printed on standard error and logged as "exit: <message>");
/// 130 for Interrupted; 1 for any other exception, after record_crash with place "startup"
/// in `marker_folder` and an alert naming `app_name`.
int run_guarded(const std::function<int()>& operation, const std::filesystem::path& marker_folder,
                const std::string& app_name);

/// The body of a long-lived thread: names the thread (at most 15 bytes), gives it an
/// alternate signal stack so a stack overflow is still reported, and logs an exception that
/// escapes `body` as a crash of "thread <name>" (no marker) instead of ending the process.
void run_thread(const std::string& name, const std::function<void()>& body);

/// Demangled name of the exception's dynamic type, e.g. "std::runtime_error".
std::string exception_type_name(const std::exception& e);

/// The calling thread's stack, one frame per line, skipping the `skip` innermost frames.
std::string stack_text(int skip = 1);

}  // namespace ov
