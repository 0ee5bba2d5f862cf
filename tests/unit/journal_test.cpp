// The move journal: its lines, states computed from the disk, undo with verification and
// Serato pointed back, pruning of emptied holding folders, and start-up recovery.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "core/common/text.h"
#include "core/moves/cleanup.h"
#include "core/moves/journal.h"
#include "fixtures/fixtures.h"
#include "core/moves/verified.h"
#include "move_fixture.h"

using namespace ov;
using namespace ov::moves;
namespace fs = std::filesystem;

namespace {

// Splits at each newline and drops it. A last piece with no newline still counts as a line, so a
// torn end is visible to the tests, while a closing newline adds no empty entry: "a\nb" and
// "a\nb\n" both give two lines.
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
  // Ids from one call differ only in their last two characters: the shared part starts with "m"
  // and the first id ends in "-0".
  EXPECT_EQ(ids[0].substr(0, 1), "m");
  EXPECT_EQ(ids[0].substr(ids[0].size() - 2), "-0");
  EXPECT_EQ(ids[1].substr(0, ids[1].size() - 2), ids[0].substr(0, ids[0].size() - 2));
  auto lines = lines_of(j.path());
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 is a starts-with test. It pins the key order and the unescaped é, and
  // stops at the opening quote of "t" because the time changes from run to run.
  EXPECT_EQ(lines[0].rfind("{\"type\":\"session\",\"id\":\"" + s + "\",\"root\":\"/Music/Caf\u00e9\",\"t\":\"", 0), 0u);
  EXPECT_EQ(lines[1].rfind("{\"type\":\"move\",\"id\":\"" + ids[0] + "\",\"session\":\"" + s +
                               "\",\"batch\":\"b1\",\"src\":\"/Music/a.mp3\",\"dst\":\"/Music/Pellwick/x/a.mp3\",\"t\":\"",
                           0),
            0u);
  // appends() counts writes, not lines: one for the session and one for both moves together,
  // though the file now has three lines.
  EXPECT_EQ(j.appends(), 2);
  // A line cut by a crash: the next append starts on a line of its own, readers skip it.
  std::string whole = ovt::read_file(j.path());
  // The fragment has no closing quote, brace or newline, as if the process had stopped in the
  // middle of a write.
  ovt::write_file(j.path(), whole + "{\"type\":\"undo\",\"id\":\"" + ids[0]);
  j.mark_relinked(s, "b1");
  auto evs = j.events();
  // Session, two moves and the relinked mark. The torn undo is not an event, so the first move
  // does not count as undone.
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs.back()["type"], "relinked");
  // The fragment stays in the file as a line of its own: three whole lines, the torn one, then the
  // relinked mark. Had the append been glued to the fragment, both would be unreadable.
  EXPECT_EQ(lines_of(j.path()).size(), 5u);
  // Nothing to append writes nothing.
  j.mark_not_moved({});
  // Still the session, the two moves together, and the relinked mark.
  EXPECT_EQ(j.appends(), 3);
  // A name that is not UTF-8 keeps its bytes for undo.
  std::string raw = "/Music/bad\xff.mp3";
  // The byte 0xff can't occur in UTF-8, so JSON text alone could not carry this path. The hex copy
  // beside it is what lets undo find the real file.
  auto id = j.record_move(s, "b2", raw, "/Music/Pellwick/x/bad.mp3");
  EXPECT_NE(lines_of(j.path()).back().find("\"src_hex\":\"" + hex_text(raw) + "\""), std::string::npos);
  // Both the writer (which took its own lines in) and a reader of the file find the bytes.
  Journal reader(j.path());
  // The first journal answers after its own writes, the second has only the file to go by. A
  // difference between them would mean that undo works before a restart and fails after it, or the
  // other way round.
  for (Journal* jj : {&j, &reader}) {
    auto files = jj->history().front().files;
    auto row = std::find_if(files.begin(), files.end(), [&](const HistoryMove& m) { return m.id == id; });
    ASSERT_NE(row, files.end());
    EXPECT_EQ(row->src, raw);
  }
}

