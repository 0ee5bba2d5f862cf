/*
 * Crashes child processes on purpose and checks what they leave behind: how they ended, the
 * terminal text, the log, the thread stacks in faults.log and the marker last_crash.txt. Each
 * crashing child first points standard error at a file, then sets up logging, then installs the
 * crash handler, and the parent reads the files once the child has ended. The Guarded tests
 * instead call run_guarded and record_crash inside the test process, with logging opened and
 * closed around each test. A marker is expected for uncaught errors on the main thread or at
 * startup, not for plain signals, worker threads or requested exits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.h"
#include "core/reliability/crash.h"
#include "core/reliability/logging.h"
#include "fixtures/fixtures.h"

using namespace ov;
namespace fs = std::filesystem;

namespace {

// A missing file reads as "", the same as an empty one. Checks that must tell the two apart use
// fs::exists.
std::string text_of(const fs::path& p) { return fs::exists(p) ? ovt::read_file(p) : ""; }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

enum class Crash { BadAddress, Abort, Fpe, ThrowOnMain, ThrowOnWorker };

}  // namespace

// Outside the anonymous namespace: an exported name shows in the trace.
[[noreturn]] void ovt_throw_boom(const char* what) { throw std::runtime_error(what); }

namespace {

// An exception leaving a noexcept function is an uncaught exception: std::terminate runs
// with the stack of the throw still in place, as for one leaving main.
void throw_uncaught(const char* what) noexcept { ovt_throw_boom(what); }

// Ends the process in the given way. If a fault does not kill it, control returns to run_crash,
// whose _exit(0) makes the child count as exited and fails the test.
void crash(Crash kind) {
  switch (kind) {
    case Crash::BadAddress: {
      static volatile uintptr_t where = 16;  // near null; read at run time so nothing folds it away
      *reinterpret_cast<volatile int*>(where) = 42;
      break;
    }
    case Crash::Abort:
      std::abort();
    case Crash::Fpe:
      ::raise(SIGFPE);
      break;
    case Crash::ThrowOnMain:
      throw_uncaught("boom on main");
      break;
    case Crash::ThrowOnWorker:
      // The name must be set before the throw, since the log and faults.log are checked for it.
      // The join is never completed: std::terminate ends the whole process first.
      std::thread([] {
        pthread_setname_np(pthread_self(), "lm-worker");
        throw_uncaught("boom on worker");
      }).join();
      break;
  }
}

// Holds texts rather than paths, since the TempDir object lives only as long as run_crash.
struct CrashRun {
  ovt::ChildEnd end;
  std::string terminal, log, faults, marker;
};

CrashRun run_crash(Crash kind) {
  ovt::TempDir dir;
  CrashRun r;
  r.end = ovt::run_in_child([&] {
    // The redirect comes before setup_logging, so the file already stands as standard error when
    // logging starts. The checks expect the same text both there and in the log.
    int fd = ::open((dir / "terminal.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
    setup_logging(dir / "logs");
    install_crash_handler(dir / "home", dir / "logs");
    // A bystander thread: its stack must be in faults.log too.
    std::atomic<bool> ready{false};
    std::thread([&ready] {
      pthread_setname_np(pthread_self(), "lm-idle");
      // Set only after the thread has its name, so the crash cannot come before "lm-idle" can show
      // in the trace.
      ready = true;
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }).detach();
    while (!ready) std::this_thread::yield();
    std::fprintf(stderr, "last words before the crash\n");
    // No newline on purpose: an unfinished last line must also reach the terminal file and the log
    // before the process dies.
    std::fprintf(stderr, "and half a line");
    crash(kind);
    ::_exit(0);
  });
  r.terminal = text_of(dir / "terminal.txt");
  r.log = text_of(dir / "logs/lumeset.log");
  r.faults = text_of(dir / "logs/faults.log");
  r.marker = text_of(dir / "home/last_crash.txt");
  return r;
}

}  // namespace

TEST(Crash, FatalFaultsAndUncaughtExceptions) {
  struct Case {
    const char* name;
    Crash kind;
    int signal;
    const char* log_has;
    // The main thread goes by "main" in the log but by "unit_tests" in faults.log. The quotes are
    // part of the expected text.
    const char* crashing_thread;
    // True only for the exception on the main thread: neither a plain signal nor a worker's
    // exception leaves a marker.
    bool marker;
  } cases[] = {
      {"bad address", Crash::BadAddress, SIGSEGV, "ERROR main fatal signal SIGSEGV", "\"unit_tests\"", false},
      {"abort", Crash::Abort, SIGABRT, "ERROR main fatal signal SIGABRT", "\"unit_tests\"", false},
      {"raised SIGFPE", Crash::Fpe, SIGFPE, "ERROR main fatal signal SIGFPE", "\"unit_tests\"", false},
      {"throw on main", Crash::ThrowOnMain, SIGABRT, "ERROR main CRASH in main\nstd::runtime_error: boom on main",
       "\"unit_tests\"", true},
      {"throw on a worker", Crash::ThrowOnWorker, SIGABRT,
       "ERROR lm-worker CRASH in thread lm-worker\nstd::runtime_error: boom on worker", "\"lm-worker\"", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_crash(c.kind);
    // The process still dies of the real signal.
    EXPECT_FALSE(r.end.exited);
    EXPECT_EQ(r.end.signal, c.signal);
    EXPECT_TRUE(has(r.log, c.log_has)) << r.log;
    // What was written to standard error just before reaches the terminal and the log.
    EXPECT_TRUE(has(r.terminal, "last words before the crash\n")) << r.terminal;
    EXPECT_TRUE(has(r.log, "INFO lm-stderr last words before the crash\n")) << r.log;
    EXPECT_TRUE(has(r.terminal, "and half a line")) << r.terminal;
    EXPECT_TRUE(has(r.log, "INFO lm-stderr and half a line")) << r.log;
    // The crashing thread's stack, then the other threads'.
    EXPECT_TRUE(has(r.faults, "fatal signal")) << r.faults;
    // Asks for a thread number and name, then an address in brackets on the very next line. [^\n]*
    // cannot cross a line end, so a header without a stack under it fails.
    EXPECT_TRUE(std::regex_search(r.faults, std::regex("--- crashing thread \\d+ " + std::string(c.crashing_thread) +
                                                       ":\n[^\n]*\\[0x[0-9a-f]+\\]"))) << r.faults;
    EXPECT_TRUE(has(r.faults, "\"lm-idle\":\n")) << r.faults;
    EXPECT_TRUE(has(r.faults, "=== end ===")) << r.faults;
    EXPECT_EQ(!r.marker.empty(), c.marker) << r.marker;
  }
}

TEST(Crash, MarkerOfAnUncaughtExceptionOnMain) {
  auto r = run_crash(Crash::ThrowOnMain);
  std::smatch m;
  // The first line holds date, time and the place of the crash, here "main".
  ASSERT_TRUE(std::regex_search(r.marker, m, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d main\n)"))) << r.marker;
  EXPECT_TRUE(has(r.marker, "\nstd::runtime_error: boom on main\n")) << r.marker;
  // The trace holds the stack of the throw, not only the message.
  EXPECT_TRUE(has(r.marker, "\nstd::runtime_error: boom on main\n  ")) << r.marker;
  EXPECT_TRUE(has(r.marker, "(ovt_throw_boom(char const*)+0x")) << r.marker;
  // The trace must leave out the C++ runtime's own throwing function.
  EXPECT_FALSE(has(r.marker, "__cxa_throw")) << r.marker;
  // The previous handler still printed the exception.
  EXPECT_TRUE(has(r.terminal, "terminate called after throwing an instance of 'std::runtime_error'")) << r.terminal;
  EXPECT_TRUE(has(r.log, "boom on main")) << r.log;
}

// SIGTERM is a request to stop, not a fault. The text written just before it must still arrive,
// but neither stacks nor a marker may be left.
TEST(Crash, QuitSignalStillPassesOnTheLastLines) {
  ovt::TempDir dir;
  auto end = ovt::run_in_child([&] {
    int fd = ::open((dir / "terminal.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
    setup_logging(dir / "logs");
    install_crash_handler(dir / "home", dir / "logs");
    std::fprintf(stderr, "stopping now\n");
    ::raise(SIGTERM);
    ::_exit(0);
  });
  EXPECT_EQ(end.signal, SIGTERM);
  // Compared whole, so the handler may add nothing of its own to the terminal.
  EXPECT_EQ(text_of(dir / "terminal.txt"), "stopping now\n");
  EXPECT_TRUE(has(text_of(dir / "logs/lumeset.log"), "INFO lm-stderr stopping now\n"));
  EXPECT_FALSE(fs::exists(dir / "home/last_crash.txt"));
  EXPECT_EQ(text_of(dir / "logs/faults.log"), "");  // not a fault: no stacks
}

// run_thread catches what the thread body throws and logs it, so the process goes on instead of
// ending in std::terminate.
TEST(Crash, GuardedThreadBodyIsLoggedWithoutMarker) {
  ovt::TempDir dir;
  auto end = ovt::run_in_child([&] {
    setup_logging(dir / "logs", LOG_MAX_BYTES, LOG_GENERATIONS, false);
    install_crash_handler(dir / "home", dir / "logs");
    // Linux keeps 15 bytes of a thread name, so the log shows "lm-guarded-long" for this longer
    // one.
    std::thread([] { run_thread("lm-guarded-long-name", [] { throw std::logic_error("bad state"); }); }).join();
    // Only reached if the exception stayed inside the thread.
    log_info("still running");
    ::_exit(0);
  });
  ASSERT_TRUE(end.exited);
  std::string log = text_of(dir / "logs/lumeset.log");
  EXPECT_TRUE(has(log, "ERROR lm-guarded-long CRASH in thread lm-guarded-long\nstd::logic_error: bad state")) << log;
  EXPECT_TRUE(has(log, "INFO main still running")) << log;
  EXPECT_FALSE(fs::exists(dir / "home/last_crash.txt"));
}

// Opens a fresh log for each test. TearDown closes it before the members are destroyed, so logging
// has ended by the time dir_ goes.
class Guarded : public ::testing::Test {
 protected:
  void SetUp() override { log_ = setup_logging(dir_ / "logs", LOG_MAX_BYTES, LOG_GENERATIONS, false); }
  void TearDown() override { close_logging(); }
  std::string log() const { return text_of(log_); }
  ovt::TempDir dir_;
  fs::path log_;
};

// run_guarded turns each way of leaving the operation into an exit status. Ctrl+C gives 130, the
// shell's usual 128 plus SIGINT's 2. Only real errors leave a marker, and a requested exit is
// logged only when its status is not zero.
TEST_F(Guarded, ExitStatuses) {
  fs::path home = dir_ / "home";
  struct Case {
    const char* name;
    std::function<int()> op;
    int status;
    const char* logged;  // "" when nothing must be logged at ERROR
    bool marker;
  } cases[] = {
      {"returns a status", [] { return 7; }, 7, "", false},
      {"returns zero", [] { return 0; }, 0, "", false},
      {"exit with a status", []() -> int { throw ExitRequest(3); }, 3, "ERROR main exit: 3", false},
      {"exit with zero", []() -> int { throw ExitRequest(0); }, 0, "", false},
      {"Ctrl+C", []() -> int { throw Interrupted{}; }, 130, "", false},
      {"any other error", []() -> int { throw std::runtime_error("disk gone"); }, 1,
       "ERROR main CRASH in startup\nstd::runtime_error: disk gone", true},
      {"not even a std::exception", []() -> int { throw 42; }, 1, "ERROR main CRASH in startup\nunknown exception: ",
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Marker and log are emptied before each case, or an earlier case's "ERROR" line or marker
    // would decide the next one.
    fs::remove_all(home);
    fs::resize_file(log_, 0);
    EXPECT_EQ(run_guarded(c.op, home, "Orvanta"), c.status);
    if (*c.logged) EXPECT_TRUE(has(log(), c.logged)) << log();
    else EXPECT_FALSE(has(log(), "ERROR")) << log();
    EXPECT_EQ(fs::exists(crash_marker(home)), c.marker);
  }
  // Reads the marker left by the last case of the table, so that case must stay one that leaves a
  // marker. The false keeps the file in place.
  auto marker = last_crash(home, false);
  ASSERT_TRUE(marker);
  EXPECT_TRUE(std::regex_search(*marker, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d startup\n)"))) << *marker;
}

TEST(GuardedExit, MessageGoesToStandardErrorWithStatusOne) {
  ovt::TempDir dir;
  auto end = ovt::run_in_child([&] {
    int fd = ::open((dir / "terminal.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
    setup_logging(dir / "logs", LOG_MAX_BYTES, LOG_GENERATIONS, false);
    // Given a text instead of a number, ExitRequest means status 1, with the text and a newline on
    // standard error.
    int status = run_guarded([]() -> int { throw ExitRequest(std::string("Give a folder when using --no-app.")); },
                             dir / "home", "Orvanta");
    ::_exit(status);
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(text_of(dir / "terminal.txt"), "Give a folder when using --no-app.\n");
  EXPECT_TRUE(has(text_of(dir / "logs/lumeset.log"), "ERROR main exit: Give a folder when using --no-app."));
  EXPECT_FALSE(fs::exists(dir / "home/last_crash.txt"));  // an exit is not a crash
}

TEST_F(Guarded, RecordCrashMarksOnlyWhenAsked) {
  fs::path home = dir_ / "home";
  std::string trace = record_crash("std::out_of_range", "index 9", "  frame a\n  frame b", home, "main", true);
  // The trace is "type: message", then the stack, with a newline closing each part.
  EXPECT_EQ(trace, "std::out_of_range: index 9\n  frame a\n  frame b\n");
  EXPECT_TRUE(has(log(), "ERROR main CRASH in main\nstd::out_of_range: index 9\n  frame a\n  frame b\n")) << log();
  auto marker = last_crash(home, false);
  ASSERT_TRUE(marker);
  // The date is 10 characters long, so find gives 10. Adding 10 more skips that space, the 8
  // characters of the time and the space after it, so the rest starts at position 20.
  EXPECT_EQ(marker->substr(marker->find(' ') + 10), "main\n" + trace);  // after "date time "
  // Reading with clear deletes the marker; reading again finds none.
  EXPECT_EQ(last_crash(home), marker);
  // Without the second argument last_crash clears the marker, so the read just above was the last
  // to find it.
  EXPECT_FALSE(last_crash(home));
  record_crash("E", "x", "", home, "thread lm-scan", false);
  EXPECT_FALSE(fs::exists(crash_marker(home)));
  EXPECT_TRUE(has(log(), "CRASH in thread lm-scan\nE: x")) << log();
  // A marker folder that cannot be made is ignored.
  ovt::write_file(dir_ / "file", "x");
  // "file" is a regular file, so no folder can be made below it.
  EXPECT_NO_THROW(record_crash("E", "y", "", dir_ / "file/home", "startup", true));
}

// In the message, backslashes must be doubled before quotes are escaped: \" becomes \\\". In the
// other order the backslash added for the quote would be doubled too, and the quote would end the
// AppleScript string early.
TEST(CrashAlert, ScriptEscapesQuotesAndBackslashes) {
  struct Case {
    std::string title, message, script;
  } cases[] = {
      {"Orvanta", "plain", R"(display alert "Orvanta" message "plain" as critical)"},
      {"Orvanta", R"(say "hi")", R"(display alert "Orvanta" message "say \"hi\"" as critical)"},
      {"Orvanta", R"(C:\path\")", R"(display alert "Orvanta" message "C:\\path\\\"" as critical)"},
      // The title only gets its quotes escaped.
      {R"(The "app" \ could not start)", "m", R"(display alert "The \"app\" \ could not start" message "m" as critical)"},
  };
  for (auto& c : cases) EXPECT_EQ(alert_script(c.title, c.message), c.script);
  EXPECT_NO_THROW(alert("Orvanta", "nothing happens off macOS"));
}
