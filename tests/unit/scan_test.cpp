// The scan end to end over real audio made by ffmpeg, and the command line around it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <thread>

#include "core/common/app.h"
#include "core/scan/progress.h"
#include "core/scan/scan.h"
#include "core/scan/tags_file.h"
#include "api_client.h"
#include "app_launch.h"
#include "fixtures/fixtures.h"
#include "platform/process.h"

using namespace ov;
namespace fs = std::filesystem;

namespace {

// path -> (size, mtime) of everything under a folder, links not followed.
std::map<std::string, std::pair<uintmax_t, long long>> snapshot(const fs::path& root) {
  std::map<std::string, std::pair<uintmax_t, long long>> m;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    m[e.path().string()] = {static_cast<uintmax_t>(st.st_size), static_cast<long long>(st.st_mtim.tv_nsec) + st.st_mtim.tv_sec * 1000000000LL};
  }
  return m;
}

class ScanLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib_ = new ovt::TempDir();
    auto& t = *lib_;
    ovt::make_audio(t / "Artist - Song.mp3", {.format = "mp3", .kbps = 320, .seconds = 3});
    fs::copy_file(t / "Artist - Song.mp3", t / "Artist - Song (1).mp3");
    ovt::make_audio(t / "sub/Artist - Song.mp3", {.format = "mp3", .kbps = 128, .seconds = 3});
    ovt::make_audio(t / "Artist - Song (Dirty Intro) 8A 124.mp3", {.format = "mp3", .kbps = 192, .tone_hz = 550});
    ovt::make_audio(t / "Other - Tune.flac", {.format = "flac", .tone_hz = 660});
    ovt::make_audio(t / "Other - Tune (Instrumental).m4a", {.format = "m4a", .kbps = 128, .tone_hz = 660});
    ovt::make_audio(t / "vids/Other - Tune.mp4", {.format = "mp4", .kbps = 128, .tone_hz = 660});
    ovt::write_file(t / "broken/empty.mp3", "");
    ovt::write_file(t / "broken/random.mp3", std::string(3000, '\x5a'));
    std::string mp3 = ovt::read_file(t / "Artist - Song.mp3");
    ovt::write_file(t / "broken/truncated.mp3", mp3.substr(0, 700));
    ovt::write_file(t / "broken/notes.txt", "not music");
  }
  static void TearDownTestSuite() {
    delete lib_;
    lib_ = nullptr;
  }
  static const FileRecord* find(const ScanResult& r, const std::string& rel) {
    for (auto& x : r.records)
      if (x.path == (lib_->path / rel).string()) return &x;
    return nullptr;
  }
  static ovt::TempDir* lib_;
};
ovt::TempDir* ScanLibrary::lib_ = nullptr;

std::set<std::string> all_choices() { return {FIND_CHOICES.begin(), FIND_CHOICES.end()}; }

}  // namespace