TEST(JournalHistory, StatesComeFromTheDisk) {
  ovt::TempDir t;
  Journal j(t / "history.jsonl");
  // A session without moves, opened first, to show the order of the history and that the queries
  // further down keep the sessions apart.
  std::string old = j.new_session((t / "old").string());
  std::string s = j.new_session(t.path.string());
  auto p = [&](const std::string& n) { return (t / n).string(); };
  // The state follows from which ends exist: only the destination is "can undo", only the source
  // "already back", both "conflict", neither "missing". The "none" pair gets no file at all for
  // that last case.
  ovt::write_file(t / "moved.dst", "x");           // can undo
  ovt::write_file(t / "back.src", "x");            // already back
  ovt::write_file(t / "both.src", "x");            // conflict
  ovt::write_file(t / "both.dst", "y");
  ovt::write_file(t / "undone.src", "x");
  auto ids = j.record_moves(s, "b1", {{p("moved.src"), p("moved.dst")}, {p("back.src"), p("back.dst")},
                                      {p("both.src"), p("both.dst")}, {p("none.src"), p("none.dst")},
                                      {p("undone.src"), p("undone.dst")}, {p("ghost.src"), p("ghost.dst")}});
  // On disk this pair looks "already back", since only undone.src exists. The undo event must win
  // and make it "undone".
  Event ev;
  ev["type"] = "undo";
  ev["id"] = ids[4];
  ev["how"] = "moved back";
  j.append(ev);
  j.mark_not_moved({ids[5]});
  // This move names a session that has no session line. It must not bring a third session into the
  // history, nor show up under another one.
  j.record_move("s-never-opened", "b9", p("moved.src"), p("moved.dst"));
  j.record_backup(s, "/Music/_Serato_", "/backups/a.zip");
  auto h = j.history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].id, s);  // newest first
  EXPECT_EQ(h[1].id, old);
  EXPECT_EQ(h[0].backups, std::vector<std::string>{"/backups/a.zip"});
  std::vector<std::string> states;
  for (const auto& m : h[0].files) states.push_back(state_text(m.state));
  // States come in the order the moves were recorded. The "ghost" pair is absent because it was
  // marked as not moved.
  EXPECT_EQ(states, (std::vector<std::string>{"can undo", "already back", "conflict", "missing", "undone"}));
  // With true, the move marked as not moved is listed too: five and one make six.
  EXPECT_EQ(j.history(true)[0].files.size(), 6u);
  // The batch is named once although several of its moves are still open.
  EXPECT_EQ(j.pending_batches(s), std::vector<std::string>{"b1"});
  EXPECT_TRUE(j.pending_batches(old).empty());
  EXPECT_EQ(j.backed_up_homes(s), std::set<std::string>{"/Music/_Serato_"});
  EXPECT_EQ(j.session_backups(s), std::vector<std::string>{"/backups/a.zip"});
  EXPECT_TRUE(j.session_backups(old).empty());
}

TEST(JournalHistory, ManyMovesOfOneFolderGetTheStatesEachWouldGetAlone) {
  // Folders that hold many moves are read once for the History page; links, sub-folders,
  // folders that are gone and "folders" that are files must still answer as a stat would.
  ovt::TempDir t;
  Journal j(t / "history.jsonl");
  std::string s = j.new_session(t.path.string());
  fs::path lib = t / "lib", held = t / "Pellwick" / "Dupes";
  fs::create_directories(lib);
  fs::create_directories(held);
  ovt::write_file(t / "plain-file", "x");
  std::vector<std::pair<std::string, std::string>> pairs;
  // Seven files each for the remainders 0 to 3 and six each for 4 and 5, as 40 = 4 * 7 + 2 * 6.
  for (int i = 0; i < 40; ++i) {
    std::string n = std::to_string(i) + ".mp3";
    fs::path src = lib / n, dst = held / n;
    switch (i % 6) {
      case 0: ovt::write_file(dst, "x"); break;                            // can undo
      case 1: ovt::write_file(src, "x"); break;                            // already back
      case 2: ovt::write_file(src, "x"), ovt::write_file(dst, "y"); break;  // conflict
      case 3: break;                                                        // missing
      // A stat follows links. The destination points at nothing and so counts as absent, while the
      // source points at 1.mp3, which the round with i = 1 has already written. Together that is
      // "already back".
      case 4: fs::create_symlink(t / "nowhere", dst), fs::create_symlink(lib / "1.mp3", src); break;
      // The reverse: a directory at the destination counts as present and the dangling source as
      // absent, which gives "can undo".
      case 5: fs::create_directories(dst), fs::create_symlink(t / "nowhere", src); break;
    }
    pairs.emplace_back(src.string(), dst.string());
    // Neither end can exist here: the source's folder was never made, and the destination's
    // "folder" is a regular file. All 40 of these pairs must come out as "missing" and not as an
    // error.
    pairs.emplace_back((t / "gone" / n).string(), (t / "plain-file" / n).string());
  }
  j.record_moves(s, "b1", pairs);
  std::map<std::string, int> seen;
  auto h = j.history();
  for (const auto& m : h[0].files) {
    // The state worked out for the whole list must equal the one asked for a single move, so a
    // shortcut for large folders can't change an answer.
    EXPECT_EQ(m.state, Journal::state(m)) << m.src << " -> " << m.dst;
    ++seen[state_text(m.state)];
  }
  // "Already back" is 7 plain files and 6 links, "can undo" 7 files and 6 directories, "conflict"
  // 7, and "missing" 7 plus the 40 pairs with impossible folders. That adds up to all 80 moves.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"already back", 13}, {"can undo", 13}, {"conflict", 7}, {"missing", 47}}));
}

