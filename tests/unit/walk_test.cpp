/*
 * Builds small folder trees in temporary folders, runs count_songs over them with song_exts(), and
 * compares the returned jobs by their path relative to the root. Between them the tests pin the
 * order of the walk, which names and folders it leaves out, how it treats links and odd file
 * names, and its progress and cancel arguments. Every test makes its own TempDir, so none depends
 * on another having run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/scan/walk.h"
#include "fixtures/fixtures.h"

using namespace ov;
namespace fs = std::filesystem;

namespace {
// Works on the text of the paths alone, so a link keeps the name it was listed under instead of
// turning into its target.
std::vector<std::string> rel_paths(const std::vector<WalkJob>& jobs, const fs::path& root) {
  std::vector<std::string> out;
  for (auto& j : jobs) out.push_back(fs::path(j.path()).lexically_relative(root).string());
  return out;
}
void touch(const fs::path& p) { ovt::write_file(p, "x"); }
}  // namespace

TEST(Walk, PreOrderWithSortedNamesAndSkipRules) {
  ovt::TempDir t;
  for (const char* f : {"b.mp3", "A.mp3", "z/1.flac", "C/2.wav", "C/d/3.mp3", "C/0.MP3", ".hidden.mp3",
                        "._Song.mp3", ".Trashes/x.mp3", "_Serato_/y.mp3", "_Serato_Backup/y.mp3",
                        "Pellwick/out.mp3", ".git/z.mp3", "notes.txt", "cover.jpg", "noext", "v.MOV"})
    touch(t / f);
  auto jobs = count_songs(t.path.string(), song_exts());
  // A folder's own songs come before those of its subfolders: v.MOV precedes C/0.MP3 although C
  // sorts before v.
  std::vector<std::string> want = {"A.mp3", "b.mp3", "v.MOV", "C/0.MP3", "C/2.wav", "C/d/3.mp3", "z/1.flac"};
  EXPECT_EQ(rel_paths(jobs, t.path), want);
  // The extension is stored in lower case while the path keeps its own spelling.
  EXPECT_EQ(jobs[2].ext, ".mov");
}

TEST(Walk, EntersOnlyTheOrganizeFoldersOfTheOutputFolder) {
  // Organized songs are the user's library; a clean-up's holding folder and anything loose
  // in the output folder are not.
  ovt::TempDir t;
  ovt::TempDir outside;
  touch(outside / "far.mp3");
  for (const char* f : {"Pellwick/loose.mp3", "Pellwick/Dupes/d.mp3", "Pellwick/Other/o.mp3",
                        "Pellwick/Transitions/098-120 up/House/t.mp3", "Pellwick/dirty intros/i.mp3",
                        "Pellwick/Other/.hidden/h.mp3", "Pellwick/Other/_Serato_/s.mp3", "Pellwick/Videos/v.mov",
                        "x/Pellwick/Acapellas/a.mp3", "x/Pellwick/Keep/k.mp3", "_Pellwick_Trash/Other/z.mp3"})
    touch(t / f);
  fs::create_directory_symlink(outside.path, t / "Pellwick" / "Acapellas");  // never followed
  auto jobs = count_songs(t.path.string(), song_exts());
  // Folder names sort by byte value, so "Videos" (V is 0x56) comes before "dirty intros" (d is
  // 0x64).
  std::vector<std::string> want = {"Pellwick/Other/o.mp3", "Pellwick/Transitions/098-120 up/House/t.mp3",
                                   "Pellwick/Videos/v.mov", "Pellwick/dirty intros/i.mp3",
                                   "x/Pellwick/Acapellas/a.mp3"};
  EXPECT_EQ(rel_paths(jobs, t.path), want);
}

TEST(Walk, LinksUnreadableFoldersAndOddNames) {
  ovt::TempDir t;
  ovt::TempDir outside;
  touch(outside / "far.mp3");
  touch(t / "real.mp3");
  fs::create_directory_symlink(outside.path, t / "linked-dir");  // never followed
  fs::create_symlink(t / "real.mp3", t / "song-link.mp3");      // scanned as a file
  fs::create_symlink(t / "gone.mp3", t / "dangling.mp3");       // listed, dropped later
  fs::create_directories(t / "loop");
  fs::create_directory_symlink(t / "loop", t / "loop/again");   // a loop is not entered
  // 0xFF and 0xFE never occur in UTF-8, so a walk that converted names to Unicode would alter or
  // lose this one.
  std::string bad = std::string("bad-\xFF\xFE-name.mp3");
  touch(t / bad);
  // An e followed by a combining accent. The lookup below compares bytes, so composing the two
  // into one character would make it fail.
  std::string nfd = "Beyonce\xCC\x81.mp3";
  touch(t / nfd);
  std::string deep = "n0";
  for (int i = 1; i < 10; ++i) deep += "/n" + std::to_string(i);
  touch(t / deep / "deep.mp3");
  std::string longname = std::string(246, 'a') + ".mp3";  // 250 bytes
  touch(t / longname);
  auto jobs = count_songs(t.path.string(), song_exts());
  auto rel = rel_paths(jobs, t.path);
  auto has = [&](const std::string& p) { return std::find(rel.begin(), rel.end(), p) != rel.end(); };
  EXPECT_TRUE(has("real.mp3"));
  EXPECT_TRUE(has("song-link.mp3"));
  EXPECT_TRUE(has("dangling.mp3"));
  EXPECT_TRUE(has(bad));  // real bytes kept
  EXPECT_TRUE(has(nfd));
  EXPECT_TRUE(has(deep + "/deep.mp3"));
  EXPECT_TRUE(has(longname));
  EXPECT_FALSE(has("linked-dir/far.mp3"));
  for (auto& r : rel) EXPECT_EQ(r.find("again"), std::string::npos) << r;

  if (::geteuid() != 0) {  // root reads every folder, so this case needs a normal user
    fs::create_directories(t / "locked");
    touch(t / "locked/x.mp3");
    ::chmod((t / "locked").c_str(), 0);
    auto again = rel_paths(count_songs(t.path.string(), song_exts()), t.path);
    EXPECT_EQ(std::count(again.begin(), again.end(), "locked/x.mp3"), 0);
  }
}

TEST(Walk, CountsAndCancel) {
  ovt::TempDir t;
  for (int i = 0; i < 7; ++i) touch(t / ("s" + std::to_string(i) + ".mp3"));
  std::vector<size_t> seen;
  // With a step of 3 and seven songs, the callback gets 3, 6 and then the final total of 7.
  count_songs(t.path.string(), song_exts(), [&](size_t n) { seen.push_back(n); }, nullptr, 3);
  EXPECT_EQ(seen, (std::vector<size_t>{3, 6, 7}));

  CancelFlag flag;
  flag.set();
  // A cancelled walk throws instead of returning a partial list, whereas a missing root just gives
  // an empty one.
  EXPECT_THROW(count_songs(t.path.string(), song_exts(), {}, &flag), Cancelled);
  EXPECT_TRUE(count_songs((t / "missing").string(), song_exts()).empty());
}