TEST_F(ScanLibrary, RecordsGroupsAndCache) {
  ovt::TempDir cache;
  auto before = snapshot(lib_->path);
  ScanOptions o;
  o.find = all_choices();
  o.min_kbps = 256;
  o.progress = false;
  o.cache_home = cache.path;
  auto r = scan(lib_->path.string(), o);
  ASSERT_EQ(r.records.size(), 10u);
  // Walk order: the root's files by name, then folders in name order.
  EXPECT_EQ(r.records[0].name, "Artist - Song (1).mp3");
  EXPECT_EQ(r.records[4].name, "Other - Tune.flac");
  EXPECT_EQ(r.records[5].name, "empty.mp3");

  auto* song = find(r, "Artist - Song.mp3");
  ASSERT_TRUE(song);
  EXPECT_EQ(song->quality, "320 kbps CBR");
  EXPECT_EQ(*song->kbps, 320);
  EXPECT_EQ(song->artist, "Artist");
  auto* copy = find(r, "Artist - Song (1).mp3");
  EXPECT_EQ(copy->exact_dupe_of, song->path);
  EXPECT_FALSE(song->exact_dupe_of);
  ASSERT_EQ(r.exact_groups.size(), 1u);

  auto* low = find(r, "sub/Artist - Song.mp3");
  EXPECT_EQ(low->lower_quality_than, r.records[r.version_groups[0][0]].path);
  EXPECT_TRUE(low->below_min);
  auto* intro = find(r, "Artist - Song (Dirty Intro) 8A 124.mp3");
  EXPECT_EQ(intro->labels, std::vector<std::string>{"dirty-intro"});
  EXPECT_EQ(intro->hits, (std::vector<std::string>{"intros", "dirty-intro"}));
  EXPECT_EQ(*intro->bpm, 124);
  EXPECT_EQ(*intro->key, "8A");
  EXPECT_TRUE(intro->multi_version);
  EXPECT_FALSE(intro->lower_quality_than);  // labels differ from the head's

  auto* flac = find(r, "Other - Tune.flac");
  EXPECT_EQ(flac->quality, "lossless");
  EXPECT_EQ(*flac->kbps, 9999);
  auto* m4a = find(r, "Other - Tune (Instrumental).m4a");
  ASSERT_TRUE(m4a->kbps);
  EXPECT_GT(*m4a->kbps, 32);
  EXPECT_EQ(m4a->hits, std::vector<std::string>{"instrumental"});
  auto* mp4 = find(r, "vids/Other - Tune.mp4");
  EXPECT_EQ(mp4->hits, std::vector<std::string>{"mp4"});
  for (const char* b : {"broken/empty.mp3", "broken/random.mp3"}) {
    auto* x = find(r, b);
    ASSERT_TRUE(x) << b;
    EXPECT_EQ(x->quality, "unknown");
    EXPECT_FALSE(x->kbps);
    EXPECT_EQ(*x->genre, "");
  }
  EXPECT_EQ(PROG.songs_total.load(), 10);
  EXPECT_EQ(PROG.seen.load(), 10);
  EXPECT_EQ(PROG.cache_hits.load(), 0);

  // Nothing in the scanned folder changed; the cache went to its own folder.
  EXPECT_EQ(snapshot(lib_->path), before);
  EXPECT_TRUE(fs::exists(cache / "scan_cache.json"));

  // A rescan answers every file from the cache with the same records.
  auto again = scan(lib_->path.string(), o);
  EXPECT_EQ(PROG.cache_hits.load(), 10);
  ASSERT_EQ(again.records.size(), r.records.size());
  for (size_t i = 0; i < r.records.size(); ++i) {
    EXPECT_EQ(again.records[i].quality, r.records[i].quality);
    EXPECT_EQ(again.records[i].bpm, r.records[i].bpm);
    EXPECT_EQ(again.records[i].key, r.records[i].key);
    EXPECT_EQ(again.records[i].genre, r.records[i].genre);
    EXPECT_EQ(again.records[i].exact_dupe_of, r.records[i].exact_dupe_of);
  }
  EXPECT_FALSE(PROG.slow_drive.load());
}

TEST_F(ScanLibrary, GenresOffThenOnRereads) {
  ovt::TempDir cache;
  ScanOptions o;
  o.progress = false;
  o.cache_home = cache.path;
  o.read_genres = false;
  auto r = scan(lib_->path.string(), o);
  for (auto& x : r.records) EXPECT_FALSE(x.genre) << x.path;
  o.read_genres = true;
  auto r2 = scan(lib_->path.string(), o);
  EXPECT_EQ(PROG.cache_hits.load(), 10);  // the cache answered...
  for (auto& x : r2.records) EXPECT_TRUE(x.genre) << x.path;  // ...but genres were read afresh
}

TEST_F(ScanLibrary, CancelKeepsCacheAndThrows) {
  ovt::TempDir cache;
  ScanOptions o;
  o.progress = false;
  o.cache_home = cache.path;
  CANCEL.set();
  EXPECT_THROW(scan(lib_->path.string(), o), Cancelled);
  CANCEL.clear();
  EXPECT_FALSE(fs::exists(cache / "scan_cache.json"));  // cancelled during the walk: untouched
}

TEST_F(ScanLibrary, CacheInsideTheScannedFolderIsNeverWritten) {
  auto before = snapshot(lib_->path);
  ScanOptions o;
  o.progress = false;
  o.cache_home = lib_->path / "support";
  scan(lib_->path.string(), o);
  EXPECT_EQ(snapshot(lib_->path), before);
}

TEST(Scan, EmptyAndMissingFolders) {
  ovt::TempDir t;
  ScanOptions o;
  o.progress = false;
  o.use_cache = false;
  auto r = scan(t.path.string(), o);
  EXPECT_TRUE(r.records.empty());
  EXPECT_TRUE(r.exact_groups.empty());
  EXPECT_TRUE(scan((t / "missing").string(), o).records.empty());
}