TEST(JournalFile, EachLineIsParsedIntoOneEvent) {
  // The typed parser keeps exactly the lines the tolerant reader keeps, with the same fields.
  struct Case {
    const char* what;
    std::string line;
    // When this is false the fields after it are not compared, which is why those rows leave them
    // empty.
    bool kept;
    EventType type;
    // The path expected after the choice between src and src_hex: valid hex wins over the text,
    // invalid hex is ignored.
    std::string id, src;
    UndoHow how;
  } cases[] = {
      {"a move", R"({"type":"move","id":"m1-0","session":"s1","batch":"b1","src":"/M/a.mp3","dst":"/M/P/a.mp3","t":"x"})",
       true, EventType::move, "m1-0", "/M/a.mp3", UndoHow::other},
      {"a path kept in hex", R"({"type":"move","id":"m1-1","src":"/M/b\ufffd","src_hex":"2f4d2f62ff"})", true,
       EventType::move, "m1-1", "/M/b\xff", UndoHow::other},
      {"hex that is not hex falls back to the text", R"({"type":"move","id":"m1-2","src":"/M/c","src_hex":"zz"})", true,
       EventType::move, "m1-2", "/M/c", UndoHow::other},
      {"escapes", R"({"type":"undo","id":"m\"2","how":"not moved","src":"/M/Caf\u00e9"})", true, EventType::undo,
       "m\"2", "/M/Caf\u00e9", UndoHow::not_moved},
      {"a known key that is not text reads as empty", R"({"type":"undo","id":5,"how":"moved back"})", true,
       EventType::undo, "", "", UndoHow::moved_back},
      {"nested values stay inside", R"({"type":"relinked","x":{"id":"inner","src":"/in"},"l":["id"],"id":"outer"})",
       true, EventType::relinked, "outer", "", UndoHow::other},
      {"the last of a repeated key counts", R"({"id":"a","type":"backup","id":"b"})", true, EventType::backup, "b", "",
       UndoHow::other},
      {"a kind of line this version does not know", R"({"type":"zip-sorted","id":"z1"})", true, EventType::other, "z1",
       "", UndoHow::other},
      {"a torn line", R"({"type":"move","id":"m3)", false, {}, "", "", {}},
      {"an array", R"(["type","move"])", false, {}, "", "", {}},
      {"a bare string", R"("move")", false, {}, "", "", {}},
      {"bytes that are not UTF-8", "{\"type\":\"move\",\"id\":\"m\xff\"}", false, {}, "", "", {}},
      {"an empty line", "", false, {}, "", "", {}},
  };
  ovt::TempDir t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ovt::write_file(t / "one.jsonl", c.line + "\n");
    // The tolerant reader runs on the same bytes, so the two parsers can't drift apart on which
    // lines count.
    EXPECT_EQ(read_jsonl(t / "one.jsonl").size(), c.kept ? 1u : 0u);
    auto ev = parse_event(c.line);
    // Stops the whole test on a mismatch, because the field checks below would otherwise read an
    // event that isn't there.
    ASSERT_EQ(ev.has_value(), c.kept);
    if (!ev) continue;
    EXPECT_EQ(ev->type, c.type);
    EXPECT_EQ(ev->id, c.id);
    EXPECT_EQ(ev->src, c.src);
    EXPECT_EQ(ev->how, c.how);
  }
}

