// Copying cue points into the kept file: the plan's choices as a table; the copy and its undo
// on real MP3s through the fault seams: the backup is on disk before the song is touched, a
// failed write puts the song back byte for byte, undo gives back the bytes, time and mode,
// refuses a song changed since, and a process killed between the steps loses nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/serato/cue_copy.h"
#include "core/serato/cue_files.h"
#include "fixtures/fixtures.h"

using namespace ov::serato;
namespace fs = std::filesystem;
using Marks = PlanFile::Marks;

namespace {

const fs::path SERATO_TAGS = "/work/shared/testdata/serato-tags";

CueSet with(int cues, int loops) {
  CueSet s;
  for (int i = 0; i < cues; ++i) s.cues.push_back({i, uint32_t(i) * 1000, 0xcc0000, ""});
  for (int i = 0; i < loops; ++i) s.loops.push_back({i, 0, 1000, 0x27aae1, false, ""});
  return s;
}

}  // namespace

TEST(CueCopyPlan, ChoosesOneSourceForASongWithOneKeptCopy) {
  struct Case {
    std::string name;
    std::vector<PlanFile> files;
    std::vector<long long> cleared;
    std::unordered_map<long long, CueSet> full;
    std::vector<CuePair> want;
  };
  const std::vector<Case> cases = {
      {"kept without cues gets the cleared copy's", {{"g", false, Marks::none}, {"g", false, Marks::some}}, {1},
       {{1, with(2, 0)}}, {{0, 1}}},
      {"two kept copies: none", {{"g", false, Marks::none}, {"g", false, Marks::none}, {"g", false, Marks::some}}, {2},
       {{2, with(2, 0)}}, {}},
      {"a gone copy is not kept", {{"g", true, Marks::none}, {"g", false, Marks::none}, {"g", false, Marks::some}}, {2},
       {{2, with(1, 0)}}, {{1, 2}}},
      {"kept with loops only: none", {{"g", false, Marks::some}, {"g", false, Marks::some}}, {1}, {{1, with(3, 0)}}, {}},
      {"kept unreadable: none", {{"g", false, Marks::unknown}, {"g", false, Marks::some}}, {1}, {{1, with(3, 0)}}, {}},
      {"loops alone make no source", {{"g", false, Marks::none}, {"g", false, Marks::some}}, {1}, {{1, with(0, 2)}}, {}},
      {"more loops win among equal cues",
       {{"g", false, Marks::none}, {"g", false, Marks::some}, {"g", false, Marks::some}}, {1, 2},
       {{1, with(4, 0)}, {2, with(4, 1)}}, {{0, 2}}},
      {"a tie goes to the lower id",
       {{"g", false, Marks::none}, {"g", false, Marks::some}, {"g", false, Marks::some}}, {2, 1},
       {{1, with(4, 1)}, {2, with(4, 1)}}, {{0, 1}}},
      {"no group: none", {{"", false, Marks::none}, {"", false, Marks::some}}, {1}, {{1, with(2, 0)}}, {}},
      {"kept copy Serato would not read cues from (Ogg): none",
       {{"g", false, Marks::none, false}, {"g", false, Marks::some}}, {1}, {{1, with(2, 0)}}, {}},
      {"every copy cleared: none", {{"g", false, Marks::some}, {"g", false, Marks::some}}, {0, 1},
       {{0, with(1, 0)}, {1, with(2, 0)}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_copy(c.files, c.cleared, c.full), c.want) << c.name;
}

class CueCopy : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new ovt::TempDir();
    ovt::make_audio(base_->path / "plain.mp3", ovt::AudioSpec{.seconds = 1.0});
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }
  void SetUp() override {
    if (!fs::exists(SERATO_TAGS)) GTEST_SKIP() << "no Serato sample payloads on this machine";
    auto payload = [](const std::string& rel) { return ovt::read_file(SERATO_TAGS / rel); };
    src_ = dir_.path / "Music" / "Song (copy).mp3";
    kept_ = dir_.path / "Music" / "Song.mp3";
    fs::create_directories(src_.parent_path());
    fs::copy_file(base_->path / "plain.mp3", src_);
    fs::copy_file(base_->path / "plain.mp3", kept_);
    ovt::prepend(src_, ovt::id3_tag({{"TIT2", ovt::text_body("Song", ovt::Enc::Latin1)},
                                     {"GEOB", ovt::geob_body(MARKERS2, payload("id3/hotcues-with-names/Serato Markers2.octet-stream"))},
                                     {"GEOB", ovt::geob_body(MARKERS_LEGACY, payload("id3/hotcues-with-names/Serato Markers_.octet-stream"))}},
                                    3));
    // The kept copy: analysed by Serato (a Markers2 without cues), its own colour and BPM lock.
    CueSet own;
    own.color = 0x112233;
    own.bpmlock = true;
    ovt::prepend(kept_, ovt::id3_tag({{"TIT2", ovt::text_body("Song", ovt::Enc::Latin1)},
                                      {"GEOB", ovt::geob_body(MARKERS2, build_geob(own))}},
                                     3, 256));
    fs::permissions(kept_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    struct timespec t[2] = {{1'500'000'000, 123'456'789}, {1'500'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, kept_.c_str(), t, 0), 0);
    kept_bytes_ = ovt::read_file(kept_);
    home_ = dir_.path / "app";
  }
  void TearDown() override {
    set_cue_copy_fault_for_test({});
    set_cue_write_fault_for_test({});
  }

  CopyRequest request() {
    CopyRequest r;
    r.pairs = {{0, 1}};
    r.paths = {kept_.string(), src_.string()};
    r.app_home = home_;
    return r;
  }
  void expect_kept_as_before() {
    EXPECT_EQ(ovt::read_file(kept_), kept_bytes_);
    struct stat st {};
    ASSERT_EQ(::stat(kept_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  size_t batches() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(home_ / CUE_BACKUPS, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  static ovt::TempDir* base_;
  ovt::TempDir dir_;
  fs::path src_, kept_, home_;
  std::string kept_bytes_;
};
ovt::TempDir* CueCopy::base_ = nullptr;

TEST_F(CueCopy, CopiesWithABackupFirstAndUndoGivesTheFileBack) {
  // The backup and its manifest entry are on disk when the song is first touched.
  bool saw_backup = false;
  set_cue_write_fault_for_test([&](CueWriteStep s, const std::string&) {
    if (s == CueWriteStep::copy) {
      for (const auto& b : fs::directory_iterator(home_ / CUE_BACKUPS)) {
        saw_backup = ovt::read_file(b.path() / "00000.bin") == kept_bytes_ &&
                     ovt::read_file(b.path() / "manifest.json").find("\"keep_i\":0") != std::string::npos;
      }
    }
    return 0;
  });
  std::string announced;
  CopyRequest req = request();
  req.on_batch = [&](const std::string& b) { announced = b; };
  CopyResult r = copy_cues(req);
  EXPECT_TRUE(saw_backup);
  ASSERT_EQ(r.done, std::vector<long long>{0});
  EXPECT_TRUE(r.failed.empty());
  ASSERT_TRUE(r.batch);
  EXPECT_EQ(*r.batch, announced);

  auto kept = read_cues(kept_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->cues, read_cues(src_)->cues);
  CueTags tags = read_cue_tags(kept_, Container::mpeg);
  CueSet written = parse_geob(*tags.markers2);
  EXPECT_EQ(written.color, 0x112233u);  // the kept file's own colour and lock stay
  EXPECT_EQ(written.bpmlock, true);
  EXPECT_EQ(tags.legacy, read_cue_tags(src_, Container::mpeg).legacy);  // Serato reads this first

  CueUndoResult u = undo_cue_batch(home_, *r.batch);
  EXPECT_EQ(u.restored, 1);
  EXPECT_EQ(u.failed, 0);
  EXPECT_EQ(u.keep, std::vector<long long>{0});
  expect_kept_as_before();
  EXPECT_EQ(batches(), 0u);
  EXPECT_EQ(undo_cue_batch(home_, *r.batch).error, NO_CUE_BACKUP);
}

TEST_F(CueCopy, AFailedWritePutsTheSongBackAndLeavesNoBatch) {
  set_cue_copy_fault_for_test([](CopyStep s, const std::string&) { return s == CopyStep::after_write ? EIO : 0; });
  CopyResult r = copy_cues(request());
  EXPECT_TRUE(r.done.empty());
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_FALSE(r.batch);
  EXPECT_TRUE(r.unrestored.empty());
  expect_kept_as_before();
  EXPECT_EQ(batches(), 0u);
}

TEST_F(CueCopy, AFailedRestoreKeepsTheEntrySoUndoCanFinish) {
  set_cue_copy_fault_for_test([](CopyStep s, const std::string&) { return s == CopyStep::restore || s == CopyStep::after_write ? EIO : 0; });
  CopyResult r = copy_cues(request());
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.unrestored, std::vector<long long>{0});
  ASSERT_TRUE(r.batch);
  EXPECT_NE(ovt::read_file(kept_), kept_bytes_);  // the write landed and could not be taken back yet

  // Undo while the disk still fails keeps the batch; once it works the song comes back.
  CueUndoResult first = undo_cue_batch(home_, *r.batch);
  EXPECT_EQ(first.failed, 1);
  EXPECT_EQ(batches(), 1u);
  set_cue_copy_fault_for_test({});
  CueUndoResult again = undo_cue_batch(home_, *r.batch);
  EXPECT_EQ(again.restored, 1);
  expect_kept_as_before();
  EXPECT_EQ(batches(), 0u);
}

TEST_F(CueCopy, RefusesAKeptFileThatHasCuesOrChangedSince) {
  // Cues arrived in the kept file after the scan: nothing is written, no batch stays.
  fs::copy_file(src_, kept_, fs::copy_options::overwrite_existing);
  std::string cued = ovt::read_file(kept_);
  CopyResult r = copy_cues(request());
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].second, KEPT_HAS_CUES);
  EXPECT_FALSE(r.batch);
  EXPECT_EQ(ovt::read_file(kept_), cued);

  // A kept file changed after the copy is left alone by undo, and the backup stays.
  ovt::write_file(kept_, kept_bytes_);
  r = copy_cues(request());
  ASSERT_TRUE(r.batch);
  std::string later = ovt::read_file(kept_) + "later work";
  ovt::write_file(kept_, later);
  CueUndoResult u = undo_cue_batch(home_, *r.batch);
  EXPECT_EQ(u.failed, 1);
  EXPECT_EQ(ovt::read_file(kept_), later);
  EXPECT_EQ(batches(), 1u);

  fs::remove(home_ / CUE_BACKUPS / *r.batch / "manifest.json");
  CueUndoResult gone = undo_cue_batch(home_, *r.batch);
  EXPECT_EQ(gone.error, NO_CUE_BACKUP);
  EXPECT_EQ(gone.restored + gone.failed, 0);
  EXPECT_EQ(undo_cue_batch(home_, "../app").error, NO_CUE_BACKUP);
}

TEST_F(CueCopy, AProcessKilledBetweenTheStepsLosesNothing) {
  // Killed after the backup, before the song is touched; and killed while the copy beside
  // the song is half made. Either way the song is whole and the next start can undo.
  for (CueWriteStep at : {CueWriteStep::copy, CueWriteStep::readback}) {
    SCOPED_TRACE(static_cast<int>(at));
    ovt::write_file(kept_, kept_bytes_);
    fs::permissions(kept_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    struct timespec t[2] = {{1'500'000'000, 123'456'789}, {1'500'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, kept_.c_str(), t, 0), 0);
    CopyRequest req = request();
    req.batch = "killed-" + std::to_string(static_cast<int>(at));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      set_cue_write_fault_for_test([at](CueWriteStep s, const std::string&) {
        if (s == at) ::raise(SIGKILL);
        return 0;
      });
      copy_cues(req);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ovt::read_file(kept_), kept_bytes_);
    CueUndoResult u = undo_cue_batch(home_, *req.batch);
    EXPECT_EQ(u.restored, 1);
    expect_kept_as_before();
    // The half-made copy beside the song is the writer's own and goes with the next write.
    CopyResult next = copy_cues(request());
    EXPECT_EQ(next.done, std::vector<long long>{0});
    EXPECT_FALSE(fs::exists(kept_.string() + CUE_WRITE_SUFFIX));
    ASSERT_TRUE(next.batch);
    undo_cue_batch(home_, *next.batch);
  }
  EXPECT_EQ(batches(), 0u);
}