TEST(Scan, RecordsKeepWalkOrderPastTheReadersLead) {
  // The readers run a bounded distance ahead and park results in a ring; more than twice
  // that many files must still come out in walk order, each record with its own file. Every
  // folder holds the same names with other sizes, and a reader looks files up in the folder
  // it last opened: a file taken from the wrong folder shows in its size. Read afresh, then
  // answered by the cache.
  ovt::TempDir t, home;
  const int n = 2 * 4097 + 10;
  char name[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "s%04d.mp3", i % 2000);
    ovt::write_file(t / ("d" + std::to_string(i / 2000)) / name, std::string(static_cast<size_t>(i % 251 + 1), 'x'));
  }
  ScanOptions o;
  o.progress = false;
  o.cache_home = home.path;
  for (int round = 0; round < 2; ++round) {
    auto r = scan(t.path.string(), o);
    ASSERT_EQ(r.records.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      std::snprintf(name, sizeof name, "s%04d.mp3", i % 2000);
      ASSERT_EQ(r.records[i].path, (t / ("d" + std::to_string(i / 2000)) / name).string()) << "at " << i;
      ASSERT_EQ(r.records[i].size, static_cast<uint64_t>(i % 251 + 1)) << r.records[i].path << ", round " << round;
    }
    // Files of one size hold the same bytes, so each size is one exact group; hashing also
    // looks files up in the folder it last opened, and a wrong folder's file splits a group.
    std::map<uint64_t, size_t> per_size;
    for (const auto& rec : r.records) ++per_size[rec.size];
    std::map<uint64_t, size_t> grouped;
    for (const auto& g : r.exact_groups)
      for (size_t id : g) grouped[r.records[g[0]].size] += r.records[id].size == r.records[g[0]].size;
    EXPECT_EQ(r.exact_groups.size(), per_size.size()) << "round " << round;
    EXPECT_EQ(grouped, per_size) << "round " << round;
  }
  EXPECT_EQ(PROG.cache_hits.load(), n);  // the second round came from the cache
}

