// The tee swaps the process's standard error, so every case runs in a forked child whose
// "terminal" is a file; the parent checks the terminal file and the log afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/reliability/logging.h"
#include "core/reliability/stderr_tee.h"
#include "fixtures/fixtures.h"

using namespace ov;
namespace fs = std::filesystem;

namespace {

// Messages of the log's lines (the part after "date time,ms LEVEL thread "), with their thread.
std::vector<std::pair<std::string, std::string>> logged(const fs::path& log) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string text = fs::exists(log) ? ovt::read_file(log) : "";
  size_t i = 0;
  for (size_t nl; (nl = text.find('\n', i)) != std::string::npos; i = nl + 1) {
    std::string line = text.substr(i, nl - i);
    size_t level_end = line.find(' ', 24);
    size_t thread_end = line.find(' ', level_end + 1);
    if (line.size() < 24 || level_end == std::string::npos || thread_end == std::string::npos) continue;
    out.emplace_back(line.substr(level_end + 1, thread_end - level_end - 1), line.substr(thread_end + 1));
  }
  return out;
}

std::vector<std::string> messages(const fs::path& log) {
  std::vector<std::string> out;
  for (auto& [thread, msg] : logged(log)) out.push_back(msg);
  return out;
}

void put(const std::string& s) { (void)!::write(2, s.data(), s.size()); }

// In the child: standard error becomes a file standing in for the terminal.
void terminal_to(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 2);
  ::close(fd);
}

}  // namespace

TEST(LogTee, PartialAndBlankLinesThenExitDrains) {
  ovt::TempDir dir;
  fs::path log = dir / "logs/lumeset.log";
  auto end = ovt::run_in_child([&] {
    terminal_to(dir / "terminal.txt");
    setup_logging(dir / "logs");
    put("first line\n");
    put("\n   \n\t \n");
    std::fprintf(stderr, "part");
    drain_stderr_tee(false);
    fs::copy_file(log, dir / "snap1.log");
    std::fprintf(stderr, "ial end  \r\n");
    drain_stderr_tee(false);
    fs::copy_file(log, dir / "snap2.log");
    put("said just before exit\nno newline at the end");
    std::exit(0);  // the exit handler drains what the reader has not read yet
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  // The terminal got every byte, blank lines and all, in order.
  EXPECT_EQ(ovt::read_file(dir / "terminal.txt"),
            "first line\n\n   \n\t \npartial end  \r\nsaid just before exit\nno newline at the end");
  EXPECT_EQ(messages(dir / "snap1.log"), std::vector<std::string>{"first line"});  // "part" waits
  EXPECT_EQ(messages(dir / "snap2.log"), (std::vector<std::string>{"first line", "partial end"}));
  auto all = logged(log);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].second, "said just before exit");
  EXPECT_EQ(all[3].second, "no newline at the end");
  for (auto& [thread, msg] : all) EXPECT_EQ(thread, "lm-stderr");
}

TEST(LogTee, ConcurrentWritersGiveWholeLinesOnce) {
  ovt::TempDir dir;
  fs::path log = dir / "logs/lumeset.log";
  const int threads = 6, each = 300;
  auto end = ovt::run_in_child([&] {
    terminal_to(dir / "terminal.txt");
    setup_logging(dir / "logs");
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([t] {
        for (int i = 0; i < each; ++i) {
          if (i % 2) put("w" + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(100, 'x') + "\n");
          else std::fprintf(stderr, "w%d line %d %s\n", t, i, std::string(100, 'y').c_str());
        }
      });
    for (auto& th : pool) th.join();
    close_logging();  // the drain for code that leaves through _exit
    ::_exit(0);
  });
  ASSERT_TRUE(end.exited);
  static const std::regex whole(R"(w\d line \d+ (x{100}|y{100}))");
  std::map<std::string, int> count;
  for (auto& msg : messages(log)) ++count[msg];
  EXPECT_EQ(count.size(), static_cast<size_t>(threads * each));
  for (auto& [msg, n] : count) {
    EXPECT_EQ(n, 1) << msg;  // the logger never writes to standard error: no echo
    EXPECT_TRUE(std::regex_match(msg, whole)) << msg;
  }
  std::string term = ovt::read_file(dir / "terminal.txt");
  EXPECT_EQ(std::count(term.begin(), term.end(), '\n'), threads * each);
}

TEST(LogTee, ExitThroughUnderscoreExitAfterCloseLogging) {
  ovt::TempDir dir;
  auto end = ovt::run_in_child([&] {
    terminal_to(dir / "terminal.txt");
    setup_logging(dir / "logs");
    put("bringing the other copy forward\n");
    close_logging();
    put("after close goes to the terminal only\n");
    ::_exit(3);
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.status, 3);
  EXPECT_EQ(ovt::read_file(dir / "terminal.txt"),
            "bringing the other copy forward\nafter close goes to the terminal only\n");
  EXPECT_EQ(messages(dir / "logs/lumeset.log"), std::vector<std::string>{"bringing the other copy forward"});
}
