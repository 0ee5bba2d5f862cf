// Verified moves on the real disk: the partial and full hashes, renames that never replace a
// file (also one that appears between the check and the rename), copies across file
// systems that verify every byte and leave no partial file behind, sidecars, one table of
// every disk answer the move primitive can get (file systems without the no-replace rename
// or without hard links, names appearing on the way, sidecars crossing volumes), preflight
// and the audit. Cross-volume cases use /dev/shm against the temp folder, and small tmpfs
// mounts when the tests run as root.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "core/common/app.h"
#include "core/moves/audit.h"
#include "core/moves/preflight.h"
#include "core/moves/verified.h"
#include "fixtures/fixtures.h"
#include "move_fixture.h"

using namespace ov;
using namespace ov::moves;
namespace fs = std::filesystem;

namespace {

// The same seed gives the same bytes on each run, and another seed gives different content of the
// same length. The result may contain zero bytes, so treat it as data and not as a C string.
std::string bytes(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A reference digest computed straight with OpenSSL, so the hashes under test are not compared
// with themselves.
std::string sha_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // Two hex digits and the terminating zero.
  char buf[3];
  std::string out;
  for (unsigned char c : md) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Installs a fault hook for one scope. The hook is told the disk step and its path; returning 0
// lets the step go on, and an errno value makes it fail with that error. The destructor clears the
// hook, also when an assertion leaves the test early. It does not bring back an earlier hook, so
// guards must not be nested.
struct HookGuard {
  explicit HookGuard(FaultHook h) { set_fault_hook(std::move(h)); }
  ~HookGuard() { set_fault_hook({}); }
};

// A folder on another file system than the temp folder, removed afterwards.
struct OtherVolume {
  OtherVolume() {
    // The process id keeps parallel test runs apart, and the counter keeps several volumes within
    // one run apart.
    path = fs::path("/dev/shm") / ("ovt-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::error_code ec;
    fs::create_directories(path, ec);
    // False when the folder could not be made or when /dev/shm shares a file system with the temp
    // folder. The tests then skip, because a move would be a plain rename and no copy would be
    // tested.
    ok = !ec && !same_volume(ovt::TempDir().path.string(), (path / "x").string());
  }
  ~OtherVolume() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
  bool ok = false;
  static inline int counter = 0;
};

TEST(Hashes, PartialHashTakesTheRightBytes) {
  ovt::TempDir t;
  struct Case {
    size_t size;
    // 786,432 bytes is the largest size in the table that is hashed whole; one byte more switches
    // to three samples.
    bool whole;
  } cases[] = {{10, true}, {786432, true}, {786433, false}, {3000000, false}};
  for (const auto& c : cases) {
    std::string data = bytes(c.size, static_cast<unsigned>(c.size));
    ovt::write_file(t / "f", data);
    std::string expect;
    // The size in decimal digits goes in front of the data, so the 10-byte file hashes "10"
    // followed by its bytes. Files with equal samples but different sizes therefore get different
    // hashes.
    std::string digits = std::to_string(c.size);
    if (c.whole) {
      expect = sha_hex(digits + data);
    } else {
      // The middle sample is centred on the file: for 3,000,000 bytes it starts half a PART before
      // offset 1,500,000. The other two samples are the first and the last PART bytes.
      size_t mid = c.size / 2 - PART / 2;
      expect = sha_hex(digits + data.substr(0, PART) + data.substr(mid, PART) + data.substr(c.size - PART));
    }
    EXPECT_EQ(partial_hash((t / "f").string()), expect) << c.size;
    EXPECT_EQ(full_hash((t / "f").string(), 4096), sha_hex(data)) << c.size;
  }
  // A file that cannot be read throws; it does not yield a hash that could match another file.
  EXPECT_THROW(partial_hash((t / "missing").string()), std::system_error);
}

TEST(VerifiedMove, RenameOnOneVolumeKeepsBytesAndSidecar) {
  ovt::TempDir t;
  std::string data = bytes(900000);
  ovt::write_file(t / "a" / "Song.mp3", data);
  ovt::write_file(t / "a" / "._Song.mp3", "resource fork");
  // Neither Pellwick nor Dupes exists yet, so mv has to create the parent folders. The song also
  // gets a new name, which the sidecar must take over behind its "._" prefix.
  std::string dst = (t / "Pellwick" / "Dupes" / "Song (2).mp3").string();
  mv((t / "a" / "Song.mp3").string(), dst);
  EXPECT_EQ(ovt::read_file(dst), data);
  EXPECT_EQ(ovt::read_file(t / "Pellwick" / "Dupes" / "._Song (2).mp3"), "resource fork");
  EXPECT_FALSE(fs::exists(t / "a" / "Song.mp3"));
  EXPECT_FALSE(fs::exists(t / "a" / "._Song.mp3"));
}

TEST(VerifiedMove, NeverReplacesAnything) {
  ovt::TempDir t;
  ovt::write_file(t / "src.mp3", "mine");
  // Already there: a file, and a dangling link.
  ovt::write_file(t / "taken.mp3", "theirs");
  // The link's target does not exist, so a check that follows links would call this name free. The
  // name itself is what counts as taken.
  fs::create_symlink(t / "nowhere", t / "dangling.mp3");
  for (const char* name : {"taken.mp3", "dangling.mp3"}) {
    try {
      mv((t / "src.mp3").string(), (t / name).string());
      FAIL() << name;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EEXIST);
    }
  }
  EXPECT_EQ(ovt::read_file(t / "taken.mp3"), "theirs");
  // A file that appears between the check and the rename: the rename itself refuses.
  std::string late = (t / "late.mp3").string();
  {
    // The hook runs just before the rename, when the first check has already found the name free.
    // Only a rename that refuses to replace can still save the other file.
    HookGuard h([&](DiskStep s, const std::string&) {
      if (s == DiskStep::rename) ovt::write_file(late, "appeared");
      return 0;
    });
    try {
      verified_move((t / "src.mp3").string(), late);
      FAIL();
    } catch (const ExistsError& e) {
      // Callers may show either text: the exception's own message and reason_of give the same
      // sentence.
      EXPECT_EQ(e.message, "a file with that name is already there");
      EXPECT_EQ(reason_of(e), "a file with that name is already there");
    }
  }
  EXPECT_EQ(ovt::read_file(late), "appeared");
  EXPECT_EQ(ovt::read_file(t / "src.mp3"), "mine");
}

TEST(VerifiedMove, ARenameThatChangesTheBytesFailsVerification) {
  ovt::TempDir t;
  ovt::write_file(t / "src.mp3", bytes(5000));
  std::string dst = (t / "dst.mp3").string();
  // Stands in for the rename step through the third argument. The new content has the same 5,000
  // bytes in length but comes from another seed, so a comparison of sizes would miss it.
  auto corrupting = [](const std::string& s, const std::string& d) {
    fs::rename(s, d);
    ovt::write_file(d, bytes(5000, 7));
  };
  try {
    verified_move((t / "src.mp3").string(), dst, corrupting);
    FAIL();
  } catch (const IntegrityError& e) {
    EXPECT_EQ(e.code().value(), EIO);
    EXPECT_EQ(e.message, "the moved file did not verify");
  }
  EXPECT_TRUE(fs::exists(dst));  // left where it landed; nothing is moved back
}

TEST(VerifiedMove, CopyAcrossVolumesVerifiesAndKeepsModeAndTimes) {
  OtherVolume other;
  if (!other.ok) GTEST_SKIP() << "/dev/shm is not a separate file system here";
  ovt::TempDir t;
  // 3,145,745 bytes: the odd 17 make sure that the last piece of the copy is a short one.
  std::string data = bytes(3 * 1048576 + 17);
  std::string src = (t / "Song.mp3").string();
  ovt::write_file(src, data);
  ::chmod(src.c_str(), 0640);
  // The first entry is the access time, the second the modification time. Fixed values in the past
  // cannot be mistaken for the time of the copy.
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ::utimensat(AT_FDCWD, src.c_str(), times, 0);
  std::string dst = (other.path / "held" / "Song.mp3").string();
  // verified_move is called directly here, so the test makes the destination folder itself.
  fs::create_directories(other.path / "held");
  // The return value names the way taken, which proves that this was a copy and not a rename.
  EXPECT_EQ(verified_move(src, dst), "copy");
  EXPECT_EQ(ovt::read_file(dst), data);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_FALSE(fs::exists(dst + ".lmpart"));
  struct stat st{};
  ::stat(dst.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
}

TEST(VerifiedMove, AFailedCopyLeavesTheSourceAndNoPartialFile) {
  OtherVolume other;
  if (!other.ok) GTEST_SKIP() << "/dev/shm is not a separate file system here";
  ovt::TempDir t;
  std::string data = bytes(2 * 1048576);
  std::string src = (t / "Song.mp3").string();
  std::string dst = (other.path / "Song.mp3").string();
  struct Case {
    const char* what;
    FaultHook hook;
    int err;
  } cases[] = {
      {"damaged copy", [&](DiskStep s, const std::string& p) {
         // Swaps the byte at offset 100 in the partial file and reports success, so the length
         // stays right and no step fails. Only reading the copy back and comparing it can turn
         // this into EIO.
         if (s == DiskStep::copy_sync) ovt::write_file(p, data.substr(0, 100) + "x" + data.substr(101));
         return 0;
       }, EIO},
      {"write error", [](DiskStep s, const std::string&) { return s == DiskStep::copy_write ? EIO : 0; }, EIO},
      {"disk full", [](DiskStep s, const std::string&) { return s == DiskStep::copy_sync ? ENOSPC : 0; }, ENOSPC},
      {"interrupted before the rename", [](DiskStep s, const std::string&) { return s == DiskStep::rename ? EINTR : 0; }, EINTR},
  };
  for (auto& c : cases) {
    // Each case starts from a fresh source, so one that went wrong does not spoil the next.
    ovt::write_file(src, data);
    HookGuard h(c.hook);
    try {
      verified_move(src, dst);
      // ADD_FAILURE records the problem and goes on, where FAIL would skip the remaining cases.
      ADD_FAILURE() << c.what;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.err) << c.what;
    }
    EXPECT_EQ(ovt::read_file(src), data) << c.what;
    EXPECT_FALSE(fs::exists(dst + ".lmpart")) << c.what;
    EXPECT_FALSE(fs::exists(dst)) << c.what;
  }
}

TEST(VerifiedMove, ASourceWrittenToDuringItsCopyStays) {
  OtherVolume other;
  if (!other.ok) GTEST_SKIP() << "/dev/shm is not a separate file system here";
  ovt::TempDir t;
  std::string src = (t / "Song.mp3").string();
  ovt::write_file(src, bytes(1 << 20));
  std::string dst = (other.path / "Song.mp3").string();
  HookGuard h([&](DiskStep s, const std::string&) {
    if (s == DiskStep::copy_sync) {
      // The temporary stream closes at the end of this statement, so the added text is in the file
      // before the time is set below.
      std::ofstream(src, std::ios::app) << "tagged while copying";
      // UTIME_OMIT leaves the access time alone. The modification time is set explicitly, so the
      // change shows even where the file system's clock is coarse.
      struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
      ::utimensat(AT_FDCWD, src.c_str(), later, 0);
    }
    return 0;
  });
  // The copy matches what was read, but deleting the source now would lose the added text. So the
  // move fails and the copy is dropped.
  EXPECT_THROW(verified_move(src, dst), IntegrityError);
  EXPECT_TRUE(fs::exists(src));
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_FALSE(fs::exists(dst + ".lmpart"));
}

TEST(VerifiedMove, SourceThatCannotBeDeletedLeavesTheVerifiedCopy) {
  OtherVolume other;
  if (!other.ok) GTEST_SKIP() << "/dev/shm is not a separate file system here";
  ovt::TempDir t;
  std::string src = (t / "Song.mp3").string();
  ovt::write_file(src, "abc");
  std::string dst = (other.path / "Song.mp3").string();
  HookGuard h([](DiskStep s, const std::string&) { return s == DiskStep::unlink_source ? EACCES : 0; });
  // Here the file ends up in both places: the copy is already verified and under its final name,
  // and it is kept although the source could not go. On one volume the hard-link fallback does the
  // opposite and takes the new name away again.
  EXPECT_THROW(verified_move(src, dst), std::system_error);
  EXPECT_EQ(ovt::read_file(src), "abc");
  EXPECT_EQ(ovt::read_file(dst), "abc");
}

TEST(VerifiedMove, FullAndReadOnlyDrives) {
  ovt::TempDir t;
  // 3 MiB cannot fit into a 1 MiB file system, so the copy hits a genuine ENOSPC without any hook.
  ovt::SmallMount small(t / "small", "size=1m");
  if (!small.ok) GTEST_SKIP() << "mounting a small tmpfs needs root";
  std::string src = (t / "Big.mp3").string();
  std::string data = bytes(3 * 1048576);
  ovt::write_file(src, data);
  try {
    mv(src, (small.path / "held" / "Big.mp3").string());
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOSPC);
  }
  EXPECT_EQ(ovt::read_file(src), data);
  EXPECT_FALSE(fs::exists(small.path / "held" / "Big.mp3.lmpart"));
  // The same move again, now refused because the drive cannot be written to; the source has to
  // survive this as well.
  small.remount_ro();
  try {
    mv(src, (small.path / "held" / "Big.mp3").string());
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EROFS);
  }
  EXPECT_EQ(ovt::read_file(src), data);
}