TEST(JournalIndex, FollowsTheFileWhoeverWritesIt) {
  ovt::TempDir t;
  fs::path p = t / "history.jsonl";
  // Two journals on one path, each with its own view of the file. Each must notice what the other
  // wrote before it answers.
  Journal mine(p), other(p);
  // Writes past the Journal class, so neither object is told of it. There is no O_CREAT: the file
  // must exist by then. A failed ASSERT in here leaves only the lambda, not the test.
  auto append_raw = [&](const std::string& bytes) {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  // A journal that does not exist yet reads as an empty history, not as an error.
  EXPECT_TRUE(mine.history().empty());  // no file yet
  std::string s = mine.new_session("/Music");
  other.record_move(s, "b1", "/Music/a.mp3", "/Music/Pellwick/a.mp3");  // another copy of the program
  auto h = mine.history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].files.size(), 1u);
  // A line still being written counts once it ends.
  append_raw(R"({"type":"backup","session":")" + s + R"(","home":"/H")");
  // The first half has neither its closing brace nor a newline. It must be held back, not thrown
  // away, because the rest arrives with the next write.
  EXPECT_TRUE(mine.session_backups(s).empty());
  append_raw(R"(,"zip":"/z.zip"})" "\n");
  EXPECT_EQ(mine.session_backups(s), std::vector<std::string>{"/z.zip"});
  EXPECT_EQ(mine.backed_up_homes(s), std::set<std::string>{"/H"});
  mine.record_move(s, "b2", "/Music/b.mp3", "/Music/Pellwick/b.mp3");
  EXPECT_EQ(mine.history()[0].files.size(), 2u);
  // The other object follows too, although its own last write was the first move.
  EXPECT_EQ(other.history()[0].files.size(), 2u);
  // Rewritten in place, longer than before, by a history that shares nothing with it.
  {
    Journal scratch(t / "scratch.jsonl");
    std::string s2 = scratch.new_session("/Other");
    for (int i = 0; i < 4; ++i) scratch.record_move(s2, "b9", "/Other/" + std::to_string(i), "/Other/P/x");
    std::string bytes = ovt::read_file(scratch.path());
    // The case needs a file that grew. A reader that only compared lengths would take the new
    // bytes for an addition and go on from its old position in the middle of unrelated text.
    ASSERT_GT(bytes.size(), ovt::read_file(p).size());
    ovt::write_file(p, bytes);
    h = mine.history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].id, s2);
    EXPECT_EQ(h[0].files.size(), 4u);
    // The old session's backup must go with the old content; an index that merged the two files
    // would still list it.
    EXPECT_TRUE(mine.session_backups(s).empty());
  }
  // Cut back to its first line, then replaced by another file, then removed.
  ovt::write_file(p, lines_of(p)[0] + "\n");
  // The session line survives the cut, so the session is still listed, but its four moves are
  // gone.
  EXPECT_TRUE(mine.history()[0].files.empty());
  {
    Journal scratch(t / "scratch2.jsonl");
    std::string s3 = scratch.new_session("/Third");
    // The rename puts a different file at the same path, so following the path means noticing a
    // new file and not just new bytes.
    fs::rename(scratch.path(), p);
    EXPECT_EQ(mine.history()[0].id, s3);
  }
  fs::remove(p);
  EXPECT_TRUE(mine.history().empty());
  // Removal must empty the per-session answers as well as the history.
  EXPECT_TRUE(mine.backed_up_homes(s).empty());
  // The next append starts the file again, and the index with it.
  std::string s4 = mine.new_session("/Again");
  // One session and not two: the second object must also forget what it knew from before the
  // removal.
  EXPECT_EQ(other.history().size(), 1u);
  EXPECT_EQ(mine.history()[0].id, s4);
}

class JournalUndo : public ::testing::Test {
 protected:
  ovt::SeratoLibrary lib;
  ovt::TempDir t;
  // Declared after the temporary folder because its path is built from it, and members are
  // initialised in the order of their declaration.
  Journal j{t / "history.jsonl"};
  // Replaces only the backup step, with one that names a zip and writes nothing. The other hooks
  // stay empty.
  CleanupSeams no_backup{{}, [](const std::string&) {
                           serato::BackupResult b;
                           b.zip = "/dev/null/none.zip";
                           return b;
                         }, {}, {}};

