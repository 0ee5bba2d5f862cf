/*
 * Checks the program's log from the single line up to the running binary. Most tests set up
 * logging in a temporary folder, write through log_info or log_error, then read the files back and
 * take the lines apart, so rollover, line format, thread names and repeated setup are judged by
 * what is on disk. The logger is one per process, so the fixture closes it after each test. The
 * remaining tests cover the log folder, the copying of an old folder, the start line, and a real
 * run whose log lies under the user's own home.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/app.h"
#include "core/reliability/crash.h"
#include "core/reliability/logging.h"
#include "platform/process.h"
#include "fixtures/fixtures.h"

using namespace ov;
namespace fs = std::filesystem;

namespace {

// Only text that ends in a newline counts as a line: "a\nb" gives just "a". A record cut off in
// the middle is therefore missing from the result.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::string text = ovt::read_file(p);
  size_t i = 0;
  for (size_t nl; (nl = text.find('\n', i)) != std::string::npos; i = nl + 1) out.push_back(text.substr(i, nl - i));
  return out;
}

struct Parsed {
  std::string level, thread, message;
};

// "2024-05-01 12:00:00,123 INFO main message"
std::optional<Parsed> parse(const std::string& line) {
  // Compiled once, since building the pattern is slow and thousands of lines are matched. The
  // thread name may hold no space, which is what separates it from the message; the message may be
  // empty. Further lines of a longer message have no time stamp and give nullopt.
  static const std::regex re(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) (INFO|ERROR) (\S+) (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return std::nullopt;
  return Parsed{m[2], m[3], m[4]};
}

class Log : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the log is closed while its folder still exists, and the
  // next test starts with no logger set up.
  void TearDown() override { close_logging(); }
  ovt::TempDir dir_;
};

}  // namespace

TEST_F(Log, RollsOverBeforeTheLimitAndKeepsFiveGenerations) {
  fs::path log = setup_logging(dir_.path, LOG_MAX_BYTES, LOG_GENERATIONS, false);
  EXPECT_EQ(log, dir_.path / "lumeset.log");
  log_info("x");
  // This holds as long as level and thread name stay the same, as they do in this test. With a
  // prefix of 34 bytes and a limit of 1,000,000, the first line takes 36, the pad is 999,929 long,
  // and its line of 999,964 fills the file exactly.
  size_t prefix = fs::file_size(log) - 2;  // everything of a line but "x\n"
  // Fill the file to exactly the limit: no rollover yet.
  std::string pad(LOG_MAX_BYTES - fs::file_size(log) - prefix - 1, 'p');
  log_info(pad);
  ASSERT_EQ(fs::file_size(log), LOG_MAX_BYTES);
  EXPECT_FALSE(fs::exists(dir_ / "lumeset.log.1"));
  // The 1,000,001st byte would come with this line: it opens a new file.
  log_info("gen-0");
  EXPECT_EQ(fs::file_size(dir_ / "lumeset.log.1"), LOG_MAX_BYTES);
  EXPECT_EQ(lines_of(log).size(), 1u);

  // Six more rollovers, each generation marked by its first line; the big line fills a
  // generation so that the next marker does not fit.
  std::string big(LOG_MAX_BYTES - 2 * prefix - 10, 'b');
  // A marker line takes prefix + 6 bytes and the big line LOG_MAX_BYTES - prefix - 9, so together
  // they end three bytes below the limit. The big line thus stays beside its marker, and the next
  // marker has to roll the file over.
  for (int g = 1; g <= 6; ++g) {
    log_info(big);
    log_info("gen-" + std::to_string(g));  // does not fit beside the big line
  }
  // After gen-6 opened the current file, .1 starts with gen-5 and .5 with gen-1. The file of gen-0
  // and the one before it have dropped off the end.
  for (int i = 1; i <= 5; ++i) {
    auto lines = lines_of(dir_ / ("lumeset.log." + std::to_string(i)));
    ASSERT_FALSE(lines.empty()) << i;
    // .1 is the newest: it starts with the marker of the generation before the current one.
    EXPECT_EQ(parse(lines.front())->message, "gen-" + std::to_string(6 - i)) << i;
  }
  EXPECT_FALSE(fs::exists(dir_ / "lumeset.log.6"));
  EXPECT_EQ(parse(lines_of(log).front())->message, "gen-6");
}

// The limit is 100 bytes, so this line fits in no file. Rolling over first would not help; it goes
// into the empty file whole, and the next line opens a new one.
TEST_F(Log, LineLongerThanTheLimitStillWritten) {
  fs::path log = setup_logging(dir_.path, 100, 2, false);
  log_info(std::string(300, 'L'));
  EXPECT_GT(fs::file_size(log), 300u);
  EXPECT_FALSE(fs::exists(dir_ / "lumeset.log.1"));  // an empty file is never rolled over
  log_info("next");
  EXPECT_EQ(lines_of(log).size(), 1u);
}

TEST_F(Log, SetupAgainDoesNotDoubleLinesAndFollowsTheNewFolder) {
  setup_logging(dir_.path, LOG_MAX_BYTES, LOG_GENERATIONS, false);
  // A second setup must replace the first; if both stayed active, the line would be written twice.
  setup_logging(dir_.path, LOG_MAX_BYTES, LOG_GENERATIONS, false);
  log_info("once");
  EXPECT_EQ(lines_of(dir_ / "lumeset.log").size(), 1u);
  fs::path other = setup_logging(dir_ / "other", LOG_MAX_BYTES, LOG_GENERATIONS, false);
  EXPECT_EQ(current_log_path(), other);
  log_info("elsewhere");
  EXPECT_EQ(lines_of(dir_ / "lumeset.log").size(), 1u);
  EXPECT_EQ(lines_of(other).size(), 1u);
}

TEST_F(Log, FollowsAFileRotatedByAnotherCopy) {
  fs::path log = setup_logging(dir_.path, LOG_MAX_BYTES, LOG_GENERATIONS, false);
  log_info("before");
  fs::rename(log, dir_ / "lumeset.log.1");  // what another running copy's rollover does
  // An open descriptor follows the renamed file, so a logger that did not look at the path again
  // would put this line into lumeset.log.1.
  log_info("after");
  EXPECT_EQ(lines_of(log).size(), 1u);
  EXPECT_EQ(parse(lines_of(log)[0])->message, "after");
}

TEST_F(Log, LineFormatLevelsAndThreadNames) {
  fs::path log = setup_logging(dir_.path, LOG_MAX_BYTES, LOG_GENERATIONS, false);
  log_info("from main");
  log_error("trace follows\n  frame 1\n  frame 2");
  log_info("bad \xff byte");
  pid_t unnamed_tid = 0;
  // Each thread is joined before the next starts, which fixes the order of the lines and makes
  // unnamed_tid ready to read.
  std::thread([] {
    pthread_setname_np(pthread_self(), "lm-test");
    log_info("from a named thread");
  }).join();
  // On Linux a new thread inherits the name of the one that made it, yet the log must show the
  // thread's own kernel id here.
  std::thread([&] {
    unnamed_tid = ::gettid();
    log_info("from an unnamed thread");
  }).join();
  auto lines = lines_of(log);
  // One line from main, three from the error, one with the bad byte and one from each thread.
  // Fatal, because fixed positions are read below.
  ASSERT_EQ(lines.size(), 7u);
  auto a = parse(lines[0]);
  ASSERT_TRUE(a) << lines[0];
  EXPECT_EQ(a->level, "INFO");
  EXPECT_EQ(a->thread, "main");
  EXPECT_EQ(a->message, "from main");
  auto b = parse(lines[1]);
  ASSERT_TRUE(b) << lines[1];
  EXPECT_EQ(b->level, "ERROR");
  EXPECT_EQ(b->message, "trace follows");
  EXPECT_EQ(lines[2], "  frame 1");  // a message keeps its own lines
  // The byte that is not valid UTF-8 is written as the three bytes of the replacement character,
  // so the log itself stays valid text.
  EXPECT_EQ(parse(lines[4])->message, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(parse(lines[5])->thread, "lm-test");
  EXPECT_EQ(parse(lines[6])->thread, "thread-" + std::to_string(unnamed_tid));
}

TEST_F(Log, ConcurrentLinesStayWhole) {
  fs::path log = setup_logging(dir_.path, LOG_MAX_BYTES, LOG_GENERATIONS, false);
  // The 2400 lines take about 243 bytes each, some 583,000 in all, which stays below the limit.
  // Larger numbers would cause a rollover, and lines moved to lumeset.log.1 would look lost.
  const int threads = 8, each = 300;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      std::string name = "lm-w" + std::to_string(t);
      pthread_setname_np(pthread_self(), name.c_str());
      for (int i = 0; i < each; ++i) log_info("w" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(200, 'z'));
    });
  for (auto& th : pool) th.join();
  std::set<std::string> seen;
  for (auto& line : lines_of(log)) {
    auto p = parse(line);
    ASSERT_TRUE(p) << line;
    // The message starts with the writer's number, so "w3 17 ..." must come from thread "lm-w3". A
    // mismatch means that parts of two lines were mixed.
    EXPECT_EQ(p->thread, "lm-" + p->message.substr(0, p->message.find(' ')));
    // insert answers false for a message already seen, which catches lines written twice; the
    // count after the loop catches lost ones.
    EXPECT_TRUE(seen.insert(p->message).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * each));
}

TEST_F(Log, NothingWrittenWithoutSetup) {
  log_info("dropped");  // must not throw nor write anywhere
  EXPECT_TRUE(current_log_path().empty());
}

// The name passed in must not change the folder here.
TEST(LogDir, SameFolderWhateverTheNameOffMacOs) {
  EXPECT_EQ(log_dir("Orvanta"), home_dir() / ".local/state/lumeset/logs");
  EXPECT_EQ(log_dir("Something"), home_dir() / ".local/state/lumeset/logs");
}

TEST(LogDir, MigrateCopiesOnceAndNeverOverwrites) {
  ovt::TempDir t;
  ovt::write_file(t / "old/a.log", "old a");
  ovt::write_file(t / "old/sub/b.log", "old b");
  migrate_dir(t / "old", t / "new");
  EXPECT_EQ(ovt::read_file(t / "new/a.log"), "old a");
  EXPECT_EQ(ovt::read_file(t / "new/sub/b.log"), "old b");
  EXPECT_TRUE(fs::exists(t / "old/a.log"));  // never deletes

  ovt::write_file(t / "new/a.log", "newer");
  ovt::write_file(t / "old/c.log", "old c");
  // The existing target folder stops the whole copy, not just the files already in it: the changed
  // a.log survives and the new c.log is not brought over.
  migrate_dir(t / "old", t / "new");  // the new folder exists: nothing happens
  EXPECT_EQ(ovt::read_file(t / "new/a.log"), "newer");
  EXPECT_FALSE(fs::exists(t / "new/c.log"));

  migrate_dir(t / "missing", t / "other");  // no old folder: nothing, no failure
  EXPECT_FALSE(fs::exists(t / "other"));
  ovt::write_file(t / "file", "x");
  // A folder cannot be made below a regular file. The call must return without throwing, so a
  // failed copy cannot stop the caller.
  migrate_dir(t / "old", t / "file/below");  // impossible target: ignored
}

TEST(LogStart, ArgumentsPrintedAsAPythonList) {
  struct Case {
    std::vector<std::string> args;
    std::string list;
  } cases[] = {
      {{}, "[]"},
      {{"--desktop"}, "['--desktop']"},
      {{"/Music/DJ's", "--min-kbps", "320"}, "[\"/Music/DJ's\", '--min-kbps', '320']"},
      {{"both ' and \""}, "['both \\' and \"']"},
      {{"back\\slash", "tab\there", "new\nline"}, "['back\\\\slash', 'tab\\there', 'new\\nline']"},
      {{"Beyonc\xC3\xA9", "nb\xC2\xA0sp", "bell\x07"}, "['Beyonc\xC3\xA9', 'nb\\xa0sp', 'bell\\x07']"},
      {{"raw\xFF"}, "['raw\\udcff']"},
  };
  for (auto& c : cases)
    EXPECT_EQ(start_message("Orvanta", "1.9.11", 4242, c.args), "start Orvanta 1.9.11 pid=4242 argv=" + c.list);
}

TEST(LogProgramEntry, StartLineExitMessageAndTeeInTheLog) {
  // The log of the real program, not of a temporary folder, so earlier runs may have left lines in
  // it.
  fs::path log = log_dir(APP_NAME) / "lumeset.log";
  RunOptions ro;
  ro.timeout_s = 60;
  auto r = run_process({ORVANTA_BINARY, "--no-app", "--min-kbps", "7"}, ro);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Give a folder when using --no-app.\n");
  EXPECT_EQ(r.out, "");
  std::string text = ovt::read_file(log);
  std::smatch m;
  // The unusual arguments help to find this run's start line among others. The match points into
  // text, which must therefore outlive m.
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(INFO main start Orvanta 1\.9\.11 pid=(\d+) argv=\['--no-app', '--min-kbps', '7'\]\n)")))
      << text;
  // Only what follows the start line is searched, so a message from before it cannot satisfy the
  // checks.
  std::string after = text.substr(static_cast<size_t>(m.position(0)));
  EXPECT_NE(after.find(" ERROR main exit: Give a folder when using --no-app.\n"), std::string::npos) << after;
  // The same message appears twice: once logged as the reason for the exit, and once because
  // whatever goes to stderr is also copied into the log.
  EXPECT_NE(after.find(" INFO lm-stderr Give a folder when using --no-app.\n"), std::string::npos) << after;
  EXPECT_FALSE(fs::exists(crash_marker(app_home())));  // an exit with a message is no crash

  // With --version nothing is set up: the log does not change.
  auto size = fs::file_size(log);
  auto v = run_process({ORVANTA_BINARY, "--version"}, ro);
  EXPECT_EQ(v.status, 2);
  // An equal size is enough, since a start line would have made the file grow.
  EXPECT_EQ(fs::file_size(log), size);
}