// The move primitive against every disk answer a drive can give: file systems without the
// no-replace rename (FUSE and network drives answer EINVAL, ENOSYS or ENOTSUP) or without
// hard links (FAT), names that appear at the destination while a file is on its way,
// copies across volumes and the "._" sidecar that follows its song. Whatever happens, the
// song is whole at exactly one place, nothing that was there is replaced, no partial copy
// is left and no file keeps a second name.
TEST(MoveFaults, EveryDiskAnswerLeavesTheSongWholeAtOnePlace) {
  // What becomes of the sidecar: there is none, it follows the song, it stays behind with nothing
  // at the destination, or it stays because another file has taken its name there.
  enum class Side { none, moved, stays, stays_beside_theirs };
  struct Paths {
    std::string src, dst;
  };
  using Hook = std::function<int(DiskStep, const std::string&, const Paths&)>;
  // Differs from the song and from the sidecar, so a replaced file shows up by its content.
  const std::string THEIRS = "theirs: was there first";
  auto appear = [&](const std::string& p) { ovt::write_file(p, THEIRS); };
  // Tells a step on the partial copy from the same step on the original file; the hooks below get
  // only a path.
  auto is_part = [](const std::string& p) { return p.size() > PART_SUFFIX.size() && p.ends_with(PART_SUFFIX); };
  struct Case {
    const char* what;
    bool across;   // the destination is on another file system
    bool sidecar;  // the song has a "._" sidecar
    Hook hook;
    int err;              // 0: the move succeeds; else the error number it throws
    std::string reason;   // what the user reads for that error
    bool theirs_at_dst;   // a file that appeared at the destination is still there, untouched
    Side side;
  } cases[] = {
      {"no-replace rename unknown (EINVAL): the hard-link fallback moves it", false, false,
       [](DiskStep s, const std::string&, const Paths&) { return s == DiskStep::renameat2 ? EINVAL : 0; }, 0, "", false,
       Side::none},
      {"no-replace rename missing (ENOSYS)", false, false,
       [](DiskStep s, const std::string&, const Paths&) { return s == DiskStep::renameat2 ? ENOSYS : 0; }, 0, "", false,
       Side::none},
      {"no-replace rename not supported (ENOTSUP), sidecar along by the same fallback", false, true,
       [](DiskStep s, const std::string&, const Paths&) { return s == DiskStep::renameat2 ? ENOTSUP : 0; }, 0, "", false,
       Side::moved},
      {"no no-replace rename, and a name appears before the link", false, false,
       [&](DiskStep s, const std::string&, const Paths& p) {
         // The file appears and the hook returns 0 for the link step, so the real link call runs
         // and itself finds the name taken.
         if (s == DiskStep::link) appear(p.dst);
         return s == DiskStep::renameat2 ? EINVAL : 0;
       },
       EEXIST, "a file with that name is already there", true, Side::none},
      {"neither no-replace rename nor hard links (FAT): the checked rename moves it", false, false,
       [](DiskStep s, const std::string&, const Paths&) {
         // EPERM from link means that the drive has no hard links, so the move falls back to a
         // last check of the name followed by an ordinary rename.
         return s == DiskStep::renameat2 ? EINVAL : s == DiskStep::link ? EPERM : 0;
       },
       0, "", false, Side::none},
      {"FAT, and a name appears before the last check", false, false,
       [&](DiskStep s, const std::string&, const Paths& p) {
         // The name appears during the failing link step, before that last check, which therefore
         // has to look again and not rely on the first result.
         if (s == DiskStep::link) appear(p.dst);
         return s == DiskStep::renameat2 ? EINVAL : s == DiskStep::link ? EPERM : 0;
       },
       EEXIST, "a file with that name is already there", true, Side::none},
      {"across volumes onto FAT (neither no-replace rename nor hard links): the checked rename moves the copy",
       true, false,
       [](DiskStep s, const std::string&, const Paths&) {
         return s == DiskStep::renameat2 ? EINVAL : s == DiskStep::link ? EPERM : 0;
       },
       0, "", false, Side::none},
      {"across volumes onto FAT, and a name appears before the last check: the copy goes, theirs stays", true, false,
       [&](DiskStep s, const std::string&, const Paths& p) {
         if (s == DiskStep::link) appear(p.dst);
         return s == DiskStep::renameat2 ? EINVAL : s == DiskStep::link ? EPERM : 0;
       },
       EEXIST, "a file with that name is already there", true, Side::none},
      {"the rename is refused (EACCES)", false, false,
       [](DiskStep s, const std::string&, const Paths&) { return s == DiskStep::renameat2 ? EACCES : 0; }, EACCES,
       "Permission denied", false, Side::none},
      {"the fallback's link fails (EIO)", false, false,
       [](DiskStep s, const std::string&, const Paths&) {
         // EIO is a real fault and not a missing feature, so it must end the move instead of
         // leading on to the checked rename.
         return s == DiskStep::renameat2 ? EINVAL : s == DiskStep::link ? EIO : 0;
       },
       EIO, "Input/output error", false, Side::none},
      {"after the link the old name cannot go: the new one goes again", false, false,
       [](DiskStep s, const std::string&, const Paths&) {
         // After the link the song has two names. When the old one cannot be removed, the new one
         // is taken back, and the link count below confirms that a single name is left.
         return s == DiskStep::renameat2 ? EINVAL : s == DiskStep::unlink_source ? EACCES : 0;
       },
       EACCES, "Permission denied", false, Side::none},
      {"across volumes: a name appears during the copy", true, false,
       [&](DiskStep s, const std::string&, const Paths& p) {
         if (s == DiskStep::copy_sync) appear(p.dst);
         return 0;
       },
       EEXIST, "a file with that name is already there", true, Side::none},
      {"across volumes: a name appears between the last check and the rename", true, false,
       [&](DiskStep s, const std::string& at, const Paths& p) {
         // Acts only when the file being renamed is the partial copy, which is the final step of a
         // move across volumes.
         if (s == DiskStep::rename && is_part(at)) appear(p.dst);
         return 0;
       },
       EEXIST, "a file with that name is already there", true, Side::none},
      {"across volumes onto a drive without the no-replace rename", true, false,
       [](DiskStep s, const std::string&, const Paths&) { return s == DiskStep::renameat2 ? EINVAL : 0; }, 0, "", false,
       Side::none},
      {"across volumes without the no-replace rename, and a name appears before the link", true, false,
       [&](DiskStep s, const std::string&, const Paths& p) {
         if (s == DiskStep::link) appear(p.dst);
         return s == DiskStep::renameat2 ? EINVAL : 0;
       },
       EEXIST, "a file with that name is already there", true, Side::none},
      {"across volumes, the linked copy cannot give up its partial name", true, false,
       [&](DiskStep s, const std::string& at, const Paths&) {
         // The unlink step names the partial copy here, not the song. The copy has both its
         // partial and its final name at that moment; both must be gone afterwards, with the
         // source untouched.
         return s == DiskStep::renameat2 ? EINVAL : s == DiskStep::unlink_source && is_part(at) ? EIO : 0;
       },
       EIO, "Input/output error", false, Side::none},
      {"a sidecar crosses volumes with its song", true, true, {}, 0, "", false, Side::moved},
      {"a sidecar name appears at the destination while the song crosses", true, true,
       [&](DiskStep s, const std::string&, const Paths& p) {
         // Only the sidecar's name is taken, so the song's move must still succeed. The sidecar
         // stays at the source and the other file is not replaced.
         if (s == DiskStep::sidecar) appear(fs::path(p.dst).replace_filename("._Song.mp3").string());
         return 0;
       },
       0, "", false, Side::stays_beside_theirs},
      {"the sidecar cannot follow (EIO): the song still moves", true, true,
       [](DiskStep s, const std::string&, const Paths&) { return s == DiskStep::sidecar ? EIO : 0; }, 0, "", false,
       Side::stays},
      {"a sidecar name appears at the destination on one volume: the sidecar stays", false, true,
       [&](DiskStep s, const std::string&, const Paths& p) {
         if (s == DiskStep::sidecar) appear(fs::path(p.dst).replace_filename("._Song.mp3").string());
         return 0;
       },
       0, "", false, Side::stays_beside_theirs},
      {"a sidecar crosses volumes onto FAT with its song", true, true,
       [](DiskStep s, const std::string&, const Paths&) {
         return s == DiskStep::renameat2 ? EINVAL : s == DiskStep::link ? EPERM : 0;
       },
       0, "", false, Side::moved},
      {"the sidecar's copy across volumes fails half-way (EIO): no cut-off sidecar beside the song", true, true,
       [&](DiskStep s, const std::string& at, const Paths& p) {
         // The exact path limits the fault to the sidecar's partial copy; the song's own copy goes
         // through the same step and must not fail.
         return s == DiskStep::copy_write && at == fs::path(p.dst).replace_filename("._Song.mp3").string() +
                                                      std::string(PART_SUFFIX)
                    ? EIO
                    : 0;
       },
       0, "", false, Side::stays},
      {"the sidecar's copy across volumes comes out damaged: it stays", true, true,
       [&](DiskStep s, const std::string& at, const Paths& p) {
         std::string part = fs::path(p.dst).replace_filename("._Song.mp3").string() + std::string(PART_SUFFIX);
         // As long as "resource fork", with one letter changed, so the damage shows only when the
         // content is compared.
         if (s == DiskStep::copy_sync && at == part) ovt::write_file(part, "resource fxrk");
         return 0;
       },
       0, "", false, Side::stays},
  };
  // The distinct ending makes a cut-off copy differ from the original at its tail.
  const std::string data = std::string(5000, 's') + "end of song";
  const std::string fork = "resource fork";
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ovt::TempDir t;
    ovt::SecondVolume vol;
    // Without a second file system only the cases across volumes are left out; the others still
    // run, and the skip is reported after the loop.
    if (c.across && !vol.ok) {
      skipped.push_back(c.what);
      continue;
    }
    Paths p{(t / "a" / "Song.mp3").string(), ((c.across ? vol.path : t.path) / "held" / "Song.mp3").string()};
    std::string side_src = (t / "a" / "._Song.mp3").string();
    std::string side_dst = fs::path(p.dst).replace_filename("._Song.mp3").string();
    ovt::write_file(p.src, data);
    if (c.sidecar) ovt::write_file(side_src, fork);
    fs::create_directories(fs::path(p.dst).parent_path());
    // Makes sure that the setup matches the case; on the wrong volumes the move would take another
    // path and the result would prove nothing.
    ASSERT_EQ(same_volume(p.src, p.dst), !c.across);
    {
      // A case without a hook passes an empty FaultHook. Wrapping the empty function in a lambda
      // would throw bad_function_call at the first step.
      HookGuard h(c.hook ? FaultHook([&](DiskStep s, const std::string& at) { return c.hook(s, at, p); }) : FaultHook{});
      try {
        mv(p.src, p.dst);
        // Reached only when nothing was thrown, so a case that expects an error fails here.
        EXPECT_EQ(c.err, 0) << "the move went through";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), c.err) << e.what();
        EXPECT_EQ(reason_of(e), c.reason);
      }
    }
    // The song: moved whole, or still whole at its source; never a second name.
    const std::string& home = c.err ? p.src : p.dst;
    EXPECT_EQ(ovt::read_file(home), data);
    struct stat st{};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    // A second hard link left by the fallback would give 2, even though the content looks right.
    EXPECT_EQ(st.st_nlink, 1u);
    if (c.err) {
      if (c.theirs_at_dst) EXPECT_EQ(ovt::read_file(p.dst), THEIRS);
      else EXPECT_FALSE(fs::exists(fs::symlink_status(p.dst)));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(p.src)));
    }
    EXPECT_FALSE(fs::exists(p.dst + std::string(PART_SUFFIX)));
    // Checked in each case, also without a sidecar, since a partial file must not stay behind
    // under either name.
    EXPECT_FALSE(fs::exists(side_dst + std::string(PART_SUFFIX)));
    // The sidecar.
    switch (c.side) {
      case Side::none:
        EXPECT_FALSE(fs::exists(side_dst));
        break;
      case Side::moved:
        EXPECT_EQ(ovt::read_file(side_dst), fork);
        EXPECT_FALSE(fs::exists(side_src));
        break;
      case Side::stays:
        // The song has moved but its sidecar could not; it must still be whole at the old place,
        // with no damaged or cut-off version beside the song.
        EXPECT_EQ(ovt::read_file(side_src), fork);
        EXPECT_FALSE(fs::exists(side_dst));
        break;
      case Side::stays_beside_theirs:
        EXPECT_EQ(ovt::read_file(side_src), fork);
        EXPECT_EQ(ovt::read_file(side_dst), THEIRS);
        break;
    }
  }
  // Comes after the loop so that the cases that can run are checked first; a failure recorded
  // there still counts as a failure.
  if (!skipped.empty()) GTEST_SKIP() << skipped.size() << " cases need /dev/shm on a file system of its own";
}

