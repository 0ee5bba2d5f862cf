// Showing a file in the file manager: the file URI handed to FileManager1, the fall-back
// to xdg-open on the folder, and which outcomes count as shown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fixtures/fixtures.h"
#include "platform/reveal.h"

using namespace ov;
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

namespace {

TEST(Reveal, FileUriEncodesEveryOddByte) {
  // Letters, digits and the marks - _ . ~ / stay as they are; the other bytes become % and two
  // upper-case hex digits. Encoding goes byte by byte, so é, two bytes in UTF-8, gives %C3%A9.
  const std::pair<std::string, std::string> cases[] = {
      {"/Music/plain-name_1.0~x.mp3", "file:///Music/plain-name_1.0~x.mp3"},
      {"/Music/A b/c#d?e%f.mp3", "file:///Music/A%20b/c%23d%3Fe%25f.mp3"},
      {"/DJ/It's [Dirty] & 'Clean'", "file:///DJ/It%27s%20%5BDirty%5D%20%26%20%27Clean%27"},
      {"/q/\"back\\slash\",comma", "file:///q/%22back%5Cslash%22%2Ccomma"},
      {"/é/ß.flac", "file:///%C3%A9/%C3%9F.flac"},
      {std::string("/raw/\xff\xfe.mp3"), "file:///raw/%FF%FE.mp3"},  // not UTF-8: bytes kept
      {"/a/./b/../c", "file:///a/c"},
      {"/", "file:///"},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(file_uri(path), uri) << path;
  // A relative path is taken from the current folder.
  EXPECT_EQ(file_uri("x y.mp3"), file_uri((fs::current_path() / "x y.mp3").string()));
}

// Records each run and answers from a script of outcomes.
struct FakeTools {
  std::vector<Argv> runs;
  std::vector<RunOptions> opts;
  std::vector<RunResult> answers;
  ProcessRunner runner() {
    // The lambda holds a pointer to this object, so the FakeTools must outlive the runner.
    return [this](const Argv& argv, const RunOptions& o) {
      runs.push_back(argv);
      opts.push_back(o);
      RunResult r;
      // The run is already recorded here, so the first call sees size 1 and takes answers[0]. A
      // call past the end of the script gets a default RunResult, the same as missing().
      if (runs.size() <= answers.size()) r = answers[runs.size() - 1];
      return r;
    };
  }
};

RunResult ran(int status) {
  RunResult r;
  r.started = true;
  r.status = status;
  return r;
}
RunResult missing() { return {}; }
RunResult timed_out() {
  RunResult r = ran(-1);
  r.timed_out = true;
  return r;
}

TEST(Reveal, FileManagerFirstThenFolder) {
  // The apostrophe arrives as %27, so a file name cannot close the quoted string inside the array
  // text. The empty last word is the startup id that ShowItems takes.
  const Argv gdbus = {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                      "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                      "['file:///Music/My%20Songs/a%27b.mp3']", ""};
  // The folder goes over as a plain path; xdg-open on the song itself would open it in a player.
  const Argv xdg = {"xdg-open", "/Music/My Songs"};
  struct Case {
    const char* name;
    std::vector<RunResult> answers;
    std::vector<Argv> runs;
    bool shown;
  };
  // Exit status 0 from gdbus ends the search. Otherwise xdg-open runs and its outcome alone
  // decides: {ran(1), ran(4)} runs both and gives false.
  const Case cases[] = {
      {"file manager shows it", {ran(0)}, {gdbus}, true},
      {"no file manager service", {ran(1), ran(0)}, {gdbus, xdg}, true},
      {"no gdbus at all", {missing(), ran(0)}, {gdbus, xdg}, true},
      {"file manager hangs", {timed_out(), ran(0)}, {gdbus, xdg}, true},
      {"nothing can show it", {ran(1), ran(4)}, {gdbus, xdg}, false},
      {"xdg-open missing too", {missing(), missing()}, {gdbus, xdg}, false},
      {"xdg-open hangs", {ran(1), timed_out()}, {gdbus, xdg}, false},
  };
  for (const auto& c : cases) {
    FakeTools t;
    t.answers = c.answers;
    EXPECT_EQ(reveal_in_finder("/Music/My Songs/a'b.mp3", t.runner()), c.shown) << c.name;
    EXPECT_EQ(t.runs, c.runs) << c.name;
    for (const auto& o : t.opts) EXPECT_GT(o.timeout_s, 0) << c.name << ": every run has a time limit";
  }
}

// The real runner with stand-in tools on PATH: arguments arrive as separate words, untouched
// by any shell, and a failing tool is not taken for success.
TEST(Reveal, RunsTheToolsFoundOnPath) {
  ovt::TempDir t;
  fs::create_directories(t / "bin");
  // Writes a script that appends its arguments to one shared file, a line each, then --- and exits
  // with the given status. Appending keeps the calls of both tools in order.
  auto tool = [&](const std::string& name, int status) {
    fs::path p = t / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << (t / "calls").string()
                     << "'\necho --- >> '" << (t / "calls").string() << "'\nexit " << status << "\n";
    ::chmod(p.c_str(), 0755);
  };
  // Copied into a string, since setenv may invalidate the pointer getenv returned.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (t / "bin").c_str(), 1);
  std::string song = (t / "My $(Songs)/a;b.mp3").string();

  tool("gdbus", 1);
  tool("xdg-open", 0);
  bool shown = reveal_in_finder(song);
  std::string calls = ovt::read_file(t / "calls");
  fs::remove(t / "calls");
  // Overwrites the earlier script; gdbus still exits 1, so both tools now fail.
  tool("xdg-open", 3);
  bool failed = reveal_in_finder(song);
  ::setenv("PATH", old_path.c_str(), 1);

  EXPECT_TRUE(shown);
  EXPECT_FALSE(failed);
  std::string uri = file_uri(song);
  EXPECT_NE(uri.find("/My%20%24%28Songs%29/a%3Bb.mp3"), std::string::npos) << uri;
  // gdbus exits 1, so both calls are there. The blank line before the first --- is its empty last
  // argument.
  EXPECT_EQ(calls, "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
                   "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n['" +
                       uri + "']\n\n---\n" + (t / "My $(Songs)").string() + "\n---\n");
}

}  // namespace
