/*
 * Checks what leaves the machine in a diagnostics report. redact() is tried on single strings,
 * first in full and then with paths kept, and tail() on small log files. The fixture tests then
 * log real lines and build whole reports with diagnostics(), which are split into lines and
 * compared by position. Two things outlive a single test and are put back: the HOME variable,
 * which decides what becomes a tilde, and the crash marker under app_home().
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/common/app.h"
#include "core/reliability/crash.h"
#include "core/reliability/diagnostics.h"
#include "core/reliability/logging.h"
#include "fixtures/fixtures.h"

using namespace ov;
namespace fs = std::filesystem;

namespace {

// Sets HOME for one test and puts the test runner's back afterwards.
class HomeIs {
 public:
  // The old value is copied into old_ before setenv runs, because the pointer from getenv may not
  // survive the change.
  explicit HomeIs(const char* home) : old_(std::getenv("HOME")) { ::setenv("HOME", home, 1); }
  ~HomeIs() { ::setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A final newline adds no empty last entry, but blank lines in the middle are kept: "a\n\nb\n"
// gives "a", "", "b". The report tests rely on both, for the blank line after the crash marker and
// for lines.back() being the newest log line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  for (size_t nl; (nl = text.find('\n', i)) != std::string::npos; i = nl + 1) out.push_back(text.substr(i, nl - i));
  if (i < text.size()) out.push_back(text.substr(i));
  return out;
}

}  // namespace

// The expected texts pin the order of the steps. With HOME at /Users/dj, a file deep in the home
// folder must come out as "~<path>"; if paths were replaced before the home folder, the tilde
// would be lost and only "<path>" would remain.
TEST(Redact, PrivateDataReplacedInOrder) {
  HomeIs home("/Users/dj");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"mail dj.name+tag@example.co.uk now", "mail <email> now"},
      {"jos\xC3\xA9@exemple.fr", "<email>"},  // \w knows accented letters
      {"/Volumes/T7/Music/a.mp3", "<path>"},
      {"drive /Volumes/T7", "drive /Volumes/<drive>"},
      {"/Volumes/My Drive\tnext", "/Volumes/<drive>\tnext"},  // a drive name runs to the tab
      {"/Users/dj/a.mp3", "~/<path>"},                         // directly in the home folder
      {"/Users/dj/Music/Deep/a.mp3", "~<path>"},               // the path step takes the slash
      {"/Users/alice/Music", "<path>"},
      {"/Users/alice", "/Users/<user>"},
      {"see /etc/hosts and /tmp", "see <path> and /tmp"},  // one slash is no path
      {"'/var/log/x.log' \"/a/b\"", "'<path>' \"<path>\""},
      {"a/b/c v1.2/3/x .../a/b", "a/b/c v1.2/3/x .../a/b"},  // not after a word character or dot
      {"na\xC3\xAFve\xC3\xA9/a/b", "na\xC3\xAFve\xC3\xA9/a/b"},
      {"/home/x/bob@mail.com/file", "<path>"},
      {"/Volumes/M\xC3\xBAsica/Beyonc\xC3\xA9/a.mp3", "<path>"},
      {"line1 /Volumes/T7\n/Volumes/T8/x/y", "line1 /Volumes/<drive>\n<path>"},
      {"open ~/x.mp3 y", "open ~/<path> y"},
      {"open ~/Music/x y", "open ~<path> y"},
  };
  for (auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

// With true as second argument, drive names and folders stay readable. Another user's folder then
// loses only the name, where the full redaction turns the whole of it into "<path>".
TEST(Redact, WithPathsOnlyEmailHomeAndUserNamesGo) {
  HomeIs home("/Users/dj");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/Volumes/T7/Music/a.mp3", "/Volumes/T7/Music/a.mp3"},
      {"/Users/alice/Music", "/Users/<user>/Music"},
      {"/Users/dj/Music/a.mp3", "~/Music/a.mp3"},
      {"dj@example.com at /tmp/x/y", "<email> at /tmp/x/y"},
  };
  for (auto& c : cases) EXPECT_EQ(redact(c.in, true), c.out) << c.in;
}

// With "/" as home, a plain replacement would put a tilde at the start of every absolute path, so
// such a home must be left alone in both modes.
TEST(Redact, RootHomeIsNotReplaced) {
  HomeIs home("/");
  EXPECT_EQ(redact("/a.mp3 and /x/y.mp3", true), "/a.mp3 and /x/y.mp3");
  EXPECT_EQ(redact("/x/y.mp3"), "<path>");
}

TEST(Tail, LastLinesWithoutEndsAndBadBytesReplaced) {
  ovt::TempDir t;
  ovt::write_file(t / "a.log", "one\ntwo\r\nthree\nbad \xff byte\nfive\n");
  // A lone 0xFF byte is never valid UTF-8, so it comes back as the three bytes of U+FFFD.
  EXPECT_EQ(tail(t / "a.log", 3), (std::vector<std::string>{"three", "bad \xEF\xBF\xBD byte", "five"}));
  EXPECT_EQ(tail(t / "a.log").size(), 5u);
  ovt::write_file(t / "b.log", "no end");
  EXPECT_EQ(tail(t / "b.log", 2), std::vector<std::string>{"no end"});
  ovt::write_file(t / "empty.log", "");
  EXPECT_TRUE(tail(t / "empty.log").empty());
  EXPECT_TRUE(tail(t / "missing.log").empty());
  EXPECT_TRUE(tail(t.path).empty());  // a folder cannot be read as a file
}

// The log goes to a folder of the test's own, but the crash marker lies under app_home(), outside
// it. It is removed before and after each test, so that a crash recorded by one cannot show up in
// the report of another. Logging is closed before dir_ is destroyed.
class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_logging(dir_.path, LOG_MAX_BYTES, LOG_GENERATIONS, false);
    fs::remove(crash_marker(app_home()));
  }
  void TearDown() override {
    close_logging();
    fs::remove(crash_marker(app_home()));
  }
  ovt::TempDir dir_;
};

TEST_F(Diagnostics, ReportLinesRedactedInOrder) {
  record_crash("std::runtime_error", "disk at /Volumes/T7/Music gone", "  frame", app_home(), "startup", true);
  log_info("contact me at dj@example.com");
  log_info("scanning /Volumes/T7/Music");
  // nlohmann::json keeps object keys sorted, so the report order below is alphabetical whatever
  // the order here; "scan_root" precedes "scanned_files" because an underscore sorts before "n".
  // The app and version entries go into the title line.
  nlohmann::json info = {{"app", "Orvanta"},      {"version", "1.9.11"},          {"ffmpeg", true},
                         {"serato_running", false}, {"scanned_files", 12},         {"history_sessions", 0},
                         {"scan_root", "/Volumes/T7/Music"}, {"journal", "-"}, {"log", current_log_path().string()}};
  std::string text = diagnostics(info);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto lines = split_lines(text);
  // This has to end the test on failure, since fixed positions up to 16 are read below.
  ASSERT_GE(lines.size(), 20u) << text;
  EXPECT_EQ(lines[0], "Orvanta 1.9.11 diagnostics");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(generated: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << lines[1];
  // The pattern accepts only a Linux build made with GCC or Clang.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(os: Linux-\S+  arch: \S+  C\+\+: (GCC|Clang) \d+\.\d+\.\d+  frozen: False)")))
      << lines[2];
  std::vector<std::string> expected = {"paths included: no",
                                       "ffmpeg: True",
                                       "history_sessions: 0",
                                       "journal: -",
                                       "log: <path>",
                                       "scan_root: <path>",
                                       "scanned_files: 12",
                                       "serato_running: False",
                                       "last crash: "};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[3 + i], expected[i]);
  EXPECT_TRUE(std::regex_match(lines[12], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d startup)"))) << lines[12];
  EXPECT_EQ(lines[13], "std::runtime_error: disk at <path> gone");
  EXPECT_EQ(lines[14], "  frame");
  // The marker ends with its own newline, so a blank line comes before the log part.
  EXPECT_EQ(lines[15], "");
  EXPECT_EQ(lines[16], "--- last 150 log lines ---");
  EXPECT_TRUE(std::regex_search(lines.back(), std::regex(R"(INFO main scanning <path>$)"))) << lines.back();
  EXPECT_EQ(text.find("dj@example.com"), std::string::npos);
  EXPECT_NE(text.find("contact me at <email>"), std::string::npos);
  EXPECT_TRUE(last_crash(app_home(), false));  // the report does not clear the marker
}

TEST_F(Diagnostics, PathsOnRequestAndFewerLogLines) {
  log_info("first");
  log_info("second at /Volumes/T7/Music");
  // No version is given, hence the "?" in the title. Three heading lines, the paths line, one info
  // entry, the crash line, the log heading and one log line would make nine, but the title is
  // itself one of the three headings, so eight remain.
  std::string text = diagnostics({{"scan_root", "/Volumes/T7/Music"}}, true, 1);
  auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 8u) << text;
  EXPECT_EQ(lines[0], "Orvanta ? diagnostics");
  EXPECT_EQ(lines[3], "paths included: yes (user opted in)");
  EXPECT_EQ(lines[4], "scan_root: /Volumes/T7/Music");
  EXPECT_EQ(lines[5], "last crash: none");
  EXPECT_EQ(lines[6], "--- last 1 log lines ---");
  EXPECT_TRUE(std::regex_search(lines[7], std::regex("INFO main second at /Volumes/T7/Music$"))) << lines[7];
}
