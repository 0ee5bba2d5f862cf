// Fake-320 detection: the verdict rules as tables of levels, the verdict file, and real
// measurements of MP3s made by ffmpeg (honest 320s, upscaled 128s, low-passed sources).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/common/app.h"
#include "core/scan/fake320.h"
#include "core/scan/progress.h"
#include "fixtures/fixtures.h"
#include "platform/ffmpeg.h"
#include "platform/process.h"

using namespace ov;
namespace fs = std::filesystem;
using W = std::vector<double>;

TEST(Fake320Rules, WindowVerdicts) {
  struct Case {
    W levels;
    std::optional<std::string> verdict;
  } cases[] = {
      {{-60, -65, -95, -99, -100, -100}, "fake"},    // first empty band starts at 17 kHz
      {{-60, -62, -64, -66, -68, -95}, "unsure"},    // only band F empty
      {{-60, -61, -72, -83, -84, -85}, "fake"},      // slide rule: B->C and C->D drop 11 dB
      {{-60, -61, -62, -63, -64, -65}, "real"},
      {{-80, -81, -82, -83, -84, -85}, std::nullopt}, // band A too quiet
      {{-60, -62, -64}, std::nullopt},               // incomplete
      {{-60, -89, -120, -120, -120, -120}, "fake"},  // cut at 16 kHz
      {{-60, -62, -64, -66, -88, -120}, "fake"},     // at -88 the band counts as empty: 19 kHz
      {{-60, -62, -64, -66, -87.9, -90}, "unsure"},  // 19 kHz band just above the floor
      {{-70, -80, -81, -82, -83, -84}, "real"},      // one big step only
      {{-60, -62, -64, -66, -70, -80}, "real"},      // two 4+ steps, not 9
      {{-60, -60, -60, -69, -78, -79}, "fake"},      // steps 0,0,9,9: from k=C both drops reach 9
      {{-60, -60, -60, -68.9, -78, -79}, "real"},    // steps 0,0,8.9,9.1: no two drops of 9 in a row
  };
  for (auto& c : cases) {
    EXPECT_EQ(window_verdict(c.levels), c.verdict) << ::testing::PrintToString(c.levels);
  }
}

TEST(Fake320Rules, FileVerdicts) {
  W fake = {-60, -65, -95, -99, -100, -100}, real = {-60, -61, -62, -63, -64, -65},
    unsure = {-60, -62, -64, -66, -68, -95}, quiet = {-80, -80, -80, -80, -80, -80};
  struct Case {
    std::vector<W> windows;
    const char* verdict;
  } cases[] = {
      {{}, "unsure"},
      {{fake, fake}, "fake"},
      {{real, real}, "real"},
      {{fake, real, fake}, "unsure"},  // a real window vetoes
      {{fake, quiet, fake}, "fake"},
      {{real, unsure, real}, "real"},
      {{fake, unsure}, "unsure"},
      {{fake, unsure, fake}, "fake"},
      {{quiet, quiet, quiet}, "unsure"},
      {{fake}, "unsure"},
  };
  for (auto& c : cases) EXPECT_EQ(verdict320(c.windows), c.verdict) << ::testing::PrintToString(c.windows);
}

TEST(Fake320Rules, WindowStarts) {
  EXPECT_EQ(window_starts(4800000), (std::array<long long, 3>{24, 54, 84}));  // 120 s estimate
  EXPECT_EQ(window_starts(1200000), (std::array<long long, 3>{0, 0, 0}));     // 30 s
  EXPECT_EQ(window_starts(1600000), (std::array<long long, 3>{0, 0, 0}));     // exactly 40 s
  EXPECT_EQ(window_starts(1640000), (std::array<long long, 3>{8, 18, 28}));   // 41 s
}

TEST(Fake320Verdicts, FileRoundTripOrderAndVersion) {
  ovt::TempDir home;
  auto file = home / "fake320_cache.json";
  {
    VerdictFile vf(file);
    vf.put(VerdictFile::key_for("/m/b.mp3", 10, 7), "fake");
    vf.put(VerdictFile::key_for("/m/a.mp3", 11, 8), "real");
    vf.save();
  }
  std::string text = ovt::read_file(file);
  EXPECT_LT(text.find("b.mp3"), text.find("a.mp3"));
  EXPECT_EQ(text.substr(text.size() - 7), "\"_v\":3}");
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j[std::string("/m/b.mp3\0" "10\0" "7", 13)], "fake");
  VerdictFile again(file);
  again.load();
  ASSERT_TRUE(again.get(VerdictFile::key_for("/m/a.mp3", 11, 8)));
  EXPECT_EQ(*again.get(VerdictFile::key_for("/m/a.mp3", 11, 8)), "real");
  EXPECT_FALSE(again.get(VerdictFile::key_for("/m/a.mp3", 11, 9)));

  for (const char* body : {"{\"_v\":2,\"/x\\u000010\\u00007\":\"fake\"}", "{\"/x\\u000010\\u00007\":\"fake\"}", "nonsense", "[]"}) {
    ovt::write_file(file, body);
    VerdictFile vf(file);
    vf.load();
    EXPECT_EQ(vf.size(), 0u) << body;
  }
}