  // Builds a plan with ids counting from 0 and only the file name kept: B/two.mp3 goes to
  // Pellwick/Dupes/two.mp3. Sources with the same name in different folders would share one
  // destination, so callers use distinct names.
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
  // A holding folder with only this file in it must still count as emptied.
  ovt::write_file(fs::path(a2).parent_path() / ".DS_Store", "finder");
  auto u = j.undo_session(s);
  EXPECT_TRUE(u.error.empty());
  EXPECT_EQ(u.restored, 2);
  EXPECT_EQ(u.failed, 0);
  // Three places name each file, and there are two files: 3 * 2 = 6.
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
  // Every move of the session is now recorded as undone, so a second undo has nothing to look at.
  // Without those records it would report both files as already back.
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
  // From here each file gets its own kind of trouble between the move and the undo.
  fs::rename(r.moved[0].dst, a);              // the user put it back by hand
  ovt::write_file(b, "someone else's b");     // a different file took the spot
  fs::remove(r.moved[2].dst);                 // deleted outside the app
  fs::copy_file(r.moved[3].dst, d);           // the same bytes at both places
  auto u = j.undo_session(s);
  EXPECT_EQ(u.already, 1);
  EXPECT_EQ(u.restored, 1);  // the identical extra copy is dropped: nothing is lost by it
  // These are b, whose source spot is taken by other content, and c, which is gone from both
  // places.
  EXPECT_EQ(u.failed, 2);
  // The undo works from the last move to the first, so it meets c before b, and the reason kept is
  // that of the first failure.
  EXPECT_EQ(u.why, "file is missing (moved or deleted outside the app)");  // the latest move first
  EXPECT_EQ(ovt::read_file(b), "someone else's b");
  EXPECT_TRUE(fs::exists(r.moved[1].dst));
  EXPECT_EQ(ovt::read_file(d), "d");
  // Only because the bytes at both places were equal could the moved copy go. With b they
  // differed, and both files stayed.
  EXPECT_FALSE(fs::exists(r.moved[3].dst));
  // Serato points back at a (already back) and d, not at b.
  auto db = lib.database();
  // The database keeps the order in which the songs were named, so 0 to 3 stand for a to d.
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
  // The hook stands for the running program. The undo must ask before it touches a file: the moved
  // file is still at its destination after the refusal.
  j.serato_running = [] { return true; };
  auto refused = j.undo_session(s);
  EXPECT_EQ(refused.error, SERATO_OPEN_MOVE);
  EXPECT_EQ(refused.restored, 0);
  EXPECT_TRUE(fs::exists(r.moved[0].dst));
  j.serato_running = [] { return false; };
  // By the time this throws the file is already back. The undo must turn the failure into a
  // warning and still report the file as restored.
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
  // Taken after the move, so that its own appends don't count.
  long long before = j.appends();
  auto u = j.undo_session(s);
  EXPECT_EQ(u.restored, 1200);
  EXPECT_EQ(j.appends() - before, 3);  // 500, 500 and 200 undo events
  // Samples every 199th file, from 0 to 1194. Each file holds its own number, so a mix-up of two
  // files would show.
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
  // Only the relink waits for Serato to quit. The intent of b, which never moved, is cleared and
  // its partial copy removed at once.
  EXPECT_TRUE(first.deferred);
  EXPECT_EQ(first.cleared, 1);
  EXPECT_EQ(first.partials, 1);
  EXPECT_EQ(lib.database()[0], a);  // Serato left alone while it runs
  // A relinked mark written now would make the next recovery skip a file that Serato still names
  // at its old place.
  for (const auto& ev : j.events()) EXPECT_NE(ev["type"], "relinked");
  j.serato_running = [] { return false; };
  auto second = j.recover();
  EXPECT_EQ(second.files, 1);
  // One file, in the database, the crate and the session.
  EXPECT_EQ(second.relinked, 3);
  EXPECT_EQ(lib.database()[0], items[0].dst);
  auto third = j.recover();  // done once, never again
  EXPECT_EQ(third.files + third.cleared + third.partials, 0);
  auto h = j.history();
  // The cleared intent of b no longer counts as a move, which leaves a as the only file that can
  // be undone.
  ASSERT_EQ(h[0].files.size(), 1u);
  EXPECT_EQ(h[0].files[0].state, MoveState::can_undo);
}

TEST_F(JournalUndo, AnUndoStoppedPartWaySaysWhatCameBackAndALaterUndoFinishes) {
  // 600 moves: the undo appends its events before the 501st file and at the end.
  struct Case {
    int failing_append;
    // If the first append fails, 500 files are back with no record: a later undo restores the
    // other 100 and finds those 500 already back. If the second fails, all 600 are back and only
    // the last 100 lack a record.
    long long back, later_restored, later_already;
  } cases[] = {{1, 500, 100, 500}, {2, 600, 0, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_append);
    // The library is shared by both rounds, so each gets its own source and holding folders.
    std::string dir = "fail" + std::to_string(c.failing_append);
    std::vector<std::string> srcs;
    for (int i = 0; i < 600; ++i) srcs.push_back(lib.song(dir + "/" + std::to_string(i) + ".mp3", std::to_string(i)));
    lib.name(srcs);
    std::string s = j.new_session(lib.root.string());
    auto items = plan(srcs, dir);
    ASSERT_EQ(execute_move(items, &j, s, {}, no_backup).moved.size(), 600u);
    int appends = 0;
    // Set only after the move, so the count starts with the undo's appends. It refers to a local
    // counter and must be removed before the round ends.
    j.append_fault = [&] {
      if (++appends == c.failing_append) throw std::system_error(ENOSPC, std::generic_category(), "history.jsonl");
    };
    auto u = j.undo_session(s);
    j.append_fault = {};
    EXPECT_EQ(u.restored, c.back);
    ASSERT_EQ(u.items.size(), static_cast<size_t>(c.back));
    EXPECT_EQ(u.error, "Undo stopped: " + std::to_string(c.back) + " files are back, " + std::to_string(600 - c.back) +
                           " were not moved back (the history file could not be written (history.jsonl: No space left "
                           "on device)).");
    // The disk matches the answer, and Serato names every file where it now is.
    std::set<std::string> back;
    for (const auto& [src, dst] : u.items) back.insert(src);
    // True even with 500 files back, because those are the last 500 of the plan; the first 100 are
    // the ones that stay away.
    EXPECT_TRUE(back.count(items.back().src));  // the latest move goes back first
    auto db = lib.database();
    for (size_t i = 0; i < items.size(); ++i) {
      bool is_back = back.count(items[i].src) > 0;
      // A file must be at exactly one end: the two checks together rule out a copy left at both
      // and a loss at both.
      EXPECT_EQ(fs::exists(items[i].src), is_back) << i;
      EXPECT_EQ(fs::exists(items[i].dst), !is_back) << i;
      EXPECT_EQ(db[i], is_back ? items[i].src : items[i].dst) << i;
    }
    auto rest = j.undo_session(s);
    EXPECT_TRUE(rest.error.empty()) << rest.error;
    EXPECT_EQ(rest.restored, c.later_restored);
    EXPECT_EQ(rest.already, c.later_already);
    EXPECT_EQ(rest.failed, 0);
    for (size_t i = 0; i < items.size(); i += 97) EXPECT_EQ(ovt::read_file(srcs[i]), std::to_string(i));
    // Also covers the files that came back before the failure: Serato must name all of them at
    // their sources, in the old order.
    EXPECT_EQ(lib.database(), srcs);
    EXPECT_TRUE(j.pending_batches(s).empty());
    auto third = j.undo_session(s);
    EXPECT_EQ(third.restored + third.already + third.failed, 0);
  }
}

// A finished clean-up of a and b (moved, relinked) with c still in place, all three named by
// Serato, for the table of faults below.
struct Scene {
  ovt::SeratoLibrary lib;
  ovt::TempDir t;
  Journal j{t / "history.jsonl"};
  std::vector<std::string> srcs, dsts;
  std::string s, before;  // the session; the journal's bytes when the fault was set
  // Holding this object is holding the lock; resetting the pointer releases it.
  std::unique_ptr<FileLock> other_owner;

