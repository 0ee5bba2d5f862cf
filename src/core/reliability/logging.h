// The program's log: one rotating file `lumeset.log`, fed by log_info/log_error from any
// thread and (with the tee) by everything written to standard error. Each line is
// "YYYY-MM-DD HH:MM:SS,mmm LEVEL thread message", written whole. Nothing here ever writes
// to standard error itself (that would feed the tee back into the log), and no failure
// stops the program: without a log file, lines are dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

/// The log folder for `app_name`: ~/Library/Logs/<name> on macOS (after copying the old
/// Lumeset folder over); ~/.local/state/lumeset/logs elsewhere, whatever the name.
std::filesystem::path log_dir(std::string_view app_name);

/// Copies the tree at `old_dir` to `new_dir` when the old one exists and the new path does not.
/// Never deletes, never overwrites, never fails.
void migrate_dir(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

inline constexpr uint64_t LOG_MAX_BYTES = 1000000;
inline constexpr int LOG_GENERATIONS = 5;

/// Sends log lines to `folder`/lumeset.log (folder created), replacing any earlier file output,
/// so a second call does not double lines. Before a line would take the file past `max_bytes`
/// it becomes lumeset.log.1, older generations move up, and the one beyond `generations` goes.
/// With `tee`, standard error is also copied into the log (see stderr_tee.h); the tee is
/// installed once per process. Returns the log file's path.
std::filesystem::path setup_logging(const std::filesystem::path& folder, uint64_t max_bytes = LOG_MAX_BYTES,
                                    int generations = LOG_GENERATIONS, bool tee = true);

/// The current log file, or empty before setup_logging.
std::filesystem::path current_log_path();

/// One line at INFO / ERROR. `message` may span several lines; ill-formed UTF-8 is replaced.
void log_info(std::string_view message);
void log_error(std::string_view message);
/// An INFO line on behalf of another writer, under its name (the tee's lines carry the
/// tee's name whichever thread passes them on).
void log_info_as(std::string_view thread, std::string_view message);

/// Drains the standard-error tee into the terminal and the log and closes the log file.
/// Call before leaving through _exit, which skips the drain that std::exit runs.
void close_logging();

/// The calling thread's own name, or absent when it never got one (threads inherit the
/// program's name until they set theirs).
std::optional<std::string> own_thread_name();
/// The name log lines print: own_thread_name, "main" for the unnamed main thread,
/// "thread-<tid>" for other unnamed threads.
std::string log_thread_name();

/// The start-up line: "start <app> <version> pid=<pid> argv=['a', 'b']", each argument
/// quoted the way Python prints a string.
std::string start_message(std::string_view app, std::string_view version, long pid,
                          const std::vector<std::string>& args);

// ---- for the fault handler (async-signal-safe) ----

/// Appends one line at `level` with thread name `thread` straight to the log file, without
/// locks, allocation or rotation. For the fatal-signal handler only; no-op without a log.
void log_line_signal_safe(const char* level, const char* thread, const char* text, size_t n);

}  // namespace ov