TEST(Preflight, ReportsEveryProblemInOrder) {
  ovt::TempDir t;
  ovt::write_file(t / "a.mp3", "a");
  ovt::write_file(t / "b.mp3", "b");
  std::string held = (t / "Pellwick" / "Dupes").string();
  // One volume, nothing missing: fine, no space needed even with a huge margin.
  auto ok = preflight({{(t / "a.mp3").string(), held + "/a.mp3"}}, {}, ~uint64_t{0} / 2);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.need, 0u);
  // Leftovers of the write test would lie in this folder. rfind with position 0 asks whether the
  // name starts with the prefix and gives npos when it does not.
  for (const auto& e : fs::directory_iterator(t.path)) EXPECT_EQ(e.path().filename().string().rfind(".lumeset-probe", 0), std::string::npos);
  // Vanished files, and Serato open.
  auto bad = preflight({{(t / "gone1.mp3").string(), held + "/x.mp3"}, {(t / "gone2.mp3").string(), held + "/y.mp3"}},
                       [] { return true; });
  // The two missing files share one message with a count, and the message about Serato comes after
  // it.
  ASSERT_EQ(bad.problems.size(), 2u);
  EXPECT_EQ(bad.problems[0], "2 file(s) are no longer there. Scan again.");
  EXPECT_EQ(bad.problems[1], "Serato DJ is open. Quit Serato first so it does not overwrite the relinked library.");
  EXPECT_FALSE(bad.ok);
  // A whole drive that went away is named instead of a count.
  set_drive_parents_for_test({(t / "Volumes").string()});
  // Only the parent folder is made. T7 is missing below it, which is how a disconnected drive
  // looks.
  fs::create_directories(t / "Volumes");
  auto drive = preflight({{(t / "Volumes" / "T7" / "x.mp3").string(), held + "/x.mp3"}});
  // Reset before the assertions, because a failing ASSERT would return and leave the changed
  // parents to later tests.
  set_drive_parents_for_test({});
  ASSERT_FALSE(drive.problems.empty());
  EXPECT_EQ(drive.problems[0], "The drive " + (t / "Volumes" / "T7").string() + " is not connected.");
  // The depth depends on the parent: under /Volumes the drive is the next folder, while under
  // /media a user folder comes first. A path in a home folder belongs to no such drive.
  EXPECT_EQ(drive_root("/Volumes/T7/Music/a.mp3"), std::optional<std::string>("/Volumes/T7"));
  EXPECT_EQ(drive_root("/media/dj/T7/a.mp3"), std::optional<std::string>("/media/dj/T7"));
  EXPECT_EQ(drive_root("/home/dj/a.mp3"), std::nullopt);
}

