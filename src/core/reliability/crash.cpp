/*
 * Turns failures into a log entry and, for some of them, a marker file that a later start can read
 * back. Exceptions that nobody catches arrive through on_terminate, those leaving the main
 * operation through run_guarded and those leaving a thread body through run_thread; these paths
 * meet in record_crash. install_crash_handler stores the folder that record_crash falls back on
 * when its caller passes none, so a crash reported that way before installation is logged without
 * a marker. Threads share that folder, so it is read and written under g_mu.
 */
#include "core/reliability/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/reliability/faults.h"
#include "core/reliability/logging.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

std::mutex g_mu;
std::optional<fs::path> g_marker_folder;
std::terminate_handler g_previous = nullptr;
bool g_terminate_set = false;

// A name the ABI call refuses comes back unchanged, so a C symbol such as __cxa_throw keeps its
// spelling, which the search in on_terminate relies on. The buffer comes from malloc and must be
// freed here; free accepts null.
std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// "binary(_ZN2ov3fooEv+0x1a) [0x55...]" with the mangled name made readable.
std::string readable_frame(const char* sym) {
  std::string s = sym;
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol, such as "app(+0x1a) [0x55]", has nothing to demangle and is returned
  // as it is. For "app(_Z3foov+0x1a) [0x55]" open is 3 and plus is 11, so the 7 characters between
  // them become "foo()".
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  return s.substr(0, open + 1) + demangle(mangled.c_str()) + s.substr(plus);
}

void on_terminate() {
  static std::atomic<bool> entered{false};
  // Only the first entry records. A second thread terminating meanwhile, or a re-entry of this
  // handler, goes straight to the previous handler and abort().
  if (!entered.exchange(true)) {
    try {
      std::string type = "std::terminate", what = "called without an active exception";
      if (auto ep = std::current_exception()) {
        auto* ti = abi::__cxa_current_exception_type();
        type = ti ? demangle(ti->name()) : "unknown exception";
        what.clear();
        try {
          // Rethrowing gives access to what(); an exception of another type, such as a thrown int,
          // leaves the text empty.
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
      }
      // Nothing has been unwound yet, so this stack still shows where the exception came from;
      // the frames of the unwinder and this handler, up to __cxa_throw, say nothing.
      std::string stack = stack_text(2);
      auto thrown = stack.find("__cxa_throw");
      // When the name is absent, as after a direct call of std::terminate, the whole stack is
      // kept.
      if (thrown != std::string::npos) {
        auto next = stack.find('\n', thrown);
        stack = next == std::string::npos ? "" : stack.substr(next + 1);
      }
      // On Linux the main thread's id equals the process id. Only this branch asks for a marker.
      if (::gettid() == ::getpid()) {
        record_crash(type, what, stack, std::nullopt, "main", true);
      } else {
        record_crash(type, what, stack, std::nullopt, "thread " + own_thread_name().value_or("?"), false);
      }
    } catch (...) {
    }
  }
  // A terminate handler may not return: even a worker thread's exception ends the process,
  // as C++ requires. The previous handler prints the exception; abort() then brings the
  // fatal-signal handler, which writes the stacks.
  if (g_previous) g_previous();
  std::abort();
}

}  // namespace

std::string exception_type_name(const std::exception& e) { return demangle(typeid(e).name()); }

std::string stack_text(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is stack_text itself, hence the extra one: with skip 2 the text starts at frame 3.
  // Callers beyond the 64 captured frames are cut off.
  for (int i = skip + 1; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += "  ";
    out += syms ? readable_frame(syms[i]) : "?";
  }
  std::free(syms);
  return out;
}

void install_crash_handler(const fs::path& marker_folder, const std::optional<fs::path>& log_folder) {
  fs::path faults_folder;
  if (log_folder) {
    faults_folder = *log_folder;
  } else {
    fs::path log = current_log_path();
    if (log.empty()) log = setup_logging(log_dir(APP_NAME));
    faults_folder = log.parent_path();
  }
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_marker_folder = marker_folder;
    // Setting the handler twice would return on_terminate as the previous one, and it would then
    // call itself without end. Later calls therefore change the folder but leave g_previous alone.
    if (!g_terminate_set) {
      g_previous = std::set_terminate(on_terminate);
      g_terminate_set = true;
    }
  }
  install_fault_handler(faults_folder);
}