TEST(Fake320Verdicts, PrunesTheOlderHalfPastTheLimit) {
  ovt::TempDir home;
  VerdictFile vf(home / "fake320_cache.json");
  for (int i = 0; i < 400001; ++i) vf.put(VerdictFile::key_for("/m/" + std::to_string(i), 1, 1), "real");
  vf.save();
  VerdictFile again(home / "fake320_cache.json");
  again.load();
  EXPECT_EQ(again.size(), 200001u);
  EXPECT_FALSE(again.get(VerdictFile::key_for("/m/199999", 1, 1)));
  EXPECT_TRUE(again.get(VerdictFile::key_for("/m/200000", 1, 1)));
}

// ---- real measurements ----

namespace {
// Encodes white noise through `chain` (a list of ffmpeg stages) to a 320 kbps MP3.
void make_mp3(const fs::path& out, const std::string& how, double seconds = 8) {
  fs::create_directories(out.parent_path());
  std::string src = "anoisesrc=color=white:amplitude=" + std::string(how == "silent" ? "0.00001" : "0.5") +
                    ":sample_rate=44100:duration=" + std::to_string(seconds);
  fs::path tmp = out.parent_path() / ".stage.mp3";
  std::vector<std::string> base = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  auto run = [&](std::vector<std::string> a) {
    auto r = run_process(a);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  std::vector<std::string> a = base;
  a.insert(a.end(), {"-f", "lavfi", "-i", src, "-ac", "2"});
  if (how == "lowpass") a.insert(a.end(), {"-af", "lowpass=f=16000:poles=2,lowpass=f=16000:poles=2,lowpass=f=16000:poles=2"});
  if (how == "via128") {
    std::vector<std::string> b = a;
    b.insert(b.end(), {"-c:a", "libmp3lame", "-b:a", "128k", tmp.string()});
    run(b);
    a = base;
    a.insert(a.end(), {"-i", tmp.string()});
  }
  a.insert(a.end(), {"-c:a", "libmp3lame", "-b:a", "320k", "-f", "mp3", out.string()});
  run(a);
  fs::remove(tmp);
}

class Fake320Measure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ovt::TempDir();
    make_mp3(*dir_ / "real.mp3", "real");
    make_mp3(*dir_ / "via128.mp3", "via128");
    make_mp3(*dir_ / "lowpass.mp3", "lowpass");
    make_mp3(*dir_ / "silent.mp3", "silent");
    ovt::write_file(*dir_ / "garbage.mp3", std::string(200000, 'Q'));
  }
  static void TearDownTestSuite() { delete dir_; }
  static ovt::TempDir* dir_;
};
ovt::TempDir* Fake320Measure::dir_ = nullptr;

FileRecord mp3_record(const fs::path& p) {
  FileRecord r;
  r.path = p.string();
  r.name = p.filename().string();
  r.ext = ".mp3";
  r.size = fs::file_size(p);
  r.kbps = 320;
  return r;
}

// A wrapper around the real ffmpeg that counts its runs, for PWK_FFMPEG.
fs::path counting_ffmpeg(const fs::path& dir) {
  auto real = find_on_path("ffmpeg");
  fs::path w = dir / "ffmpeg";
  ovt::write_file(w, "#!/bin/sh\necho run >> '" + (dir / "runs").string() + "'\nexec '" + *real + "' \"$@\"\n");
  fs::permissions(w, fs::perms::owner_all);
  return w;
}
size_t runs(const fs::path& dir) {
  std::string s = ovt::read_file(dir / "runs");
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}
}  // namespace

