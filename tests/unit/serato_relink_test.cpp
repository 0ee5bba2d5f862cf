// Relinking on a small _Serato_ library written here (database V2, crates, a smart crate, a
// history session and files the relinker must leave alone): only the records naming a moved
// file change, every other byte stays; dry runs, damaged files, undo within the same second,
// a relink interrupted after some files (a write error or a kill inside the real atomic
// write), and the faults that must stop it before any replace.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <map>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/serato/crates.h"
#include "core/serato/records.h"
#include "core/serato/relink.h"
#include "child_process.h"
#include "serato_library.h"
#include "fixtures/fixtures.h"

using namespace ov;
using namespace ov::serato;
namespace fs = std::filesystem;
using ovt::CHANGED;
using ovt::FIELD2;
using ovt::library;
using ovt::u32be;
using ovt::whole_old_or_new;

namespace {
std::string stamp_at(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

class SeratoRelink : public ::testing::Test {
 protected:
  void SetUp() override {
    music = home_dir() / "Music";
    home = music / "_Serato_";
    fs::remove_all(music);
  }
  void TearDown() override { fs::remove_all(music); }

  std::string song(const std::string& name) { return (music / name).string(); }
  void write_library(const std::map<std::string, std::string>& files) {
    for (const auto& [rel, data] : files) ovt::write_file(home / rel, data);
  }
  // Every file under _Serato_ outside the pre-change copies.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(home)) {
      std::string rel = e.path().lexically_relative(home).string();
      if (e.is_regular_file() && rel.rfind(std::string(RELINK_BACKUP_DIR), 0) != 0)
        out[rel] = ovt::read_file(e.path());
    }
    return out;
  }
  std::vector<fs::path> copy_folders() {
    std::vector<fs::path> out;
    if (!fs::exists(home / std::string(RELINK_BACKUP_DIR))) return out;
    for (auto& e : fs::directory_iterator(home / std::string(RELINK_BACKUP_DIR))) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path music, home;
};
}  // namespace

TEST_F(SeratoRelink, RewritesOnlyTheRecordsOfMovedFiles) {
  struct Case {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"plain", "Songs/a.mp3", "Pellwick/Extras/a.mp3"},
      {"stored in NFD, new path composed", "Songs/Cafe\xCC\x81.mp3", "Pellwick/Caf\xC3\xA9 (2).mp3"},
      {"emoji, a surrogate pair", "Songs/\xF0\x9F\x8E\xA7 Mix.mp3", "Pellwick/\xF0\x9F\x94\xA5 Mix.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(music);
    std::string a = crate_rel(song(c.from)), b = crate_rel(song("Songs/b.mp3"));
    auto before = library(a, b);
    write_library(before);
    struct stat db_st{};
    ASSERT_EQ(::stat((home / "database V2").c_str(), &db_st), 0);

    RelinkResult r = serato_relink({{song(c.from), song(c.to)}, {song("Songs/not-in-serato.mp3"), song("x.mp3")}});
    EXPECT_EQ(r.rewritten, 4);
    EXPECT_TRUE(r.damaged.empty());
    EXPECT_EQ(r.changed.size(), 4u);

    // Each changed file equals the same library written with the new path, byte for byte;
    // every other file is untouched. No temporary file is left behind.
    auto after = library(nfc(crate_rel(song(c.to))), b);
    auto now = snapshot();
    ASSERT_EQ(now.size(), before.size());
    for (const auto& [rel, data] : before) {
      EXPECT_EQ(now[rel], CHANGED.count(rel) ? after[rel] : data) << rel;
      if (CHANGED.count(rel)) {
        EXPECT_NE(now[rel], data) << rel;
      }
    }
    EXPECT_EQ(parse_crate(now["Subcrates/Set%%Warmup.crate"]).at(0), nfc(crate_rel(song(c.to))));

    // The pre-change copies: exactly the changed files, original bytes and times.
    auto folders = copy_folders();
    ASSERT_EQ(folders.size(), 1u);
    size_t copies = 0;
    for (auto& e : fs::recursive_directory_iterator(folders[0]))
      if (e.is_regular_file()) ++copies;
    EXPECT_EQ(copies, CHANGED.size());
    for (const auto& rel : CHANGED) EXPECT_EQ(ovt::read_file(folders[0] / rel), before[rel]) << rel;
    struct stat copy_st{};
    ASSERT_EQ(::stat((folders[0] / "database V2").c_str(), &copy_st), 0);
    EXPECT_EQ(copy_st.st_mtim.tv_sec, db_st.st_mtim.tv_sec);
    EXPECT_EQ(copy_st.st_mtim.tv_nsec, db_st.st_mtim.tv_nsec);
  }
}