std::string record_crash(const std::string& type, const std::string& error, const std::string& stack,
                         const std::optional<fs::path>& marker_folder, const std::string& place, bool mark) {
  std::string trace = type + ": " + error + "\n";
  if (!stack.empty()) trace += stack + "\n";
  std::string body = trace;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  log_error("CRASH in " + place + "\n" + body);
  std::optional<fs::path> folder = marker_folder;
  if (!folder) {
    // The lock covers just the copy of the folder; the file work below runs without it.
    std::lock_guard<std::mutex> lock(g_mu);
    folder = g_marker_folder;
  }
  if (folder && mark) {
    try {
      std::error_code ec;
      fs::create_directories(*folder, ec);
      std::string when = local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S");
      atomic_write(crash_marker(*folder), when + " " + place + "\n" + trace);
    } catch (...) {
    }
  }
  return trace;
}

fs::path crash_marker(const fs::path& marker_folder) { return marker_folder / "last_crash.txt"; }

std::optional<std::string> last_crash(const fs::path& marker_folder, bool clear) {
  fs::path p = crash_marker(marker_folder);
  auto text = read_whole_file(p);
  if (!text) return std::nullopt;
  // Deleting after the read makes a crash show up once. The diagnostics report passes false, so
  // making a report does not use the marker up.
  if (clear) {
    std::error_code ec;
    fs::remove(p, ec);
  }
  return display_utf8(*text);
}

std::string alert_script(const std::string& title, const std::string& message) {
  std::string m, t;
  for (char c : message) {
    if (c == '\\') m += "\\\\";
    else if (c == '"') m += "\\\"";
    else m += c;
  }
  for (char c : title) {
    if (c == '"') t += "\\\"";
    else t += c;
  }
  return "display alert \"" + t + "\" message \"" + m + "\" as critical";
}

void alert(const std::string& title, const std::string& message) {
#ifdef __APPLE__
  try {
    RunOptions ro;
    ro.timeout_s = 120;
    run_process({"osascript", "-e", alert_script(title, message)}, ro);
  } catch (...) {
  }
#else
  (void)title;
  (void)message;
#endif
}

int run_guarded(const std::function<int()>& operation, const fs::path& marker_folder, const std::string& app_name) {
  std::string type = "unknown exception", what;
  try {
    return operation();
  } catch (const ExitRequest& e) {
    // A message takes precedence over the status and answers 1. Without one the status is passed
    // on, and a status of 0 is not even logged.
    if (!e.message.empty()) {
      log_error("exit: " + e.message);
      alert(app_name, e.message);
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", e.message.c_str());
      return 1;
    }
    if (e.status != 0) log_error("exit: " + std::to_string(e.status));
    return e.status;
  } catch (const Interrupted&) {
    // By shell convention 128 plus the signal number, which is 2 for SIGINT.
    return 130;
  } catch (abi::__forced_unwind&) {
    throw;  // a thread ending through pthread_exit must finish unwinding
  } catch (const std::exception& e) {
    type = exception_type_name(e);
    what = e.what();
  } catch (...) {
  }
  // The stack is already unwound when a catch block runs, so there is none to record.
  record_crash(type, what, "", marker_folder, "startup", true);
  alert(app_name + " could not start",
        type + ": " + what + "\n\nA log was saved in ~/Library/Logs/" + app_name +
            ". Open the app again; if it keeps happening, use Help > Copy diagnostics and send it to support.");
  return 1;
}

void run_thread(const std::string& name, const std::function<void()>& body) {
  // Linux refuses names longer than 15 bytes outright, so the name is cut first:
  // "thumbnail-generator" becomes "thumbnail-gener".
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  // Null when the thread already has an alternate stack or none could be set up; remove_alt_stack
  // ignores null. Both ways out of this function must release it.
  void* alt = install_alt_stack();
  std::string type = "unknown exception", what;
  bool failed = false;
  try {
    body();
  } catch (abi::__forced_unwind&) {
    remove_alt_stack(alt);
    throw;  // pthread_exit or cancellation: a normal end of the thread, not a crash
  } catch (const std::exception& e) {
    failed = true;
    type = exception_type_name(e);
    what = e.what();
  } catch (...) {
    failed = true;
  }
  if (failed) record_crash(type, what, "", std::nullopt, "thread " + name.substr(0, 15), false);
  remove_alt_stack(alt);
}

}  // namespace ov