TEST_F(Fake320Measure, VerdictsOfRealFiles) {
  auto ff = usable_ffmpeg();
  ASSERT_TRUE(ff) << ffmpeg_why();
  struct Case {
    const char* file;
    std::optional<std::string> verdict;
  } cases[] = {{"real.mp3", "real"}, {"via128.mp3", "fake"}, {"lowpass.mp3", "fake"}, {"silent.mp3", "unsure"},
               {"garbage.mp3", std::nullopt}};
  for (auto& c : cases) {
    auto p = *dir_ / c.file;
    auto j = judge320(p.string(), *ff, fs::file_size(p));
    EXPECT_EQ(j.verdict, c.verdict) << c.file << " " << ::testing::PrintToString(j.levels);
  }
  // The silent file measured all three windows (unsure after two).
  auto s = judge320((*dir_ / "silent.mp3").string(), *ff, fs::file_size(*dir_ / "silent.mp3"));
  EXPECT_EQ(s.levels.size(), 3u);
  auto lv = band_levels((*dir_ / "real.mp3").string(), *ff, fs::file_size(*dir_ / "real.mp3"));
  ASSERT_TRUE(lv);
  EXPECT_EQ(lv->size(), 3u);
}

TEST_F(Fake320Measure, OddNamesReachFfmpegIntact) {
  auto ff = usable_ffmpeg();
  ASSERT_TRUE(ff);
  ovt::TempDir t;
  for (std::string name : {"-leading dash.mp3", "it's \"quoted\" $HOME `x`.mp3", "caf\xC3\xA9 \xF0\x9F\x8E\xB5.mp3",
                           "a:b|c;d&e.mp3", "new\nline.mp3"}) {
    fs::copy_file(*dir_ / "via128.mp3", t / name);
    auto j = judge320((t / name).string(), *ff, fs::file_size(t / name));
    EXPECT_EQ(j.verdict, "fake") << name;
  }
}

TEST_F(Fake320Measure, MarkRecordsUsesTheVerdictFile) {
  ovt::TempDir tools, home;
  auto wrapper = counting_ffmpeg(tools.path);
  ::setenv("PWK_FFMPEG", wrapper.c_str(), 1);
  std::vector<FileRecord> recs = {mp3_record(*dir_ / "real.mp3"), mp3_record(*dir_ / "via128.mp3"),
                                  mp3_record(*dir_ / "lowpass.mp3"), mp3_record(*dir_ / "silent.mp3"),
                                  mp3_record(*dir_ / "garbage.mp3")};
  recs.push_back(recs[0]);
  recs.back().kbps = 256;  // not a candidate
  std::vector<FileRecord*> ptrs;
  for (auto& r : recs) ptrs.push_back(&r);

  PROG.eta_begin(home.path.string(), true);
  auto n = mark_fake320(ptrs, 3, home.path);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(recs[0].fake320, false);
  EXPECT_EQ(recs[1].fake320, true);
  EXPECT_EQ(recs[2].fake320, true);
  EXPECT_EQ(recs[3].fake320, false);  // unsure
  EXPECT_EQ(recs[4].fake320, false);  // failed: unsure, not stored
  EXPECT_FALSE(recs[5].fake320);
  EXPECT_EQ(PROG.pk.get(), "fake320");
  EXPECT_EQ(PROG.total.load(), 5);
  size_t first_runs = runs(tools.path);
  EXPECT_GE(first_runs, 5u + 1);  // the self-test and at least one run per file

  // Unchanged files: answered from the verdict file, except the one that failed.
  for (auto& r : recs) r.fake320.reset();
  auto again = mark_fake320(ptrs, 3, home.path);
  EXPECT_EQ(*again, 2);
  EXPECT_EQ(PROG.cached.load(), 4);
  EXPECT_EQ(recs[1].fake320, true);
  size_t second = runs(tools.path) - first_runs;
  EXPECT_EQ(second, 1u);  // only garbage.mp3 was measured again
  ::unsetenv("PWK_FFMPEG");
}

TEST_F(Fake320Measure, NoCacheWhenTheEnvironmentSaysSo) {
  ovt::TempDir home;
  ::setenv("PWK_NO_F320_CACHE", "1", 1);
  std::vector<FileRecord> recs = {mp3_record(*dir_ / "via128.mp3")};
  std::vector<FileRecord*> ptrs = {&recs[0]};
  EXPECT_EQ(mark_fake320(ptrs, 1, home.path), 1);
  ::unsetenv("PWK_NO_F320_CACHE");
  EXPECT_FALSE(fs::exists(home / "fake320_cache.json"));
}

TEST_F(Fake320Measure, UndecodableBatchTurnsTheCheckOff) {
  ovt::TempDir home;
  std::vector<FileRecord> recs;
  for (int i = 0; i < 5; ++i) {
    auto p = home / ("bad" + std::to_string(i) + ".mp3");
    ovt::write_file(p, std::string(100000 + i, 'Z'));
    recs.push_back(mp3_record(p));
  }
  std::vector<FileRecord*> ptrs;
  for (auto& r : recs) ptrs.push_back(&r);
  EXPECT_FALSE(mark_fake320(ptrs, 3, home.path));
  for (auto& r : recs) EXPECT_FALSE(r.fake320);
  EXPECT_EQ(ffmpeg_why(), "ffmpeg could not decode any of 5 files");
}

