// The background cue index: the pass over small ID3-tagged files (no audio needed for the
// markers) with its reads counted through the reader seam, the cache that answers a second
// pass, a file that could not be read (unknown, never cached), a stop before the next file,
// the clean-up check answered from the index; then through the real server: /rows and
// /data?full=1 hammered while the pass writes rows, and a new scan that stops the pass.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "api_client.h"
#include "core/common/app.h"
#include "core/results/result_view.h"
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

  CountingReader second_reads;
  Pass second = pass(second_reads);
  EXPECT_TRUE(second.reads.empty());
  EXPECT_EQ(second.rows, first.rows);
  EXPECT_EQ(second.status.with_cues, 2);

  fs::last_write_time(files[1], fs::last_write_time(files[1]) + std::chrono::seconds(2));
  CountingReader third_reads;
  Pass third = pass(third_reads);
  EXPECT_EQ(third.reads, std::vector<std::string>{files[1].string()});
  EXPECT_EQ(third.rows, first.rows);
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
