// The move journal: its lines, states computed from the disk, undo with verification and
// Serato pointed back, pruning of emptied holding folders, and start-up recovery.
#include <gtest/gtest.h>

#include "core/moves/cleanup.h"
#include "core/moves/journal.h"
#include "fixtures/fixtures.h"
#include "move_fixture.h"

using namespace ov;
using namespace ov::moves;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::string all = ovt::read_file(p), cur;
  for (char c : all) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

TEST(JournalFile, LinesKeysAndTornEnds) {
  ovt::TempDir t;
  Journal j(t / "history.jsonl");
  std::string s = j.new_session("/Music/Caf\u00e9");
  auto ids = j.record_moves(s, "b1", {{"/Music/a.mp3", "/Music/Pellwick/x/a.mp3"}, {"/Music/b.mp3", "/Music/Pellwick/x/b.mp3"}});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].substr(0, 1), "m");
  EXPECT_EQ(ids[0].substr(ids[0].size() - 2), "-0");
  EXPECT_EQ(ids[1].substr(0, ids[1].size() - 2), ids[0].substr(0, ids[0].size() - 2));
  auto lines = lines_of(j.path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("{\"type\":\"session\",\"id\":\"" + s + "\",\"root\":\"/Music/Caf\u00e9\",\"t\":\"", 0), 0u);
  EXPECT_EQ(lines[1].rfind("{\"type\":\"move\",\"id\":\"" + ids[0] + "\",\"session\":\"" + s +
                               "\",\"batch\":\"b1\",\"src\":\"/Music/a.mp3\",\"dst\":\"/Music/Pellwick/x/a.mp3\",\"t\":\"",
                           0),
            0u);
  EXPECT_EQ(j.appends(), 2);
  // A line cut by a crash: the next append starts on a line of its own, readers skip it.
  std::string whole = ovt::read_file(j.path());
  ovt::write_file(j.path(), whole + "{\"type\":\"undo\",\"id\":\"" + ids[0]);
  j.mark_relinked(s, "b1");
  auto evs = j.events();
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs.back()["type"], "relinked");
  EXPECT_EQ(lines_of(j.path()).size(), 5u);
  // Nothing to append writes nothing.
  j.mark_not_moved({});
  EXPECT_EQ(j.appends(), 3);
  // A name that is not UTF-8 keeps its bytes for undo.
  std::string raw = "/Music/bad\xff.mp3";
  auto id = j.record_move(s, "b2", raw, "/Music/Pellwick/x/bad.mp3");
  auto sessions = j.history();
  for (const auto& m : sessions.front().files)
    if (m.id == id) {
      EXPECT_EQ(m.src, raw);
    }
}

TEST(JournalHistory, StatesComeFromTheDisk) {
  ovt::TempDir t;
  Journal j(t / "history.jsonl");
  std::string old = j.new_session((t / "old").string());
  std::string s = j.new_session(t.path.string());
  auto p = [&](const std::string& n) { return (t / n).string(); };
  ovt::write_file(t / "moved.dst", "x");           // can undo
  ovt::write_file(t / "back.src", "x");            // already back
  ovt::write_file(t / "both.src", "x");            // conflict
  ovt::write_file(t / "both.dst", "y");
  ovt::write_file(t / "undone.src", "x");
  auto ids = j.record_moves(s, "b1", {{p("moved.src"), p("moved.dst")}, {p("back.src"), p("back.dst")},
                                      {p("both.src"), p("both.dst")}, {p("none.src"), p("none.dst")},
                                      {p("undone.src"), p("undone.dst")}, {p("ghost.src"), p("ghost.dst")}});
  Event ev;
  ev["type"] = "undo";
  ev["id"] = ids[4];
  ev["how"] = "moved back";
  j.append(ev);
  j.mark_not_moved({ids[5]});
  j.record_move("s-never-opened", "b9", p("moved.src"), p("moved.dst"));
  j.record_backup(s, "/Music/_Serato_", "/backups/a.zip");
  auto h = j.history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].id, s);  // newest first
  EXPECT_EQ(h[1].id, old);
  EXPECT_EQ(h[0].backups, std::vector<std::string>{"/backups/a.zip"});
  std::vector<std::string> states;
  for (const auto& m : h[0].files) states.push_back(m.state);
  EXPECT_EQ(states, (std::vector<std::string>{"can undo", "already back", "conflict", "missing", "undone"}));
  EXPECT_EQ(j.history(true)[0].files.size(), 6u);
  EXPECT_EQ(j.pending_batches(s), std::vector<std::string>{"b1"});
  EXPECT_TRUE(j.pending_batches(old).empty());
  EXPECT_EQ(j.backed_up_homes(s), std::set<std::string>{"/Music/_Serato_"});
}

