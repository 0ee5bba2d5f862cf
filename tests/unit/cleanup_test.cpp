// Clean-up execution under faults: every disk step can fail through the fault hook, drives
// go away mid-batch, the user cancels, and the process is killed (SIGKILL in a child)
// between an intent and its move, between moves, between a copy and its source's deletion
// and before the relink. After each, recovery finishes: nothing is lost, nothing moves
// twice, and the journal and Serato's files agree with the disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "child_process.h"
#include "core/common/text.h"
#include "core/moves/cleanup.h"
#include "core/moves/verified.h"
#include "fixtures/fixtures.h"
#include "move_fixture.h"

using namespace ov;
using namespace ov::moves;
namespace fs = std::filesystem;

namespace {

// Holds a fault hook for one scope. The destructor installs an empty hook, so a test that leaves
// early through ASSERT cannot pass its faults on to the next one. It does not bring back an
// earlier hook, so guards must not be nested.
struct HookGuard {
  explicit HookGuard(FaultHook h) { set_fault_hook(std::move(h)); }
  ~HookGuard() { set_fault_hook({}); }
};

// Stands in for the Serato backup: it names a zip and leaves the error at its default, which lets
// guarded_move go ahead. Tests recognise the result by that zip path.
serato::BackupResult fake_backup(const std::string&) {
  serato::BackupResult b;
  b.zip = "/none.zip";
  return b;
}

// GoogleTest builds a new fixture for each test, so the library, journal and seams start fresh.
// The cancel flag and the drive parents live outside it and are reset by hand in TearDown.
class Cleanup : public ::testing::Test {
 protected:
  // Both settings outlast the fixture object. Without this, the flag set by the cancel test would
  // still be set when the next test starts its clean-up.
  void TearDown() override {
    CANCEL.clear();
    set_drive_parents_for_test({});
  }
  // Builds a plan by hand, without the collision handling of plan_move. Ids run from 0 in the
  // order of `srcs`, so a failed item's id can index `srcs`. Only the file name is kept, so two
  // sources with the same name would get the same target.
  std::vector<PlanItem> plan(const std::vector<std::string>& srcs, const fs::path& dest) {
    std::vector<PlanItem> items;
    long long id = 0;
    for (const auto& s : srcs) items.push_back({id++, s, (dest / fs::path(s).filename()).string()});
    return items;
  }
  // Writes song i with the content "song i", so a later read shows which file ended up at a path.
  // A test that runs several cases passes a different `dir` for each to keep their files apart.
  std::vector<std::string> songs(int n, const std::string& dir = "s") {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(lib.song(dir + "/" + std::to_string(i) + ".mp3", "song " + std::to_string(i)));
    return out;
  }
  fs::path held() const { return lib.root / "Pellwick" / "Dupes"; }
  // Counts the journal's events of one type by adding each comparison as 0 or 1.
  size_t count_type(const char* type) {
    size_t n = 0;
    for (const auto& ev : j.events()) n += ev["type"] == type;
    return n;
  }