TEST_F(Fake320Measure, CancelStopsAndKeepsVerdicts) {
  ovt::TempDir home;
  std::vector<FileRecord> recs = {mp3_record(*dir_ / "real.mp3"), mp3_record(*dir_ / "via128.mp3")};
  std::vector<FileRecord*> ptrs = {&recs[0], &recs[1]};
  auto verdicts = [&] {
    VerdictFile vf(home / "fake320_cache.json");
    vf.load();
    return vf;
  };

  // Cancelled before any result is taken: no flag set, nothing stored.
  CANCEL.set();
  EXPECT_THROW(mark_fake320(ptrs, 1, home.path), Cancelled);
  CANCEL.clear();
  EXPECT_FALSE(recs[0].fake320);
  EXPECT_FALSE(recs[1].fake320);
  EXPECT_EQ(verdicts().size(), 0u);

  // Cancelled after the first verdict was taken, while the second file's measurement is held
  // back by its ffmpeg (which waits for "go", at most 150 s): the first verdict is kept, the
  // second never set.
  ovt::TempDir tools;
  auto real = find_on_path("ffmpeg");
  ASSERT_TRUE(real);
  fs::path gate = tools / "ffmpeg";
  ovt::write_file(gate, "#!/bin/sh\ncase \"$*\" in *via128*)\n  i=0\n  while [ ! -e '" + (tools / "go").string() +
                            "' ] && [ $i -lt 3000 ]; do sleep 0.05; i=$((i+1)); done;;\nesac\nexec '" + *real +
                            "' \"$@\"\n");
  fs::permissions(gate, fs::perms::owner_all);
  ::setenv("PWK_FFMPEG", gate.c_str(), 1);
  PROG.n = -1;
  std::thread canceller([&] {
    // Generous bound: the first file's real measurement may be slow on a loaded machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (PROG.n.load() != 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CANCEL.set();
    ovt::write_file(tools / "go", "");
  });
  EXPECT_THROW(mark_fake320(ptrs, 1, home.path), Cancelled);
  canceller.join();
  CANCEL.clear();
  EXPECT_EQ(recs[0].fake320, false);  // real
  EXPECT_FALSE(recs[1].fake320);      // never taken
  EXPECT_EQ(verdicts().size(), 1u);
  std::string stored = ovt::read_file(home / "fake320_cache.json");
  EXPECT_NE(stored.find("real.mp3"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("via128.mp3"), std::string::npos) << stored;

  // The next run answers the kept verdict from the file and measures only the other file.
  recs[0].fake320.reset();
  auto n = mark_fake320(ptrs, 1, home.path);
  ::unsetenv("PWK_FFMPEG");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(PROG.cached.load(), 1);
  EXPECT_EQ(recs[0].fake320, false);
  EXPECT_EQ(recs[1].fake320, true);
}

TEST(Ffmpeg, LookupAndSelfTest) {
  ovt::TempDir t;
  // A tool without the needed filters fails its self-test with a reason.
  auto fake = t / "ffmpeg-nofilters";
  ovt::write_file(fake, "#!/bin/sh\necho 'aresample'\nexit 0\n");
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("PWK_FFMPEG", fake.c_str(), 1);
  EXPECT_EQ(find_ffmpeg(), fake.string());
  EXPECT_FALSE(usable_ffmpeg());
  EXPECT_EQ(ffmpeg_why(), "ffmpeg exit 0, missing filters [" + fake.string() + "]");
  auto failing = t / "ffmpeg-fails";
  ovt::write_file(failing, "#!/bin/sh\nexit 3\n");
  fs::permissions(failing, fs::perms::owner_all);
  ::setenv("PWK_FFMPEG", failing.c_str(), 1);
  EXPECT_FALSE(usable_ffmpeg());
  EXPECT_EQ(ffmpeg_why(), "ffmpeg exit 3 [" + failing.string() + "]");
  // A path that is not executable is skipped for the next candidate.
  ovt::write_file(t / "plain", "x");
  ::setenv("PWK_FFMPEG", (t / "plain").c_str(), 1);
  EXPECT_EQ(find_ffmpeg(), find_on_path("ffmpeg"));
  ::unsetenv("PWK_FFMPEG");
  EXPECT_TRUE(usable_ffmpeg());
  EXPECT_EQ(ffmpeg_why(), "");
}