class JournalUndo : public ::testing::Test {
 protected:
  ovt::SeratoLibrary lib;
  ovt::TempDir t;
  Journal j{t / "history.jsonl"};
  CleanupSeams no_backup{{}, [](const std::string&) {
                           serato::BackupResult b;
                           b.zip = "/dev/null/none.zip";
                           return b;
                         }, {}};

  std::vector<PlanItem> plan(const std::vector<std::string>& srcs, const std::string& folder = "Dupes") {
    std::vector<PlanItem> items;
    long long id = 0;
    for (const auto& s : srcs)
      items.push_back({id++, s, (lib.root / "Pellwick" / folder / fs::path(s).filename()).string()});
    return items;
  }
};

TEST_F(JournalUndo, UndoPutsFilesBackAndPointsSeratoBack) {
  std::string a = lib.song("A/one.mp3", "one"), b = lib.song("B/two.mp3", "two");
  lib.name({a, b});
  std::string s = j.new_session(lib.root.string());
  auto r = guarded_move(plan({a, b}), j, s, {}, no_backup);
  ASSERT_EQ(r.moved.size(), 2u) << r.error;
  std::string a2 = r.moved[0].dst, b2 = r.moved[1].dst;
  EXPECT_EQ(lib.database(), (std::vector<std::string>{a2, b2}));
  ovt::write_file(fs::path(a2).parent_path() / ".DS_Store", "finder");
  auto u = j.undo_session(s);
  EXPECT_TRUE(u.error.empty());
  EXPECT_EQ(u.restored, 2);
  EXPECT_EQ(u.failed, 0);
  EXPECT_EQ(u.serato, 6);  // database, crate and session entries of both files
  EXPECT_TRUE(u.warnings.empty());
  EXPECT_EQ(ovt::read_file(a), "one");
  EXPECT_EQ(ovt::read_file(b), "two");
  EXPECT_EQ(lib.database(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(lib.crate(), (std::vector<std::string>{a, b}));
  EXPECT_TRUE(lib.session_names(a));
  // The emptied holding folder went (with its .DS_Store); the Pellwick folder stays.
  EXPECT_FALSE(fs::exists(lib.root / "Pellwick" / "Dupes"));
  EXPECT_TRUE(fs::exists(lib.root / "Pellwick"));
  EXPECT_TRUE(j.pending_batches(s).empty());
  auto again = j.undo_session(s);
  EXPECT_EQ(again.restored + again.already + again.failed, 0);
}

TEST_F(JournalUndo, AlreadyBackConflictAndMissing) {
  std::string a = lib.song("a.mp3", "a"), b = lib.song("b.mp3", "b"), c = lib.song("c.mp3", "c"),
              d = lib.song("d.mp3", "d");
  lib.name({a, b, c, d});
  std::string s = j.new_session(lib.root.string());
  auto r = guarded_move(plan({a, b, c, d}), j, s, {}, no_backup);
  ASSERT_EQ(r.moved.size(), 4u);
  fs::rename(r.moved[0].dst, a);              // the user put it back by hand
  ovt::write_file(b, "someone else's b");     // a different file took the spot
  fs::remove(r.moved[2].dst);                 // deleted outside the app
  fs::copy_file(r.moved[3].dst, d);           // the same bytes at both places
  auto u = j.undo_session(s);
  EXPECT_EQ(u.already, 1);
  EXPECT_EQ(u.restored, 1);  // the identical extra copy is dropped: nothing is lost by it
  EXPECT_EQ(u.failed, 2);
  EXPECT_EQ(u.why, "file is missing (moved or deleted outside the app)");  // the latest move first
  EXPECT_EQ(ovt::read_file(b), "someone else's b");
  EXPECT_TRUE(fs::exists(r.moved[1].dst));
  EXPECT_EQ(ovt::read_file(d), "d");
  EXPECT_FALSE(fs::exists(r.moved[3].dst));
  // Serato points back at a (already back) and d, not at b.
  auto db = lib.database();
  EXPECT_EQ(db[0], a);
  EXPECT_EQ(db[1], r.moved[1].dst);
  EXPECT_EQ(db[3], d);
}

TEST_F(JournalUndo, RefusedWhileSeratoRunsAndWarnsWhenTheRelinkFails) {
  std::string a = lib.song("a.mp3", "a");
  lib.name({a});
  std::string s = j.new_session(lib.root.string());
  auto r = guarded_move(plan({a}), j, s, {}, no_backup);
  ASSERT_EQ(r.moved.size(), 1u);
  j.serato_running = [] { return true; };
  auto refused = j.undo_session(s);
  EXPECT_EQ(refused.error, SERATO_OPEN_MOVE);
  EXPECT_EQ(refused.restored, 0);
  EXPECT_TRUE(fs::exists(r.moved[0].dst));
  j.serato_running = [] { return false; };
  j.relink = [](const std::vector<serato::MovePair>&) -> serato::RelinkResult {
    throw std::system_error(EACCES, std::generic_category(), "database V2");
  };
  auto u = j.undo_session(s);
  EXPECT_EQ(u.restored, 1);
  EXPECT_EQ(u.serato, 0);
  ASSERT_EQ(u.warnings.size(), 1u);
  EXPECT_NE(u.warnings[0].find("Serato could not be pointed back"), std::string::npos);
  EXPECT_EQ(ovt::read_file(a), "a");
}

TEST_F(JournalUndo, LargeUndoWritesItsEventsInChunks) {
  std::vector<std::string> srcs;
  for (int i = 0; i < 1200; ++i) srcs.push_back(lib.song("s/" + std::to_string(i) + ".mp3", std::to_string(i)));
  std::string s = j.new_session(lib.root.string());
  auto r = execute_move(plan(srcs), &j, s, {}, no_backup);
  ASSERT_EQ(r.moved.size(), 1200u);
  long long before = j.appends();
  auto u = j.undo_session(s);
  EXPECT_EQ(u.restored, 1200);
  EXPECT_EQ(j.appends() - before, 3);  // 500, 500 and 200 undo events
  for (int i = 0; i < 1200; i += 199) EXPECT_EQ(ovt::read_file(srcs[i]), std::to_string(i));
}

TEST_F(JournalUndo, RecoveryClearsIntentsRemovesPartialsAndWaitsForSerato) {
  std::string a = lib.song("a.mp3", "a"), b = lib.song("b.mp3", "b");
  lib.name({a, b});
  std::string s = j.new_session(lib.root.string());
  auto items = plan({a, b});
  // As if killed after the intents, with a moved and a partial copy of b left behind.
  j.record_moves(s, "b1", {{a, items[0].dst}, {b, items[1].dst}});
  fs::create_directories(fs::path(items[0].dst).parent_path());
  fs::rename(a, items[0].dst);
  ovt::write_file(items[1].dst + ".lmpart", "partial");
  j.serato_running = [] { return true; };
  auto first = j.recover();
  EXPECT_TRUE(first.deferred);
  EXPECT_EQ(first.cleared, 1);
  EXPECT_EQ(first.partials, 1);
  EXPECT_EQ(lib.database()[0], a);  // Serato left alone while it runs
  for (const auto& ev : j.events()) EXPECT_NE(ev["type"], "relinked");
  j.serato_running = [] { return false; };
  auto second = j.recover();
  EXPECT_EQ(second.files, 1);
  EXPECT_EQ(second.relinked, 3);
  EXPECT_EQ(lib.database()[0], items[0].dst);
  auto third = j.recover();  // done once, never again
  EXPECT_EQ(third.files + third.cleared + third.partials, 0);
  auto h = j.history();
  ASSERT_EQ(h[0].files.size(), 1u);
  EXPECT_EQ(h[0].files[0].state, "can undo");
}

}  // namespace