TEST(Preflight, SpaceAndWriteAccessAcrossVolumes) {
  ovt::TempDir t;
  ovt::SmallMount small(t / "small", "size=1m");
  if (!small.ok) GTEST_SKIP() << "mounting a small tmpfs needs root";
  ovt::write_file(t / "big.mp3", bytes(2 * 1048576));
  // The margin is 0, so the need is exactly the size of the file: 2,097,152 bytes against a drive
  // of 1 MiB.
  auto r = preflight({{(t / "big.mp3").string(), (small.path / "held" / "big.mp3").string()}}, {}, 0);
  ASSERT_EQ(r.problems.size(), 1u);
  // Both amounts are far below a tenth of a GB and are therefore shown as 0.0.
  EXPECT_EQ(r.problems[0], "Not enough free space: needs 0.0 GB, has 0.0 GB.");
  EXPECT_EQ(r.need, 2u * 1048576);
  ASSERT_EQ(r.free.size(), 1u);
  // The drive is named by its mount point, although the destination folder "held" does not exist
  // yet.
  EXPECT_EQ(r.free[0].first, small.path.string());
  small.remount_ro();
  auto ro = preflight({{(t / "big.mp3").string(), (small.path / "held" / "big.mp3").string()}}, {}, 0);
  // More problems may follow, such as the lack of space, but the one about write access has to
  // come first.
  ASSERT_GE(ro.problems.size(), 1u);
  EXPECT_EQ(ro.problems[0], "Orvanta cannot write to this drive (it may be read-only or locked).");
}