TEST_F(SeratoRelink, DryRunCountsWhatARealRunRewritesAndTouchesNothing) {
  write_library(library(crate_rel(song("a.mp3")), crate_rel(song("b.mp3"))));
  std::vector<MovePair> moves = {{song("a.mp3"), song("Pellwick/a.mp3")}, {song("b.mp3"), song("Pellwick/b.mp3")}};
  auto before = snapshot();
  RelinkResult dry = serato_relink(moves, true);
  EXPECT_EQ(dry.rewritten, 8);  // A in 4 files, B in 4 (database, crate, untouched crate, session)
  EXPECT_TRUE(dry.changed.empty());
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(home / std::string(RELINK_BACKUP_DIR)));
  EXPECT_EQ(serato_relink(moves).rewritten, dry.rewritten);
}

TEST_F(SeratoRelink, NothingToDoWithoutALibraryForTheDrive) {
  // No ~/Music/_Serato_ at all.
  EXPECT_EQ(serato_relink({{song("a.mp3"), song("Pellwick/a.mp3")}}).rewritten, 0);
  // A drive without a _Serato_ folder, and a new path on another drive than the old one,
  // which this drive's library could not name.
  write_library(library(crate_rel(song("a.mp3")), crate_rel(song("b.mp3"))));
  auto before = snapshot();
  EXPECT_EQ(serato_relink({{"/Volumes/NoSuchDrive/a.mp3", "/Volumes/NoSuchDrive/Pellwick/a.mp3"},
                           {song("a.mp3"), "/Volumes/T7/a.mp3"}})
                .rewritten,
            0);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(copy_folders().empty());
}

TEST_F(SeratoRelink, DamagedFilesAreListedAndLeftByteForByte) {
  std::string a = crate_rel(song("a.mp3"));
  write_library(library(a, crate_rel(song("b.mp3"))));
  // A crate with stray bytes, and a session whose inner length overflows its container.
  std::string stray = build_crate({a}) + "xyz";
  std::string overflow = tlv("vrsn", "") + "oent" + u32be(20) + "adat" + u32be(12) + FIELD2 + u32be(40) + "abcd" +
                         tlv("oent", tlv("adat", tlv(FIELD2, utf16be(a))));
  ovt::write_file(home / "Subcrates/Broken.crate", stray);
  ovt::write_file(home / "History/Sessions/13.session", overflow);

  for (bool dry : {true, false}) {
    RelinkResult r = serato_relink({{song("a.mp3"), song("Pellwick/a.mp3")}}, dry);
    EXPECT_EQ(r.rewritten, 4);
    std::vector<std::string> want = {(home / "Subcrates/Broken.crate").string(),
                                     (home / "History/Sessions/13.session").string()};
    EXPECT_EQ(r.damaged, want);
  }
  EXPECT_EQ(ovt::read_file(home / "Subcrates/Broken.crate"), stray);
  EXPECT_EQ(ovt::read_file(home / "History/Sessions/13.session"), overflow);
  EXPECT_EQ(parse_database(ovt::read_file(home / "database V2")).at(0).rel, crate_rel(song("Pellwick/a.mp3")));
}

TEST_F(SeratoRelink, UndoInTheSameSecondRestoresEveryByteAndKeepsTheFirstCopies) {
  auto original = library(crate_rel(song("a.mp3")), crate_rel(song("b.mp3")));
  write_library(original);
  // Copy folders already named after this second and the next few, as a clean-up made an
  // instant earlier would have left them: neither relink may write into them.
  std::time_t now = std::time(nullptr);
  std::set<std::string> taken;
  for (int i = -1; i <= 5; ++i) {
    std::string name = stamp_at(now + i);
    taken.insert(name);
    ovt::write_file(home / std::string(RELINK_BACKUP_DIR) / name / "database V2", "first copies");
  }
  std::vector<MovePair> moves = {{song("a.mp3"), song("Pellwick/a.mp3")}, {song("b.mp3"), song("Pellwick/b.mp3")}};
  EXPECT_EQ(serato_relink(moves).rewritten, 8);
  auto moved = snapshot();
  EXPECT_EQ(serato_relink(reverse_moves(moves)).rewritten, 8);
  for (const auto& [rel, data] : original) EXPECT_EQ(ovt::read_file(home / rel), data) << rel;

  std::vector<std::string> copies;
  for (const auto& f : copy_folders()) {
    std::string db = ovt::read_file(f / "database V2");
    if (taken.count(f.filename().string())) EXPECT_EQ(db, "first copies") << f;
    else copies.push_back(db);
  }
  ASSERT_EQ(copies.size(), 2u);  // one folder per relink, neither overwritten
  EXPECT_TRUE((copies[0] == original["database V2"] && copies[1] == moved["database V2"]) ||
              (copies[1] == original["database V2"] && copies[0] == moved["database V2"]));
  EXPECT_EQ(reverse_moves({{"1", "2"}, {"3", "4"}}).front().src, "4");
}

namespace {
// Files under `dir` that are neither Serato's nor copies: temporaries of a write.
std::vector<std::string> strays(const fs::path& dir, const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).string();
    if (!e.is_regular_file() || e.is_symlink()) continue;
    if (rel.ends_with(".tmp") || (!files.count(rel) && rel.rfind(std::string(RELINK_BACKUP_DIR), 0) != 0))
      out.push_back(rel);
  }
  return out;
}

// Gives up CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH for this process, so that permission
// bits apply to it even as root. False when that failed.
bool drop_folder_override() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

struct AtomicFault {
  explicit AtomicFault(AtomicWriteFault f) { set_atomic_write_fault_for_test(std::move(f)); }
  ~AtomicFault() { set_atomic_write_fault_for_test({}); }
};
}  // namespace

TEST_F(SeratoRelink, InterruptedRelinkLeavesEveryFileWholeOldOrNew) {
  std::string a = crate_rel(song("a.mp3"));
  auto old_files = library(a, crate_rel(song("b.mp3")));
  auto new_files = library(crate_rel(song("Pellwick/a.mp3")), crate_rel(song("b.mp3")));
  std::vector<MovePair> moves = {{song("a.mp3"), song("Pellwick/a.mp3")}};
  auto is_copy = [&](const fs::path& target) {
    return target.lexically_relative(home).string().rfind(std::string(RELINK_BACKUP_DIR), 0) == 0;
  };

  for (size_t fail_at = 1; fail_at <= CHANGED.size(); ++fail_at) {
    SCOPED_TRACE(fail_at);
    fs::remove_all(music);
    write_library(old_files);
    // The fail_at-th replacement fails in the real atomic write, after its temporary file
    // is written and flushed and before the rename; the earlier ones go through.
    size_t replacements = 0;
    {
      AtomicFault fault([&](const fs::path& tmp, const fs::path& target) {
        if (is_copy(target) || ++replacements < fail_at) return 0;
        EXPECT_EQ(ovt::read_file(tmp), new_files.at(target.lexically_relative(home).string()));
        return ENOSPC;
      });
      try {
        serato_relink(moves);
        ADD_FAILURE() << "the relink went through";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
      }
    }
    EXPECT_EQ(whole_old_or_new(home, old_files, new_files), fail_at - 1);
    EXPECT_EQ(strays(home, old_files), std::vector<std::string>{});
    auto folders = copy_folders();
    ASSERT_EQ(folders.size(), 1u);
    for (const auto& rel : CHANGED) EXPECT_EQ(ovt::read_file(folders[0] / rel), old_files[rel]) << rel;

    // Start-up recovery repeats the relink, which finishes the files still old.
    EXPECT_EQ(serato_relink(moves).rewritten, static_cast<long long>(CHANGED.size() - (fail_at - 1)));
    for (const auto& [rel, data] : old_files)
      EXPECT_EQ(ovt::read_file(home / rel), CHANGED.count(rel) ? new_files[rel] : data) << rel;
  }

  // The power goes at a replacement's last step: the process dies there (SIGKILL in a
  // child), and the files it leaves are whole, old or new, as the error above leaves them.
  fs::remove_all(music);
  write_library(old_files);
  ovt::ChildEnd end = ovt::run_in_child([&] {
    size_t replacements = 0;
    set_atomic_write_fault_for_test([&](const fs::path&, const fs::path& target) {
      if (!is_copy(target) && ++replacements == 2) ::raise(SIGKILL);
      return 0;
    });
    serato_relink(moves);
  });
  ASSERT_EQ(end.signal, SIGKILL);
  EXPECT_EQ(whole_old_or_new(home, old_files, new_files), 1u);
  EXPECT_EQ(serato_relink(moves).rewritten, static_cast<long long>(CHANGED.size() - 1));
  for (const auto& [rel, data] : old_files)
    EXPECT_EQ(ovt::read_file(home / rel), CHANGED.count(rel) ? new_files[rel] : data) << rel;
}