  // Declaration order matters: `j` takes its path from `t`, so `t` must be built first, and the
  // journal is destroyed before its folder.
  ovt::SeratoLibrary lib;
  ovt::TempDir t;
  Journal j{t / "history.jsonl"};
  // Only the backup is replaced here. With the relink seam left empty, tests still expect
  // lib.database() to follow the moves.
  CleanupSeams seams{{}, fake_backup, {}, {}};
};

// 1200 files make chunks of 500, 500 and 200. The hook counts the intents as each chunk's first
// rename begins, and so must see 500, 1000 and 1200: a chunk's own intents are written by then,
// but not those of the next.
TEST_F(Cleanup, IntentsGoToTheJournalInChunksBeforeTheirFilesMove) {
  auto srcs = songs(1200);
  std::string s = j.new_session(lib.root.string());
  std::vector<size_t> intents_at_first_move_of_chunk;
  std::atomic<int> renames{0};
  HookGuard h([&](DiskStep step, const std::string&) {
    // The counter rises only on rename steps, because && stops at any other step. Renames 0, 500
    // and 1000 are the ones sampled.
    if (step == DiskStep::rename && (renames++ % 500) == 0) intents_at_first_move_of_chunk.push_back(count_type("move"));
    return 0;
  });
  // Read after new_session, so that whatever the session itself writes is not counted.
  long long appends = j.appends();
  long long last_progress = 0;
  // Progress must arrive once per file, rising by one, with the total fixed at the size of the
  // plan and not of the chunk.
  auto r = execute_move(plan(srcs, held()), &j, s, [&](long long n, long long total) {
    EXPECT_EQ(total, 1200);
    EXPECT_EQ(n, last_progress + 1);
    last_progress = n;
  }, seams);
  EXPECT_EQ(r.moved.size(), 1200u);
  EXPECT_EQ(intents_at_first_move_of_chunk, (std::vector<size_t>{500, 1000, 1200}));
  EXPECT_EQ(j.appends() - appends, 4);  // three chunks of intents and the relinked mark
  EXPECT_EQ(count_type("relinked"), 1u);
}

TEST_F(Cleanup, AJournalThatCannotTakeTheIntentsStopsTheCleanupAndKeepsItsLines) {
  ovt::SmallMount small(t / "small", "size=64k");
  if (!small.ok) GTEST_SKIP() << "mounting a small tmpfs needs root";
  Journal full(small.path / "history.jsonl");
  std::string s = full.new_session(lib.root.string());
  // An earlier batch gives the journal content that the failed append must not damage; its single
  // file is looked for again at the end.
  full.record_moves(s, "b0", {{"/Music/old.mp3", "/Music/Pellwick/old.mp3"}});
  // Fill the drive so that the next append runs out of room part of the way through.
  {
    int fd = ::open((small.path / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // tmpfs hands out space in pages. The filler takes the free ones, while the journal's partly
    // used last page can still accept some bytes, so the next append can start before it fails.
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  std::string before = ovt::read_file(full.path());
  // 600 files need two chunks of intents. All 600 must fail with their sources in place, so a
  // failure on the first chunk has to account for the second as well.
  auto srcs = songs(600);
  auto r = execute_move(plan(srcs, held()), &full, s, {}, seams);
  EXPECT_TRUE(r.moved.empty());
  ASSERT_EQ(r.failed.size(), 600u);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own wording in the brackets open.
  EXPECT_EQ(r.failed[0].reason.rfind("the history file could not be written (", 0), 0u) << r.failed[0].reason;
  for (const auto& p : srcs) EXPECT_TRUE(fs::exists(p)) << p;
  // The lines written before are all there, and half an append is taken back.
  EXPECT_EQ(ovt::read_file(full.path()), before);
  EXPECT_EQ(full.history(true).front().files.size(), 1u);
}

TEST_F(Cleanup, ADriveThatGoesAwayStopsTheBatch) {
  // The music lives on a "removable drive": a folder under a parent the drive rule knows.
  fs::path volumes = t / "Volumes", drive = volumes / "T7";
  // Makes the temporary folder count as a place where drives appear, so that the loss of `T7` is
  // seen as a disconnected drive and not as a missing file.
  set_drive_parents_for_test({volumes.string()});
  std::vector<std::string> srcs;
  for (int i = 0; i < 100; ++i) {
    ovt::write_file(drive / "m" / (std::to_string(i) + ".mp3"), "x" + std::to_string(i));
    srcs.push_back((drive / "m" / (std::to_string(i) + ".mp3")).string());
  }
  std::vector<serato::MovePair> relinked;
  // Keeps the pairs handed to the relink, to show that only files that really moved get there, and
  // reports each pair as updated.
  seams.relink = [&](const std::vector<serato::MovePair>& p) {
    relinked = p;
    return serato::RelinkResult{static_cast<long long>(p.size()), {}, {}};
  };
  std::atomic<int> renames{0};
  HookGuard h([&](DiskStep step, const std::string&) {
    // On the eleventh rename step the whole drive folder is moved away. The hook still returns 0,
    // so the failure comes from the real rename finding its path gone, with ten files already
    // moved.
    if (step == DiskStep::rename && renames++ == 10) fs::rename(drive, t / "unplugged");
    return 0;
  });
  std::string s = j.new_session(drive.string());
  auto r = execute_move(plan(srcs, drive / "Pellwick" / "Dupes"), &j, s, {}, seams);
  EXPECT_EQ(r.moved.size(), 10u);
  ASSERT_EQ(r.failed.size(), 90u);
  for (const auto& f : r.failed) EXPECT_EQ(f.reason, "the drive was disconnected");
  EXPECT_EQ(relinked.size(), 10u);
  // All 100 intents fit in one chunk and were written before the first move. Each of the 90 files
  // left behind therefore needs a "not moved" event, or the history would list moves that did not
  // happen. The journal is outside the drive and can still be written.
  size_t ghosts = 0;
  for (const auto& ev : j.events()) ghosts += ev["type"] == "undo" && ev["how"] == "not moved";
  EXPECT_EQ(ghosts, 90u);
  EXPECT_EQ(j.history()[0].files.size(), 10u);
}

// The third of five renames fails in each case. A fault of the whole drive ends the batch with two
// files moved; a fault of one file skips only that file, so four move.
TEST_F(Cleanup, AbortReasonsAndFilesThatFailAlone) {
  struct Case {
    const char* what;
    int err;
    std::string reason;
    bool aborts;
  } cases[] = {{"read-only", EROFS, "the drive is read-only", true},
               {"full", ENOSPC, "the drive is full", true},
               {"permission", EACCES, "Permission denied", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sources and targets are both kept per case. Otherwise 0.mp3 of the second case would meet
    // 0.mp3 left in the target folder by the first.
    auto srcs = songs(5, c.what);
    std::atomic<int> renames{0};
    // The hook's return value is the errno the step reports, and 0 lets the step run.
    HookGuard h([&](DiskStep step, const std::string&) { return step == DiskStep::rename && renames++ == 2 ? c.err : 0; });
    std::string s = j.new_session(lib.root.string());
    auto r = execute_move(plan(srcs, held() / c.what), &j, s, {}, seams);
    EXPECT_EQ(r.moved.size(), c.aborts ? 2u : 4u);
    ASSERT_FALSE(r.failed.empty());
    EXPECT_EQ(r.failed[0].reason, c.reason);
    for (const auto& f : r.failed) EXPECT_TRUE(fs::exists(srcs[static_cast<size_t>(f.id)]));
  }
}

// The flag is set inside the third rename step, which still returns 0. That file therefore
// completes, and the other seven are reported as cancelled.
TEST_F(Cleanup, CancelStopsAfterTheCurrentFile) {
  auto srcs = songs(10);
  std::atomic<int> renames{0};
  HookGuard h([&](DiskStep step, const std::string&) {
    if (step == DiskStep::rename && ++renames == 3) CANCEL.set();
    return 0;
  });
  std::string s = j.new_session(lib.root.string());
  auto r = execute_move(plan(srcs, held()), &j, s, {}, seams);
  EXPECT_EQ(r.moved.size(), 3u);
  EXPECT_EQ(r.failed.size(), 7u);
  EXPECT_EQ(r.failed.back().reason, "cancelled");
  EXPECT_TRUE(CANCEL.is_set());  // the caller clears it before its next run
  // A cancelled run leaves its batch pending in the journal, so the files it did move are not
  // forgotten.
  EXPECT_EQ(j.pending_batches(s).size(), 1u);
}

// The disk is changed after plan() has run. execute_move is called directly because the preflight
// in guarded_move refuses a batch with a missing file, and the checks made file by file would not
// be reached.
TEST_F(Cleanup, TargetsThatAppearAndSourcesThatChangeOrVanish) {
  auto srcs = songs(4);
  auto items = plan(srcs, held());
  ovt::write_file(items[1].dst, "appeared after planning");
  ovt::write_file(srcs[2], "grew since the plan was made, and still moves whole");
  fs::remove(srcs[3]);
  std::string s = j.new_session(lib.root.string());
  auto r = execute_move(items, &j, s, {}, seams);
  ASSERT_EQ(r.moved.size(), 2u);
  EXPECT_EQ(ovt::read_file(items[2].dst), "grew since the plan was made, and still moves whole");
  ASSERT_EQ(r.failed.size(), 2u);
  // Failures come in plan order: first item 1, whose target is taken, then item 3, whose source is
  // gone. at_dest stays false for item 1 although a file exists at its target, because that file
  // is not the song.
  EXPECT_EQ(r.failed[0].reason, "a file with that name is already there");
  EXPECT_FALSE(r.failed[0].at_dest);
  EXPECT_EQ(ovt::read_file(items[1].dst), "appeared after planning");
  EXPECT_EQ(ovt::read_file(srcs[1]), "song 1");
  EXPECT_EQ(r.failed[1].reason, "No such file or directory");
}

TEST_F(Cleanup, AFileThatMovedDespiteAnErrorStaysAMove) {
  auto srcs = songs(2);
  lib.name(srcs);
  auto items = plan(srcs, held());
  // The first file lands at its destination but the step reports a failure.
  HookGuard h([&](DiskStep step, const std::string& p) {
    // The rename step passes the source path, which lets the hook pick one file. It does the move
    // itself and then returns EIO, so the disk and the reported result disagree.
    if (step == DiskStep::rename && p == srcs[0]) {
      fs::rename(srcs[0], items[0].dst);
      return EIO;
    }
    return 0;
  });
  std::string s = j.new_session(lib.root.string());
  // The first file counts as failed but carries at_dest, so `moved` holds one entry while the
  // database and the history must cover two.
  auto r = guarded_move(items, j, s, {}, seams);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_TRUE(r.failed[0].at_dest);
  EXPECT_EQ(r.moved.size(), 1u);
  EXPECT_EQ(lib.database(), (std::vector<std::string>{items[0].dst, items[1].dst}));  // relinked with its batch
  auto h2 = j.history();
  ASSERT_EQ(h2[0].files.size(), 2u);  // its intent was not marked "not moved"
  // Clears the fault before the undo, so that the undo's own disk steps run normally. The guard
  // clears it again at the end, which does no harm.
  set_fault_hook({});
  auto u = j.undo_session(s);
  EXPECT_EQ(u.restored, 2);
  EXPECT_EQ(ovt::read_file(srcs[0]), "song 0");
  EXPECT_EQ(lib.database(), srcs);
}

TEST_F(Cleanup, BackupsOncePerSessionAndDriveAndNoBackupNoMove) {
  auto srcs = songs(4);
  std::vector<std::string> backed;
  seams.backup = [&](const std::string& home) {
    backed.push_back(home);
    return fake_backup(home);
  };
  // No database V2: moved without a backup.
  std::string s1 = j.new_session(lib.root.string());
  auto r0 = guarded_move(plan({srcs[0]}, held()), j, s1, {}, seams);
  EXPECT_EQ(r0.moved.size(), 1u);
  EXPECT_TRUE(backed.empty());
  // From here on the library's database names the songs, so moving them touches Serato and calls
  // for a backup.
  lib.name(srcs);
  auto r1 = guarded_move(plan({srcs[1]}, held()), j, s1, {}, seams);
  // Same session and same Serato home as the call before, so the seam is not called again and this
  // result lists no backup.
  auto r2 = guarded_move(plan({srcs[2]}, held()), j, s1, {}, seams);
  EXPECT_EQ(backed.size(), 1u);
  EXPECT_EQ(r1.backups, std::vector<std::string>{"/none.zip"});
  EXPECT_TRUE(r2.backups.empty());
  EXPECT_EQ(r1.serato_homes, std::vector<std::string>{lib.home.string()});
  // A failing backup refuses the whole batch.
  std::string s2 = j.new_session(lib.root.string());
  seams.backup = [](const std::string&) {
    serato::BackupResult b;
    b.error = "disk full";
    return b;
  };
  auto refused = guarded_move(plan({srcs[3]}, held()), j, s2, {}, seams);
  EXPECT_EQ(refused.error, "Moves blocked: could not back up Serato (disk full). Nothing was moved.");
  EXPECT_TRUE(refused.moved.empty());
  EXPECT_TRUE(fs::exists(srcs[3]));
  // Preflight refuses too, and says what it found.
  fs::remove(srcs[3]);
  // The backup seam still fails here, yet the error is about the missing file: preflight runs
  // first and refuses before a backup is tried.
  auto gone = guarded_move(plan({srcs[3]}, held()), j, s2, {}, seams);
  EXPECT_EQ(gone.error, "Nothing was moved. 1 file(s) are no longer there. Scan again.");
  ASSERT_TRUE(gone.preflight.has_value());
}

TEST_F(Cleanup, AFailedRelinkIsReportedAndRecoveredAtTheNextStart) {
  auto srcs = songs(2);
  lib.name(srcs);
  // The exception must not escape guarded_move. The files have already moved, so it becomes a
  // warning, with both moves kept and a relinked count of 0.
  seams.relink = [](const std::vector<serato::MovePair>&) -> serato::RelinkResult {
    throw std::system_error(EACCES, std::generic_category(), "database V2");
  };
  std::string s = j.new_session(lib.root.string());
  auto r = guarded_move(plan(srcs, held()), j, s, {}, seams);
  EXPECT_EQ(r.moved.size(), 2u);
  EXPECT_EQ(r.relinked, 0);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("Serato's library could not be updated"), std::string::npos);
  // The missing mark tells the next start that the work is unfinished. recover() takes no seams,
  // so the throwing relink plays no part in it and the database can be brought up to date.
  EXPECT_EQ(count_type("relinked"), 0u);
  auto rec = j.recover();
  EXPECT_EQ(rec.files, 2);
  EXPECT_EQ(lib.database()[0], r.moved[0].dst);
}

TEST_F(Cleanup, OddNamesAndManyFiles) {
  std::vector<std::string> srcs;
  std::string longname;
  // In UTF-8 each letter takes two bytes, so the name is 2 × 118 + 4 = 240 bytes, close to the
  // usual limit of 255.
  for (int i = 0; i < 118; ++i) longname += "\u00e9";
  srcs.push_back(lib.song("a/" + longname + ".mp3", "long"));
  srcs.push_back(lib.song("b/Caf\u00e9.mp3", "nfc"));
  // Reads the same as the song before it but is stored decomposed, as different bytes. The plan
  // must treat the two as one name and number the second.
  srcs.push_back(lib.song("c/" + nfd("Caf\u00e9.mp3"), "nfd"));
  // 0xff cannot occur in valid UTF-8, so the path has to pass through the plan, the journal and
  // the undo byte for byte.
  srcs.push_back(lib.song("d/bad\xff name.mp3", "not utf-8"));
  for (int i = 0; i < 10000; ++i) srcs.push_back(lib.song("many/" + std::to_string(i) + ".mp3", std::to_string(i)));
  std::vector<long long> ids;
  for (size_t i = 0; i < srcs.size(); ++i) ids.push_back(static_cast<long long>(i));
  MovePlan p = plan_move(srcs, ids, lib.root.string(), "Dupes");
  ASSERT_EQ(p.items.size(), srcs.size());
  EXPECT_EQ(nfc(fs::path(p.items[2].dst).filename().string()), "Caf\u00e9 (2).mp3");  // NFD collides with NFC
  std::string s = j.new_session(lib.root.string());
  auto r = guarded_move(p.items, j, s, {}, seams);
  EXPECT_EQ(r.moved.size(), srcs.size());
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(ovt::read_file(p.items[0].dst), "long");
  EXPECT_EQ(ovt::read_file(p.items[3].dst), "not utf-8");
  auto u = j.undo_session(s);
  EXPECT_EQ(u.restored, static_cast<long long>(srcs.size()));
  EXPECT_EQ(ovt::read_file(srcs[3]), "not utf-8");
  EXPECT_EQ(ovt::read_file(srcs[2]), "nfd");
  EXPECT_EQ(ovt::read_file(srcs[1]), "nfc");
}

// Runs a clean-up of `srcs` in a child that kills itself (SIGKILL, as kill -9) at the fault
// hook's `when`, then answers whether it died that way.
bool killed_during(const std::function<void()>& run) {
  ::fflush(nullptr);
  // stdio is flushed before the fork, since the child would otherwise hold a copy of any unwritten
  // output and could print it again.
  pid_t pid = ::fork();
  // The child ends by signal or by _exit, which skips destructors. A normal return would run the
  // fixture's clean-up in the child and delete folders the parent still uses.
  if (pid == 0) {
    run();
    ::_exit(0);  // reached only when the kill point never came
  }
  // A child that hangs is killed at the deadline and fails the test; that kill is not the
  // one asked for.
  ovt::ChildEnd end = ovt::wait_child(pid);
  return !end.timed_out && !end.exited && end.signal == SIGKILL;
}

// Each case kills the child at one point, then the parent checks the disk, recovers, recovers
// again and undoes. For a kill at rename 3 of 6, recovery must count three moved files and clear
// three intents.
TEST_F(Cleanup, KilledMidCleanupThenRecovered) {
  struct Case {
    const char* what;
    int kill_at_rename;  // kill before this rename (0-based); -1: at the relink
    size_t moved_before;
  } cases[] = {{"between the intents and the first move", 0, 0},
               {"between moves", 3, 3},
               {"between the moves and the relink", -1, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto srcs = songs(6, c.what);
    lib.name(srcs);
    auto items = plan(srcs, held() / c.what);
    std::string s = j.new_session(lib.root.string());
    bool died = killed_during([&] {
      int renames = 0;
      // Set without a guard because the fork gave the child its own memory: the hook dies with it
      // and the parent has none.
      set_fault_hook([&](DiskStep step, const std::string&) {
        // The hook runs before the rename takes place, so a kill at index 3 leaves exactly files 0
        // to 2 moved. With -1 the test is never true, and the child goes on to the relink.
        if (step == DiskStep::rename && renames++ == c.kill_at_rename) ::raise(SIGKILL);
        return 0;
      });
      CleanupSeams child = seams;
      child.relink = [](const std::vector<serato::MovePair>&) -> serato::RelinkResult {
        ::raise(SIGKILL);
        return {};
      };
      guarded_move(items, j, s, {}, child);
    });
    ASSERT_TRUE(died);
    size_t at_dest = 0;
    for (const auto& it : items) {
      bool src = fs::exists(it.src), dst = fs::exists(it.dst);
      EXPECT_NE(src, dst) << it.src;  // every file is at exactly one place
      at_dest += dst;
    }
    EXPECT_EQ(at_dest, c.moved_before);
    // The parent's journal object took no part in the child's run, so what it recovers has to come
    // from the file the child left on disk.
    auto rec = j.recover();
    EXPECT_EQ(rec.files, static_cast<long long>(c.moved_before));
    EXPECT_EQ(rec.cleared, static_cast<long long>(items.size() - c.moved_before));
    // The journal, Serato and the disk agree.
    auto db = lib.database();
    auto h = j.history();
    ASSERT_EQ(h[0].id, s);
    EXPECT_EQ(h[0].files.size(), c.moved_before);
    // The database keeps the order of the songs, so entry i must name whichever of the two places
    // now holds file i.
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(db[i], fs::exists(items[i].dst) ? items[i].dst : items[i].src);
    EXPECT_TRUE(j.recover().files == 0);  // nothing is done twice
    auto u = j.undo_session(s);
    EXPECT_EQ(u.restored, static_cast<long long>(c.moved_before));
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(ovt::read_file(srcs[i]), "song " + std::to_string(i));
    EXPECT_EQ(lib.database(), srcs);
  }
}

// A move between file systems is a copy followed by deleting the source. Dying between the two
// leaves the whole song at both places.
TEST_F(Cleanup, KilledBetweenACopyAndItsSourcesDeletion) {
  fs::path other = fs::path("/dev/shm") / ("ovt-kill-" + std::to_string(::getpid()));
  fs::create_directories(other);
  // The test needs a real volume boundary. On a single volume the move would be a plain rename and
  // the unlink step would not come.
  if (same_volume(lib.root.string(), (other / "x").string())) GTEST_SKIP() << "/dev/shm is not a separate file system";
  auto srcs = songs(1);
  std::string dst = (other / "Song.mp3").string();
  std::string s = j.new_session(lib.root.string());
  bool died = killed_during([&] {
    set_fault_hook([](DiskStep step, const std::string&) {
      if (step == DiskStep::unlink_source) ::raise(SIGKILL);
      return 0;
    });
    execute_move({{0, srcs[0], dst}}, &j, s, {}, seams);
  });
  ASSERT_TRUE(died);
  EXPECT_EQ(ovt::read_file(srcs[0]), ovt::read_file(dst));
  auto rec = j.recover();  // a conflict is left alone
  EXPECT_EQ(rec.files + rec.cleared, 0);
  // With a file at both ends, recovery cannot count the move as done or as not begun, so it
  // changes neither count and the history shows a conflict.
  EXPECT_EQ(j.history()[0].files[0].state, MoveState::conflict);
  auto u = j.undo_session(s);  // the same bytes at both places: the copy goes
  EXPECT_EQ(u.restored, 1);
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(ovt::read_file(srcs[0]), "song 0");
  fs::remove_all(other);
}

// The kill comes while the copy still has its temporary .lmpart name. The source is untouched, so
// recovery deletes the partial and clears the intent instead of finishing the move.
TEST_F(Cleanup, KilledMidCopyLeavesAPartialThatRecoveryRemoves) {
  fs::path other = fs::path("/dev/shm") / ("ovt-part-" + std::to_string(::getpid()));
  fs::create_directories(other);
  if (same_volume(lib.root.string(), (other / "x").string())) GTEST_SKIP() << "/dev/shm is not a separate file system";
  std::string src = lib.song("big.mp3", std::string(3 << 20, 'x'));
  std::string dst = (other / "big.mp3").string();
  std::string s = j.new_session(lib.root.string());
  ASSERT_TRUE(killed_during([&] {
    set_fault_hook([](DiskStep step, const std::string&) {
      if (step == DiskStep::copy_sync) ::raise(SIGKILL);
      return 0;
    });
    execute_move({{0, src, dst}}, &j, s, {}, seams);
  }));
  EXPECT_TRUE(fs::exists(dst + ".lmpart"));
  auto rec = j.recover();
  EXPECT_EQ(rec.partials, 1);
  EXPECT_EQ(rec.cleared, 1);
  EXPECT_FALSE(fs::exists(dst + ".lmpart"));
  EXPECT_EQ(ovt::read_file(src).size(), 3u << 20);
  EXPECT_EQ(count_type("recovered"), 1u);
  fs::remove_all(other);
}

TEST_F(Cleanup, TrashUsesTheDesktopTrashOfTheFilesDrive) {
  std::string a = lib.song("a/Song.mp3", "a");
  // The result lists only what reached the trash; the missing file is left out and does not stop
  // the other.
  auto done = move_to_trash({a, (lib.root / "missing.mp3").string()});
  EXPECT_EQ(done, std::vector<std::string>{a});
  // XDG_DATA_HOME must be set where the tests run, as the value goes into the path unchecked.
  fs::path trash = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash";
  EXPECT_EQ(ovt::read_file(trash / "files" / "Song.mp3"), "a");
  std::string info = ovt::read_file(trash / "info" / "Song.mp3.trashinfo");
  // Only the start is compared, because the deletion time differs on each run.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + a + "\nDeletionDate=", 0), 0u);
  // A second file of the same name gets a name of its own; nothing in the trash is replaced.
  std::string b = lib.song("b/Song.mp3", "b");
  EXPECT_EQ(move_to_trash({b}).size(), 1u);
  EXPECT_EQ(ovt::read_file(trash / "files" / "Song.mp3"), "a");
  EXPECT_EQ(ovt::read_file(trash / "files" / "Song.2.mp3"), "b");
  // The trash is found through the environment and not through the fixture, so it is emptied here
  // or its names would affect later tests.
  fs::remove_all(trash);
}

TEST_F(Cleanup, TrashOnAnotherDriveAndTheFallbackFolder) {
  fs::path mnt = t / "drive";
  fs::create_directories(mnt);
  // The mount is tried only as root, because || stops at the first true condition.
  if (::geteuid() != 0 || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string uid = std::to_string(::getuid());
  ovt::write_file(mnt / "m" / "a.mp3", "a");
  EXPECT_EQ(move_to_trash({(mnt / "m" / "a.mp3").string()}).size(), 1u);
  EXPECT_EQ(ovt::read_file(mnt / (".Trash-" + uid) / "files" / "a.mp3"), "a");
  // In a trash at the top of a drive the path is stored relative to that drive, so it reads
  // m/a.mp3 and still holds if the drive is mounted elsewhere.
  EXPECT_EQ(ovt::read_file(mnt / (".Trash-" + uid) / "info" / "a.mp3.trashinfo").rfind("[Trash Info]\nPath=m/a.mp3\n", 0), 0u);
  // No usable trash on that drive: the folder beside the file takes it.
  fs::remove_all(mnt / (".Trash-" + uid));
  // A plain file blocks the folder's name. Removing permissions would not do, because the test
  // runs as root.
  ovt::write_file(mnt / (".Trash-" + uid), "in the way");
  ovt::write_file(mnt / "m" / "b.mp3", "b");
  EXPECT_EQ(move_to_trash({(mnt / "m" / "b.mp3").string()}).size(), 1u);
  // The detach that follows must come before the fixture removes its temporary folder, which
  // contains the mount point.
  EXPECT_EQ(ovt::read_file(mnt / "m" / "_Pellwick_Trash" / "b.mp3"), "b");
  ::umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace
