// The background cue index: the pass over small ID3-tagged files (no audio needed for the
// markers) with its reads counted through the reader seam, the cache that answers a second
// pass, a file that could not be read (unknown, never cached), a stop before the next file,
// the clean-up check answered from the index; then through the real server: /rows and
// /data?full=1 hammered while the pass writes rows, and a new scan that stops the pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "api_client.h"
#include "core/common/app.h"
#include "core/results/result_view.h"
#include "core/serato/cue_cache.h"
#include "core/serato/cue_index.h"
#include "core/session/cue_cases.h"
#include "fixtures/fixtures.h"

using namespace ov;
namespace fs = std::filesystem;
using json = nlohmann::json;
using serato::CueIndex;

namespace {

serato::CueSet cues_of(int n, int loops = 0) {
  serato::CueSet s;
  for (int i = 0; i < n; ++i) s.cues.push_back({i, static_cast<uint32_t>(1000 * (i + 1)), 0xcc0000, "Cue"});
  for (int i = 0; i < loops; ++i) s.loops.push_back({i, 100, 900, 0x27aae1, false, ""});
  return s;
}

// An MP3-named file that is only an ID3 tag (with Serato's Markers2 frame when given, or a
// damaged one) and some bytes: the marker reader needs nothing more.
std::string tagged(const std::optional<serato::CueSet>& set, const std::string& filler, bool damaged = false) {
  std::vector<ovt::Frame> frames = {{"TIT2", ovt::text_body("Song", ovt::Enc::Latin1)}};
  if (damaged) frames.push_back({"GEOB", ovt::geob_body(serato::MARKERS2, std::string("\x01\x01!!not base64!!"))});
  else if (set) frames.push_back({"GEOB", ovt::geob_body(serato::MARKERS2, serato::build_geob(*set))});
  return ovt::id3_tag(frames) + filler;
}

std::shared_ptr<ResultData> doc(size_t n) {
  auto d = std::make_shared<ResultData>();
  d->files.resize(n);
  ResultTab all{"all", "All Files", {}};
  for (size_t i = 0; i < n; ++i) {
    d->files[i].name = "f" + std::to_string(i) + ".mp3";
    all.ids.push_back(static_cast<uint32_t>(i));
  }
  d->tabs = {all};
  return d;
}

// Counts the files a pass reads; the reads themselves are the real ones unless `fail` says
// a path cannot be read.
struct CountingReader {
  std::mutex mu;
  std::vector<std::string> paths;
  std::set<std::string> fail;
  CueIndex::Reader reader() {
    return [this](const std::string& p) {
      {
        std::lock_guard<std::mutex> l(mu);
        paths.push_back(p);
        if (fail.count(p)) return serato::SafeSummary{serato::summary(std::nullopt), "OSError: Input/output error", true};
      }
      return serato::safe_summary(p);
    };
  }
};

class CueIndexPass : public ::testing::Test {
 protected:
  void SetUp() override {
    // 0: three cues; 1: one cue and two loops; 2: damaged markers; 3, 4: none.
    ovt::write_file(files[0], tagged(cues_of(3), "aaaa"));
    ovt::write_file(files[1], tagged(cues_of(1, 2), "bbbbbb"));
    ovt::write_file(files[2], tagged(std::nullopt, "cc", true));
    ovt::write_file(files[3], tagged(std::nullopt, "dddd"));
    ovt::write_file(files[4], "no tag at all");
  }

  struct Pass {
    std::vector<std::string> reads;
    std::vector<json> rows;  // each row's cues field
    serato::CueIndexStatus status;
  };
  Pass pass(CountingReader& counter) {
    auto view = std::make_shared<ResultView>(doc(files.size()));
    CueIndex index(view, files.size(), [this](long long i) { return std::optional<std::string>(files[i].string()); },
                   home, counter.reader());
    index.run();
    Pass p;
    p.reads = counter.paths;
    p.status = index.status();
    view->read([&](const std::vector<ResultRow>& rows) {
      for (const auto& r : rows) p.rows.push_back(r.cues);
    });
    return p;
  }
  json cache() { return json::parse(ovt::read_file(home / serato::CUES_CACHE)); }

  ovt::TempDir dir;
  fs::path home = dir / "home";
  std::vector<fs::path> files = {dir / "a.mp3", dir / "b.mp3", dir / "c.mp3", dir / "d.mp3", dir / "e.mp3"};
};

}  // namespace

TEST_F(CueIndexPass, ASecondPassReadsNoTagsAndATouchedFileIsReadAgain) {
  CountingReader first_reads;
  Pass first = pass(first_reads);
  EXPECT_EQ(first.reads.size(), files.size());
  EXPECT_EQ(first.status.done, 5);
  EXPECT_EQ(first.status.total, 5);
  EXPECT_EQ(first.status.with_cues, 2);
  EXPECT_EQ(first.status.errors, 1);  // the damaged one
  EXPECT_TRUE(first.status.finished);
  EXPECT_EQ(first.rows[0], json({{"n", 3}, {"loops", 0}, {"dots", {{1000, "cc0000"}, {2000, "cc0000"}, {3000, "cc0000"}}}}));
  EXPECT_EQ(first.rows[1]["loops"], 2);
  for (int i : {2, 3, 4}) EXPECT_EQ(first.rows[i], json({{"n", 0}, {"loops", 0}, {"dots", json::array()}})) << i;
  EXPECT_EQ(cache()[files[0].string()][1]["cues"].size(), 3u);

  struct stat saved {};
  ASSERT_EQ(::stat((home / serato::CUES_CACHE).c_str(), &saved), 0);
  const json first_cache = cache();

  CountingReader second_reads;
  Pass second = pass(second_reads);
  EXPECT_TRUE(second.reads.empty());
  EXPECT_EQ(second.rows, first.rows);
  EXPECT_EQ(second.status.with_cues, 2);
  EXPECT_EQ(second.status.errors, 0);  // the damaged file's answer came from the cache
  // Nothing changed, so the cache file was not written again (a write renames a new one in).
  struct stat kept {};
  ASSERT_EQ(::stat((home / serato::CUES_CACHE).c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, saved.st_ino);

  fs::last_write_time(files[1], fs::last_write_time(files[1]) + std::chrono::seconds(2));
  CountingReader third_reads;
  Pass third = pass(third_reads);
  EXPECT_EQ(third.reads, std::vector<std::string>{files[1].string()});
  EXPECT_EQ(third.rows, first.rows);
  struct stat touched {};
  ASSERT_EQ(::stat(files[1].c_str(), &touched), 0);
  // The touched file's entry is new; the others are carried over as they were.
  json expect = first_cache;
  expect[files[1].string()][0] = json::array({touched.st_size, touched.st_mtim.tv_sec * 1000000000LL + touched.st_mtim.tv_nsec,
                                              touched.st_ctim.tv_sec * 1000000000LL + touched.st_ctim.tv_nsec, touched.st_ino});
  EXPECT_EQ(cache(), expect);
}

TEST_F(CueIndexPass, ADamagedOrOlderCacheIsNeverTrustedAndIsRebuilt) {
  CountingReader first_reads;
  Pass first = pass(first_reads);
  const std::string good = ovt::read_file(home / serato::CUES_CACHE);
  const json saved = cache();
  json older = json::object();  // the layout before inodes and change times were kept
  for (const auto& [path, entry] : saved.items()) older[path] = json::array({json::array({entry[0][0], entry[0][1]}), entry[1]});
  // A well-formed cache whose answer for one file is not one the index writes.
  auto with_entry = [&](const fs::path& f, const json& summary) {
    json c = saved;
    c[f.string()][1] = summary;
    return c.dump();
  };
  json three = saved[files[0].string()][1];
  json no_list = three, bad_count = three, no_secs = three;
  no_list.erase("cues");
  bad_count["n"] = "3";
  no_secs.erase("secs");
  const std::vector<std::string> all = {files[0].string(), files[1].string(), files[2].string(), files[3].string(),
                                        files[4].string()};
  struct Case {
    std::string what, text;
    std::vector<std::string> reads;
  } cases[] = {
      {"cut in half", good.substr(0, good.size() / 2), all},
      {"last byte lost", good.substr(0, good.size() - 1), all},
      {"bytes after the object", good + "{}", all},
      {"not text", std::string("\x00\x01\xff{", 4), all},
      {"an array", "[" + good + "]", all},
      {"older layout", older.dump(), all},
      {"cue list missing", with_entry(files[0], no_list), {files[0].string()}},
      {"count as text", with_entry(files[0], bad_count), {files[0].string()}},
      {"length missing", with_entry(files[0], no_secs), {files[0].string()}},
      {"cues claimed without a list", with_entry(files[3], json{{"dots", json::array()}, {"loops", 0}, {"n", 2}}),
       {files[3].string()}},
      {"an empty summary that is not an object", with_entry(files[3], json::array()), all},
  };
  for (const auto& c : cases) {
    ovt::write_file(home / serato::CUES_CACHE, c.text);
    CountingReader reads;
    Pass again = pass(reads);
    EXPECT_EQ(again.reads, c.reads) << c.what;
    EXPECT_EQ(again.rows, first.rows) << c.what;
    EXPECT_EQ(again.status.with_cues, 2) << c.what;
    EXPECT_EQ(cache(), saved) << c.what;  // rebuilt as it was
  }
}

TEST_F(CueIndexPass, AFileChangedUnderTheSameSizeAndModificationTimeIsReadAgain) {
  // "d.mp3" gains two cues in bytes of the same length, and its modification time is put back
  // (as a tag editor told to keep it does); once in place, once as a new file renamed over it.
  const std::string cued = tagged(cues_of(2), "x");
  const std::string plain = tagged(std::nullopt, std::string(cued.size() - tagged(std::nullopt, "").size(), 'd'));
  ASSERT_EQ(plain.size(), cued.size());
  for (bool in_place : {true, false}) {
    ovt::write_file(files[3], plain);
    fs::remove(home / serato::CUES_CACHE);
    CountingReader first_reads;
    EXPECT_EQ(pass(first_reads).rows[3]["n"], 0);
    struct stat before {};
    ASSERT_EQ(::stat(files[3].c_str(), &before), 0);
    const auto mtime = fs::last_write_time(files[3]);
    if (in_place) {
      ovt::write_file(files[3], cued);
    } else {
      ovt::write_file(dir / "new.mp3", cued);
      fs::rename(dir / "new.mp3", files[3]);
    }
    fs::last_write_time(files[3], mtime);
    // The change time moves with the clock's tick: an in-place rewrite waits for it to show.
    struct stat after {};
    auto changed = [&] {
      return ::stat(files[3].c_str(), &after) != 0 || after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
             after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
    };
    while (in_place && !changed()) fs::last_write_time(files[3], mtime);
    ASSERT_EQ(::stat(files[3].c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    CountingReader reads;
    Pass again = pass(reads);
    EXPECT_EQ(reads.paths, std::vector<std::string>{files[3].string()}) << in_place;
    EXPECT_EQ(again.rows[3]["n"], 2) << in_place;
    EXPECT_EQ(again.status.with_cues, 3) << in_place;
  }
}

TEST(CueCacheText, KeysWithEscapesAreFoundUnderTheirRealBytes) {
  const serato::CueSignature sig{10, 20, 30, 40};
  const std::string empty = serato::summary(std::nullopt).dump();
  // Written by the index's own writer, and as another JSON writer may escape them.
  const std::vector<std::string> paths = {"/m/12\" mix \\ b.mp3", "/m/tab\there\x01.mp3", "/m/Caf\xc3\xa9 \xf0\x9f\x8e\xb5.mp3"};
  serato::CueCacheWriter w;
  for (const auto& p : paths) w.add(p, sig, empty);
  auto cache = serato::CueCache::parse(w.finish());
  EXPECT_EQ(cache.size(), paths.size());
  for (const auto& p : paths) {
    auto hit = cache.find(p, sig);
    ASSERT_TRUE(hit) << p;
    EXPECT_EQ(hit->summary, empty);
  }
  EXPECT_FALSE(cache.find(paths[0], {10, 20, 31, 40}));
  EXPECT_FALSE(cache.find(paths[0], {10, 20, 30, 41}));

  auto other = serato::CueCache::parse(R"( { "\/m\/Caf\u00e9 \ud83c\udfb5.mp3" : [ [10, 20, 30, 40] , {"n": 0} ] } )");
  auto hit = other.find(paths[2], sig);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->summary, R"({"n": 0})");
  // A lone surrogate half is not text: the whole cache is thrown away.
  EXPECT_EQ(serato::CueCache::parse(R"({"\ud83c.mp3":[[10,20,30,40],{}]})").size(), 0u);
}

TEST(CueCacheText, ACachedCueSetReadsBackWhole) {
  // Nine cues (the rows show eight dots), names that need escapes, loops, a track colour.
  serato::CueSet set = cues_of(9, 2);
  set.cues[0].name = "Drop \"big\" \\ \x01 \xc3\xa9\xf0\x9f\x94\xa5";
  set.cues[8] = {200, 4294967295u, 0x00ff7f, ""};
  set.loops[1] = {255, 5, 6, 0xabcdef, true, "Loop \xe2\x99\xab"};
  set.color = 0x123456;
  for (double secs : {0.0, 0.5, 183.27}) {
    json summary = serato::summary(set);
    summary["secs"] = secs;
    auto back = serato::read_marks(summary.dump());
    ASSERT_TRUE(back) << secs;
    EXPECT_EQ(back->set, set);
    EXPECT_EQ(back->secs, secs);
  }
  json summary = serato::summary(set);
  summary["secs"] = 1.5;
  summary["dots"][3][0] = 1;  // dots that do not match the cues
  EXPECT_FALSE(serato::read_marks(summary.dump()));
  EXPECT_FALSE(serato::read_marks(serato::summary(std::nullopt).dump()));  // no marks: not this kind
}

TEST_F(CueIndexPass, AFileThatCannotBeReadIsUnknownAndNotCached) {
  CountingReader failing;
  failing.fail = {files[0].string()};
  auto view = std::make_shared<ResultView>(doc(files.size()));
  CueIndex index(view, files.size(), [this](long long i) { return std::optional<std::string>(files[i].string()); },
                 home, failing.reader());
  index.run();
  view->read([](const std::vector<ResultRow>& rows) {
    EXPECT_TRUE(rows[0].cues.is_null());  // unknown, not "no cues"
    EXPECT_EQ(rows[1].cues["n"], 1);
  });
  EXPECT_EQ(index.status().errors, 2);
  EXPECT_EQ(index.status().with_cues, 1);
  EXPECT_FALSE(index.fact(0, files[0].string()));
  auto cued = index.fact(1, files[1].string()), plain = index.fact(3, files[3].string());
  ASSERT_TRUE(cued && plain);
  EXPECT_TRUE(cued->marks);
  EXPECT_EQ(cued->full.loops.size(), 2u);
  EXPECT_FALSE(plain->marks);
  EXPECT_FALSE(cache().contains(files[0].string()));
  EXPECT_TRUE(cache().contains(files[2].string()));  // damaged markers are a read answer

  CountingReader next;
  Pass again = pass(next);
  EXPECT_EQ(again.reads, std::vector<std::string>{files[0].string()});
  EXPECT_EQ(again.rows[0]["n"], 3);
}

TEST_F(CueIndexPass, StopEndsThePassBeforeItsNextFileAndSavesNoCache) {
  auto view = std::make_shared<ResultView>(doc(files.size()));
  std::promise<void> entered;
  CueIndex* self = nullptr;
  CueIndex index(
      view, files.size(), [this](long long i) { return std::optional<std::string>(files[i].string()); }, home,
      [&](const std::string& p) {
        entered.set_value();
        while (!self->stopping()) std::this_thread::yield();  // holds the first file until stopped
        return serato::safe_summary(p);
      });
  self = &index;
  std::thread pass([&] { index.run(); });
  entered.get_future().wait();
  index.stop();
  EXPECT_FALSE(index.wait(std::chrono::seconds(30)));
  pass.join();
  EXPECT_EQ(index.status().done, 1);
  EXPECT_FALSE(index.status().finished);
  EXPECT_FALSE(fs::exists(home / serato::CUES_CACHE));
}

TEST_F(CueIndexPass, ARereadWhileThePassHoldsAnOlderReadWins) {
  // The pass read d.mp3 without cues; before it writes that answer, a cue copy writes cues
  // into the file and rereads it. The pass must not put its older answer back.
  auto view = std::make_shared<ResultView>(doc(files.size()));
  std::promise<void> read_old;
  std::promise<void> go;
  std::shared_future<void> go_f = go.get_future().share();
  std::atomic<int> reads_of_d{0};
  const std::string d = files[3].string();
  CueIndex index(
      view, files.size(), [this](long long i) { return std::optional<std::string>(files[i].string()); }, home,
      [&](const std::string& p) {
        serato::SafeSummary s = serato::safe_summary(p);
        if (p == d && reads_of_d.fetch_add(1) == 0) {
          read_old.set_value();
          go_f.wait();
        }
        return s;
      });
  std::thread pass([&] { index.run(); });
  read_old.get_future().wait();
  ovt::write_file(files[3], tagged(cues_of(2), "dddd"));
  index.reread({3});
  go.set_value();
  pass.join();
  EXPECT_EQ(index.full(3).cues.size(), 2u);
  view->read([&](const std::vector<ResultRow>& rows) { EXPECT_EQ(rows[3].cues["n"], 2) << rows[3].cues.dump(); });
  EXPECT_EQ(index.status().with_cues, 3);
}

TEST_F(CueIndexPass, TheCleanupCheckTakesTheIndexAnswerOnlyWhileTheFileIsUnchanged) {
  // Two songs: A kept 3, cleared "c.mp3" replaced by a folder nobody can read as a file;
  // B kept 4, cleared 0 with three cues.
  fs::remove(files[2]);
  fs::create_directory(files[2]);
  LoadedScan scan;
  scan.data = doc(files.size());
  scan.data->files[3].grp = scan.data->files[2].grp = "A";
  scan.data->files[4].grp = scan.data->files[0].grp = "B";
  scan.view = std::make_shared<ResultView>(scan.data);
  auto paths = std::make_shared<std::vector<std::string>>();
  for (const auto& f : files) paths->push_back(f.string());
  scan.scan_paths = paths;
  CountingReader reads;
  scan.cue_index = std::make_shared<CueIndex>(
      scan.view, files.size(), [&](long long i) { return scan.path(i); }, home, reads.reader());
  EXPECT_TRUE(session::cue_check(scan, {0}).indexing);
  scan.cue_index->run();

  auto c = session::cue_check(scan, {0, 2});
  EXPECT_EQ(c.files, 2);  // the cued copy, and the one that may hold cues
  EXPECT_EQ(c.lost, 2);
  EXPECT_EQ(c.copy, 1);
  EXPECT_FALSE(c.indexing);

  // Serato's cues were cleared from the copy after the pass: the file is read again.
  ovt::write_file(files[0], tagged(std::nullopt, "a much longer filler than before"));
  c = session::cue_check(scan, {0});
  EXPECT_EQ(c.files, 0);
  EXPECT_EQ(c.copy, 0);
}

namespace {

// Up to `n` files of fake songs in pairs of equal bytes, every third pair cued.
void fake_library(const fs::path& root, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    std::string bytes = tagged(i % 3 == 0 ? std::optional(cues_of(1 + i % 5)) : std::nullopt, "song " + std::to_string(i));
    ovt::write_file(root / ("Song " + std::to_string(i) + ".mp3"), bytes);
    ovt::write_file(root / ("Song " + std::to_string(i) + " (1).mp3"), bytes);
  }
}

class CueIndexApi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(s.port, 0); }
  void TearDown() override { serato::set_cue_index_reader_for_test({}); }
  json scan() { return s.post("/scan", json{{"folder", root.string()}, {"quick", true}}.dump()).j(); }

  ovt::TempDir dir;
  fs::path root = dir / "Music";
  ovt::Server s;
};

}  // namespace

TEST_F(CueIndexApi, RowsAndFullDataAreServedWhileThePassWritesRows) {
  fake_library(root, 30);
  // Each file is read only once two more replies went out, so the pass and the requests
  // interleave however fast the machine is.
  std::mutex mu;
  std::condition_variable cv;
  long long replies = 0, reads = 0;
  serato::set_cue_index_reader_for_test([&](const std::string& p) {
    {
      std::unique_lock<std::mutex> l(mu);
      long long want = 2 * ++reads;
      cv.wait_for(l, std::chrono::seconds(10), [&] { return replies >= want; });
    }
    return serato::safe_summary(p);
  });
  ASSERT_EQ(scan()["ok"], true);
  auto finished = [&] { return s.get("/cues/status").j().value("finished", false); };
  auto hammer = [&](const std::string& what) {
    while (!finished()) {
      if (what == "rows") {
        auto r = s.post("/rows", json{{"tab", "all"}, {"sk", "ncue"}}.dump()).j();
        EXPECT_EQ(r["total"], 60);
      } else {
        auto d = s.get("/data?full=1");
        EXPECT_EQ(d.status, 200);
        EXPECT_FALSE(json::parse(d.body, nullptr, false).is_discarded());
      }
      std::lock_guard<std::mutex> l(mu);
      ++replies;
      cv.notify_all();
    }
  };
  std::thread a(hammer, "rows"), b(hammer, "data"), c(hammer, "rows");
  a.join();
  b.join();
  c.join();
  auto st = s.get("/cues/status").j();
  EXPECT_EQ(st, json({{"done", 60}, {"total", 60}, {"with_cues", 20}, {"errors", 0}, {"finished", true}}));
  auto rows = s.post("/rows", json{{"tab", "all"}}.dump()).j()["rows"];
  for (const auto& r : rows) {
    int i = std::stoi(r["name"].get<std::string>().substr(5));
    EXPECT_EQ(r["cues"]["n"], i % 3 == 0 ? 1 + i % 5 : 0) << r["name"];
  }
  json cued;
  for (const auto& r : rows)
    if (r["cues"]["n"] == 3) cued = r;
  ASSERT_TRUE(cued.is_object());
  auto one = s.get("/cues/file?i=" + std::to_string(cued["i"].get<long long>())).j();
  EXPECT_EQ(one["cues"].size(), 3u);
  EXPECT_EQ(one["cues"][2]["ms"], 3000);
  EXPECT_EQ(s.get("/cues/file?i=x").j(), json({{"cues", json::array()}, {"loops", json::array()}}));
}

TEST_F(CueIndexApi, ANewScanStopsTheRunningPass) {
  fake_library(root, 3);
  std::promise<void> entered;
  std::atomic<bool> armed{true};
  App* app = s.app;
  serato::set_cue_index_reader_for_test([&](const std::string& p) {
    if (armed.exchange(false)) {
      auto index = app->state().current()->cue_index;
      entered.set_value();
      while (!index->stopping()) std::this_thread::yield();  // the first scan's pass waits here
    }
    return serato::safe_summary(p);
  });
  ASSERT_EQ(scan()["ok"], true);
  entered.get_future().wait();
  auto old = s.app->state().current()->cue_index;
  ASSERT_EQ(scan()["ok"], true);
  // The old pass ended after the file it held and was joined: only the new one may run.
  auto running = s.app->session().jobs().running();
  EXPECT_LE(std::count(running.begin(), running.end(), std::string(session::CUE_INDEX_JOB)), 1);
  EXPECT_EQ(old->status().done, 1);
  EXPECT_FALSE(old->status().finished);
  auto now = s.app->state().current()->cue_index;
  ASSERT_NE(now, old);
  EXPECT_TRUE(now->wait(std::chrono::seconds(30)));
  EXPECT_EQ(now->status().with_cues, 2);
}