  Scene() {
    srcs = {lib.song("a.mp3", "a"), lib.song("b.mp3", "b"), lib.song("c.mp3", "c")};
    for (const auto& p : srcs) dsts.push_back((lib.root / "Pellwick" / "Dupes" / fs::path(p).filename()).string());
    lib.name(srcs);
    s = j.new_session(lib.root.string());
    // Only a and b are in the plan, and the default hooks are used. An EXPECT follows because
    // ASSERT can't be used in a constructor.
    auto r = execute_move({{0, srcs[0], dsts[0]}, {1, srcs[1], dsts[1]}}, &j, s);
    EXPECT_EQ(r.moved.size(), 2u);
  }
  // The fault hook is global and not part of the scene, so it would otherwise still act on the
  // next case.
  ~Scene() { set_fault_hook({}); }
  // As if the program died after moving c and before its relink.
  void interrupt_c() {
    // The intent is written before the rename, so a stop at any point leaves a record of where the
    // file may be.
    j.record_moves(s, "b-cut", {{srcs[2], dsts[2]}});
    fs::rename(srcs[2], dsts[2]);
  }
  size_t relinked_marks() const {
    size_t n = 0;
    for (const auto& ev : j.events()) n += ev["type"] == "relinked";
    return n;
  }
  // Where each of a, b and c is: 's' at its source, 'd' at its destination.
  std::string disk() const {
    std::string out;
    // One letter per file in the order a, b, c, and '?' when a file is at both ends or at neither.
    // After the constructor the answer is "dds".
    for (size_t i = 0; i < srcs.size(); ++i) out += fs::exists(srcs[i]) && !fs::exists(dsts[i]) ? 's' : fs::exists(dsts[i]) && !fs::exists(srcs[i]) ? 'd' : '?';
    return out;
  }
  // Where Serato's database names each of them, the same way.
  std::string serato() const {
    std::string out;
    auto db = lib.database();
    for (size_t i = 0; i < srcs.size(); ++i) out += db[i] == srcs[i] ? 's' : db[i] == dsts[i] ? 'd' : '?';
    return out;
  }
};

TEST(JournalFaults, EachFaultEndsInAStateTheAnswerDescribes) {
  struct Case {
    const char* fault;
    // Sets up the fault on a fresh scene. An ASSERT that fails inside it leaves only the lambda,
    // and the check still runs.
    std::function<void(Scene&)> inject;
    std::function<void(Scene&)> check;  // runs the operation under the fault: its answer and the disk after
    std::string disk, serato;           // after the check
  } cases[] = {
      {"recovery while another process holds the owner lock",
       [](Scene& sc) {
         sc.interrupt_c();
         // Read after the cut-off move is recorded, so that any later difference can only come
         // from the recovery.
         sc.before = ovt::read_file(sc.j.path());
         sc.other_owner = std::make_unique<FileLock>(sc.j.path().string() + ".owner", false);
         ASSERT_TRUE(sc.other_owner->held());
       },
       [](Scene& sc) {
         auto r = sc.j.recover();
         EXPECT_TRUE(r.busy);
         EXPECT_EQ(r.files + r.cleared + r.partials, 0);
         EXPECT_EQ(ovt::read_file(sc.j.path()), sc.before);  // nothing written
         EXPECT_EQ(sc.serato(), "dds");
         sc.other_owner.reset();  // that copy quits: the next start recovers
         // The same journal object must be able to recover now: a busy answer is not remembered.
         auto again = sc.j.recover();
         EXPECT_FALSE(again.busy);
         EXPECT_EQ(again.files, 1);
       },
       "ddd", "ddd"},
      {"a repeated session id",
       [](Scene& sc) {
         Event ev;
         ev["type"] = "session";
         ev["id"] = sc.s;
         ev["root"] = sc.lib.root.string();
         sc.j.append(ev);
         sc.interrupt_c();
         // Marks the batch as relinked without a relink, so Serato goes on naming c at its source.
         // Undoing the move then brings the disk in line with it.
         sc.j.mark_relinked(sc.s, "b-cut");
       },
       [](Scene& sc) {
         auto h = sc.j.history();
         ASSERT_EQ(h.size(), 1u);  // the later record replaces the earlier one
         EXPECT_EQ(h[0].id, sc.s);
         ASSERT_EQ(h[0].files.size(), 1u);
         EXPECT_EQ(h[0].files[0].src, sc.srcs[2]);
         // A batch that is relinked is still pending: the word is about moves that can be undone,
         // not about Serato.
         EXPECT_EQ(sc.j.pending_batches(sc.s), std::vector<std::string>{"b-cut"});
         auto u = sc.j.undo_session(sc.s);
         EXPECT_EQ(u.restored, 1);
         EXPECT_TRUE(u.error.empty());
       },
       "dds", "dds"},
      {"a move back that fails (no permission)",
       [](Scene& sc) {
         std::string b = sc.dsts[1];
         // A returned errno makes the step fail, 0 lets it go ahead. Only the rename that starts
         // at b's moved place is hit.
         set_fault_hook([b](DiskStep step, const std::string& p) { return step == DiskStep::rename && p == b ? EACCES : 0; });
       },
       [](Scene& sc) {
         auto u = sc.j.undo_session(sc.s);
         EXPECT_EQ(u.restored, 1);
         EXPECT_EQ(u.failed, 1);
         EXPECT_EQ(u.why, "Permission denied");
         EXPECT_TRUE(u.error.empty());  // one file failing alone does not stop the undo
         // The batch stays open because of b alone, so a later undo can try it again.
         EXPECT_EQ(sc.j.pending_batches(sc.s).size(), 1u);
       },
       "sds", "sds"},
      {"a move back that throws what no move should",
       [](Scene&) {
         auto renames = std::make_shared<int>(0);  // the hook is copied for each step
         set_fault_hook([renames](DiskStep step, const std::string&) -> int {
           // The undo takes b first, so the second rename is that of a: b is back and a is still
           // away when the exception comes.
           if (step == DiskStep::rename && ++*renames == 2) throw std::runtime_error("the disk layer broke");
           return 0;
         });
       },
       [](Scene& sc) {
         auto u = sc.j.undo_session(sc.s);
         EXPECT_EQ(u.error, "Undo stopped: 1 file is back, 1 was not moved back (the disk layer broke).");
         EXPECT_EQ(u.restored, 1);
         ASSERT_EQ(u.items.size(), 1u);
         EXPECT_EQ(u.items[0].first, sc.srcs[1]);  // b, the latest move
         EXPECT_EQ(sc.disk(), "dss");
         // Even after the stop Serato is pointed back for b, so that it names each file where it
         // is.
         EXPECT_EQ(sc.serato(), "dss");
         set_fault_hook({});
         auto rest = sc.j.undo_session(sc.s);  // b's undo was recorded: only a is left
         EXPECT_EQ(rest.restored, 1);
         EXPECT_EQ(rest.already, 0);
       },
       "sss", "sss"},
      {"Serato files too damaged to rewrite",
       [](Scene& sc) {
         sc.j.relink = [](const std::vector<serato::MovePair>& p) {
           // Reports both pairs as done and one file as damaged, but changes nothing. That is why
           // the disk ends as "sss" while Serato still says "dds".
           return serato::RelinkResult{static_cast<long long>(p.size()), {"/Music/_Serato_/Subcrates/Bad.crate"}, {}};
         };
       },
       [](Scene& sc) {
         auto u = sc.j.undo_session(sc.s);
         EXPECT_EQ(u.restored, 2);
         EXPECT_EQ(u.serato, 2);
         EXPECT_EQ(u.warnings,
                   std::vector<std::string>{"Some Serato files are damaged and still name the moved places: 1 file(s)."});
       },
       "sss", "dds"},
      {"a relink that throws during recovery",
       [](Scene& sc) {
         sc.interrupt_c();
         sc.j.relink = [](const std::vector<serato::MovePair>&) -> serato::RelinkResult {
           throw std::system_error(EACCES, std::generic_category(), "database V2");
         };
       },
       [](Scene& sc) {
         RecoveryResult r;
         // Recovery must survive a failing relink and report it as a warning.
         EXPECT_NO_THROW(r = sc.j.recover());
         EXPECT_EQ(r.files, 0);
         EXPECT_EQ(r.relinked, 0);
         ASSERT_EQ(r.warnings.size(), 1u);
         EXPECT_NE(r.warnings[0].find("(database V2: Permission denied)"), std::string::npos) << r.warnings[0];
         EXPECT_EQ(sc.relinked_marks(), 1u);  // only the finished clean-up's: the next start tries again
         EXPECT_EQ(sc.serato(), "dds");
         // Puts the real relink back, to show that the missing mark is enough for the next
         // recovery to finish the work.
         sc.j.relink = [](const std::vector<serato::MovePair>& p) { return serato::serato_relink(p); };
         EXPECT_EQ(sc.j.recover().files, 1);
         EXPECT_EQ(sc.relinked_marks(), 2u);
       },
       "ddd", "ddd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Scene sc;
    // Stops if the starting point is wrong, since the expected strings of each row only make sense
    // from here.
    ASSERT_EQ(sc.disk(), "dds");
    ASSERT_EQ(sc.serato(), "dds");
    c.inject(sc);
    c.check(sc);
    // Compared after the check, so rows that go on to a second undo or recovery describe the state
    // after that one.
    EXPECT_EQ(sc.disk(), c.disk);
    EXPECT_EQ(sc.serato(), c.serato);
  }
}

}  // namespace