TEST(Audit, RowsCsvAndFormulaGuard) {
  ovt::TempDir t;
  ovt::write_file(t / "j.jsonl",
                  "{\"type\":\"session\",\"id\":\"s1\",\"root\":\"/m\",\"t\":\"2026-01-01 10:00:00\"}\n"
                  "{\"type\":\"move\",\"id\":\"m1-0\",\"session\":\"s1\",\"batch\":\"b1\",\"src\":\"=HYPERLINK(1)\","
                  "\"dst\":\"/m/Pellwick/a, \\\"b\\\".mp3\",\"t\":\"x\"}\n"
                  "{\"type\":\"mystery\"}\n"
                  "[1,2]\n"
                  "{\"type\":\"undo\",\"id\":\"m1-0\",\"how\":\"moved back\",\"t\":\"y\"}\n"
                  "{\"type\":\"backup\",\"session\":\"s1\",\"home\":\"/m/_Serato_\",\"zip\":\"/z.zip\",\"t\":\"z\"}\n"
                  "{\"type\":\"move\",\"id\":\"torn");
  auto events = read_jsonl(t / "j.jsonl");
  // Of the seven lines, the array and the torn last line are dropped. The object of unknown type
  // is still an event here and is left out only by audit_csv, which writes four rows.
  EXPECT_EQ(events.size(), 5u);
  std::string csv = audit_csv(events);
  // The columns are shared by different events: a session puts its root under source, a backup its
  // home and zip under source and destination, and an undo its "how" under verified. A cell with a
  // comma or a quote is quoted with its quotes doubled, and lines end in CRLF.
  EXPECT_EQ(csv,
            "time,session,batch,action,source,destination,state,verified\r\n"
            "2026-01-01 10:00:00,,,session,/m,,,\r\n"
            "x,s1,b1,move,'=HYPERLINK(1),\"/m/Pellwick/a, \"\"b\"\".mp3\",,\r\n"
            "y,,,undo,,,,moved back\r\n"
            "z,s1,,backup,/m/_Serato_,/z.zip,,\r\n");
  // A missing journal reads as an empty list, so the export is just the header line.
  EXPECT_EQ(audit_csv(read_jsonl(t / "missing.jsonl")), "time,session,batch,action,source,destination,state,verified\r\n");
  // A spreadsheet could run a cell that starts with one of these signs as a formula; the
  // apostrophe makes it plain text. Negative numbers get it as well.
  EXPECT_EQ(cell("-1"), "'-1");
  EXPECT_EQ(cell("@x"), "'@x");
  EXPECT_EQ(cell("+x"), "'+x");
  // Only the first character counts, so a sign further on leaves the cell unchanged.
  EXPECT_EQ(cell("a=b"), "a=b");
}

}  // namespace