TEST(Scan, AColdDriveGivesTheSameRecordsAndGroups) {
  // Read from a drive whose files are not in memory, the scan asks ahead for the hash
  // windows of the files that share a size: the records and the exact groups must be those
  // of the same scan with every file in memory. Pairs of equal size, some the same bytes,
  // some differing only in the middle of a file hashed in three windows.
  ovt::TempDir t;
  std::vector<fs::path> files;
  for (int i = 0; i < 80; ++i) {
    bool big = i < 10;
    std::string bytes(big ? (2 << 20) + 4096 * i : 3000 + 17 * i, static_cast<char>('a' + i % 26));
    for (int copy = 0; copy < 2; ++copy) {
      std::string b = bytes;
      if (i % 2 && copy) b[b.size() / 2 + 10] ^= 1;  // odd pairs differ inside the middle window
      fs::path p = t / ("d" + std::to_string(i % 7)) / ("Song " + std::to_string(i) + (copy ? " copy" : "") + ".mp3");
      ovt::write_file(p, b);
      files.push_back(p);
    }
  }
  ScanOptions o;
  o.progress = false;
  o.use_cache = false;
  ScanResult warm = scan(t.path.string(), o);
  for (const auto& p : files) {
    int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  // A file system that keeps files in memory (tmpfs) cannot drop them: the comparison still
  // holds, but the cold path is not taken there. Asking the page cache alone for the head of
  // the last file tells which it is.
  bool dropped = true;
#ifdef RWF_NOWAIT
  {
    int fd = ::open(files.back().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char head[4096];
    iovec io{head, sizeof head};
    dropped = ::preadv2(fd, &io, 1, 0, RWF_NOWAIT) < 0;
    ::close(fd);
  }
#endif
  ScanResult cold = scan(t.path.string(), o);
  ColdReads reads = cold_reads();
  if (dropped) {
    EXPECT_GE(reads.cold * 4, reads.opened) << "the files came from memory: the cold path was not taken";
  }
  ASSERT_EQ(cold.records.size(), warm.records.size());
  for (size_t i = 0; i < warm.records.size(); ++i) {
    EXPECT_EQ(cold.records[i].path, warm.records[i].path);
    EXPECT_EQ(cold.records[i].exact_dupe_of, warm.records[i].exact_dupe_of) << warm.records[i].path;
  }
  EXPECT_EQ(cold.exact_groups, warm.exact_groups);
  EXPECT_EQ(warm.exact_groups.size(), 40u);  // the even pairs
}

// ---- the command line ----

namespace {
// The program running in the background, its output read as it comes.
struct Serving {
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1;
  std::string out, err;

  explicit Serving(const std::vector<std::string>& argv) {
    int o[2], e[2];
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(o[1]);
    ::close(e[1]);
    out_fd = o[0];
    err_fd = e[0];
  }
  ~Serving() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
  }
  // Reads whatever both streams have for up to `ms`; false once both are closed.
  bool read_some(int ms) {
    pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (out_fd < 0 && err_fd < 0) return false;
    if (::poll(p, 2, ms) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      } else {
        ::close(p[i].fd);
        (i == 0 ? out_fd : err_fd) = -1;
      }
    }
    return true;
  }
  // Waits up to `seconds` for `text` on standard error.
  bool wait_for_err(const std::string& text, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (err.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      if (!read_some(100)) break;
    return err.find(text) != std::string::npos;
  }
  // Reads to the end and reaps the program; its exit status, or -1 (killed at the deadline).
  int wait(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline && read_some(100)) {
    }
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (r != pid) return -1;  // still running: the destructor kills it
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

RunResult cli(std::vector<std::string> args, double limit = 120) {
  args.insert(args.begin(), ORVANTA_BINARY);
  RunOptions ro;
  ro.timeout_s = limit;
  return run_process(args, ro);
}
}  // namespace

TEST(Cli, UsageErrorsAndMissingFolders) {
  ovt::TempDir t;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--no-app"}, 1, "Give a folder when using --no-app."},
      {{(t / "nope").string(), "--no-app"}, 1, "Folder not found: " + (t / "nope").string()},
      {{"--benchmark", (t / "nope").string()}, 1, "Folder not found: " + (t / "nope").string() + ". Is the drive plugged in?"},
      {{t.path.string(), "--find", "bogus"}, 2, "Usage"},
      {{t.path.string(), "--what"}, 2, "Usage"},
      {{"--version"}, 2, "Usage"},
      {{t.path.string(), "--min-kbps", "abc"}, 2, "Usage"},
  };
  for (auto& c : cases) {
    auto r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << r.out;
  }
  auto help = cli({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Orvanta v1.9.11"), std::string::npos);
  EXPECT_NE(help.out.find("flag files below this bitrate, e.g. 320"), std::string::npos);
}

TEST(Cli, ScanWritesReportsAndSummary) {
  ovt::TempDir lib, out;
  ovt::make_audio(lib / "A - Song.mp3", {.format = "mp3", .kbps = 320});
  fs::copy_file(lib / "A - Song.mp3", lib / "A - Song copy.mp3");
  ovt::make_audio(lib / "x/A - Song (Clean Intro).mp3", {.format = "mp3", .kbps = 128, .tone_hz = 500});
  ovt::make_audio(lib / "B, the band - Tune.wav", {.format = "wav", .tone_hz = 300});
  auto r = cli({lib.path.string(), "--no-app", "--out", out.path.string(), "--min-kbps", "320", "--find", "intros"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string extra = "0.00 GB";  // two-second clips
  EXPECT_EQ(r.out, "Done: 4 files, 1 exact-dupe groups (" + extra + "), 1 multi-version songs, 1 checkbox matches, 1 below min kbps.\n"
                   "Report: " + (out / "report.html").string() + "\nCSV: " + (out / "report.csv").string() + "\n");
  EXPECT_NE(r.err.find("Scanning " + lib.path.string() + " (read-only)..."), std::string::npos);
  std::string csv = ovt::read_file(out / "report.csv");
  EXPECT_NE(csv.find("\r\n\"" + (lib / "B, the band - Tune.wav").string() + "\",,,"), std::string::npos);
  EXPECT_NE(csv.find((lib / "A - Song copy.mp3").string() + ",,,"), std::string::npos);
  EXPECT_NE(csv.find("clean-intro,intros,yes,,"), std::string::npos);
  EXPECT_NE(csv.find(",lossless,,,,,\r\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(out / "report.html"));

  // Without --no-app the reports are written and then the app serves the scan (on a port the
  // system picks) until Ctrl+C.
  // The stand-in browser learns the URL with the server's secret.
  ovt::Home browser;
  ::setenv("BROWSER", (browser.dir / "browser").c_str(), 1);
  Serving app({ORVANTA_BINARY, lib.path.string(), "--out", out.path.string(), "--port", "0"});
  ::setenv("BROWSER", "true", 1);
  const std::string running = "App running at http://127.0.0.1:";
  ASSERT_TRUE(app.wait_for_err(running, 120)) << app.err;
  int port = std::atoi(app.err.c_str() + app.err.find(running) + running.size());
  ASSERT_GT(port, 0) << app.err;
  for (int i = 0; i < 1500 && browser.urls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(browser.urls().size(), 1u) << app.err;
  ASSERT_TRUE(ovt::remember_secret_url(browser.urls()[0])) << browser.urls()[0];
  EXPECT_EQ(ovt::raw(port, "GET /progress HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n").status, 200);
  ::kill(app.pid, SIGINT);
  EXPECT_EQ(app.wait(60), 0) << app.err;
  EXPECT_NE(app.out.find("Done: 4 files"), std::string::npos) << app.out;  // a pipe: flushed at the end
  EXPECT_NE(app.err.find("Closed."), std::string::npos) << app.err;
}

TEST(Cli, ProgressLineEvery5000Files) {
  ovt::TempDir lib, out;
  for (int i = 0; i < 5001; ++i) ovt::write_file(lib / ("d" + std::to_string(i / 1000)) / ("s" + std::to_string(i) + ".mp3"), std::to_string(i));
  auto r = cli({lib.path.string(), "--no-app", "--out", out.path.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\n  scanned 5000 files...\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("scanned 10000"), std::string::npos);
  EXPECT_EQ(r.out.substr(0, 17), "Done: 5001 files,");
}