// Where a relink must stop before it changes anything, or pass a file by: crates that are
// links, a pre-change copy that cannot be made, a folder that cannot be listed.
TEST_F(SeratoRelink, FaultsBeforeAnyReplaceChangeNothing) {
  std::string a = crate_rel(song("a.mp3"));
  auto old_files = library(a, crate_rel(song("b.mp3")));
  auto new_files = library(crate_rel(song("Pellwick/a.mp3")), crate_rel(song("b.mp3")));
  std::vector<MovePair> moves = {{song("a.mp3"), song("Pellwick/a.mp3")}};
  fs::path elsewhere = music / "Elsewhere" / "Linked.crate";  // outside _Serato_
  const std::string linked_crate = build_crate({a});
  auto copies_made = [&] {
    size_t n = 0;
    if (!fs::is_directory(home / std::string(RELINK_BACKUP_DIR))) return n;
    for (const auto& f : copy_folders())
      for (auto& e : fs::recursive_directory_iterator(f)) n += e.is_regular_file();
    return n;
  };

  struct Case {
    const char* what;
    std::function<void()> arrange;  // after the library is written
    AtomicWriteFault fault;
    bool unprivileged;  // run without the power to read any folder, as root has it
    int err;               // 0: the relink goes through
    long long rewritten;
    size_t copies;         // pre-change copies on disk afterwards
    std::function<void()> check = {};
  } cases[] = {
      {"a crate that is a link is passed by; its target is not rewritten",
       [&] {
         ovt::write_file(elsewhere, linked_crate);
         fs::create_symlink(elsewhere, home / "Subcrates" / "Linked.crate");
       },
       {}, false, 0, 4, CHANGED.size(),
       [&] {
         EXPECT_TRUE(fs::is_symlink(home / "Subcrates" / "Linked.crate"));
         EXPECT_EQ(ovt::read_file(elsewhere), linked_crate);
       }},
      {"the first pre-change copy cannot be written", {},
       [&](const fs::path&, const fs::path&) { return ENOSPC; }, false, ENOSPC, 0, 0},
      {"a later pre-change copy cannot be written",
       {},
       [&, n = std::make_shared<int>(0)](const fs::path&, const fs::path&) { return ++*n == 3 ? EIO : 0; }, false, EIO,
       0, 2},
      {"the copy folder's place is taken by a file",
       [&] { ovt::write_file(home / std::string(RELINK_BACKUP_DIR), "in the way"); }, {}, false, ENOTDIR, 0, 0},
      {"Subcrates cannot be listed",
       [&] { fs::permissions(home / "Subcrates", fs::perms::none); }, {}, true, EACCES, 0, 0},
      {"History/Sessions cannot be listed",
       [&] { fs::permissions(home / "History" / "Sessions", fs::perms::none); }, {}, true, EACCES, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(music);
    write_library(old_files);
    if (c.arrange) c.arrange();
    long long rewritten = -1;
    int err = 0;
    if (c.unprivileged) {
      // The relink runs in a child that gives up the power to read and enter any folder (root
      // has it), so the folder's permissions apply; it reports the error number it met
      // through its exit status.
      ovt::ChildEnd end = ovt::run_in_child([&] {
        if (!drop_folder_override()) ::_exit(250);
        try {
          serato_relink(moves);
          ::_exit(0);
        } catch (const std::system_error& e) {
          ::_exit(e.code().value() & 0xFF);
        } catch (...) {
          ::_exit(251);
        }
      });
      ASSERT_TRUE(end.exited);
      err = end.status;
      rewritten = 0;
    } else {
      AtomicFault fault(c.fault);
      try {
        rewritten = serato_relink(moves).rewritten;
      } catch (const std::system_error& e) {
        err = e.code().value();
        rewritten = 0;
      }
    }
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(rewritten, c.rewritten);
    EXPECT_EQ(whole_old_or_new(home, old_files, new_files), c.err ? 0u : CHANGED.size());
    EXPECT_EQ(copies_made(), c.copies);
    std::error_code ec;
    fs::permissions(home / "Subcrates", fs::perms::owner_all, ec);
    fs::permissions(home / "History" / "Sessions", fs::perms::owner_all, ec);
    EXPECT_EQ(strays(home, old_files), std::vector<std::string>{});
    if (c.check) c.check();
  }
}
