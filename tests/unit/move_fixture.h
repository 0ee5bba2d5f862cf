// A music folder with a Serato library that names its songs (database V2, a crate and a
// history session), and small drives of their own, for the tests of moves, undo and recovery.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/serato/crates.h"
#include "core/serato/records.h"
#include "fixtures/fixtures.h"

namespace ovt {

// A small tmpfs of its own (root only), for full and read-only drives.
struct SmallMount {
  SmallMount(const fs::path& at, const std::string& opts) : path(at) {
    fs::create_directories(at);
    ok = ::geteuid() == 0 && ::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  void remount_ro() { ::mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr); }
  ~SmallMount() {
    if (ok) ::umount2(path.c_str(), MNT_DETACH);
  }
  SmallMount(const SmallMount&) = delete;
  SmallMount& operator=(const SmallMount&) = delete;
  fs::path path;
  bool ok = false;
};

// A folder on another file system than the temporary folders (/dev/shm is a tmpfs of its
// own here), removed afterwards; `ok` is false when no second file system is at hand.
struct SecondVolume {
  SecondVolume() {
    static int counter = 0;
    path = fs::path("/dev/shm") / ("ovt-vol-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::error_code ec;
    fs::create_directories(path, ec);
    struct stat here{}, there{};
    ok = !ec && ::stat(fs::temp_directory_path().c_str(), &here) == 0 && ::stat(path.c_str(), &there) == 0 &&
         here.st_dev != there.st_dev;
  }
  ~SecondVolume() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  SecondVolume(const SecondVolume&) = delete;
  SecondVolume& operator=(const SecondVolume&) = delete;
  fs::path operator/(const std::string& rel) const { return path / rel; }
  fs::path path;
  bool ok = false;
};

struct SeratoLibrary {
  fs::path music, home, root;  // ~/Music, its _Serato_, the scanned folder inside it

  SeratoLibrary() {
    music = ov::home_dir() / "Music";
    fs::remove_all(music);
    home = music / "_Serato_";
    root = music / "lib";
    fs::create_directories(root);
    root = fs::canonical(root);
  }
  ~SeratoLibrary() {
    std::error_code ec;
    fs::remove_all(music, ec);
  }
  /// Writes a song under the scanned folder and answers its path.
  std::string song(const std::string& rel, const std::string& bytes) const {
    write_file(root / rel, bytes);
    return (root / rel).string();
  }
  /// Serato's files naming `paths`: the database, a crate and a history session.
  void name(const std::vector<std::string>& paths) const {
    std::vector<ov::serato::DbEntry> db;
    std::vector<std::string> rels;
    std::string session = ov::serato::tlv("vrsn", ov::serato::encode_text("1.0/Serato Scratch LIVE Review"));
    for (const auto& p : paths) {
      std::string rel = ov::serato::crate_rel(p);
      db.push_back({rel});
      rels.push_back(rel);
      session += ov::serato::tlv(
          "oent", ov::serato::tlv("adat", ov::serato::tlv(ov::serato::TAG_FIELD2, ov::serato::utf16be(rel))));
    }
    write_file(home / "database V2", ov::serato::build_database(db));
    write_file(home / "Subcrates" / "Warmup.crate", ov::serato::build_crate(rels));
    write_file(home / "History" / "Sessions" / "1.session", session);
  }
  /// The stored paths of the database and of the crate, as absolute paths.
  std::vector<std::string> database() const {
    std::vector<std::string> out;
    for (const auto& e : ov::serato::parse_database(read_file(home / "database V2"))) out.push_back("/" + e.rel);
    return out;
  }
  std::vector<std::string> crate() const {
    std::vector<std::string> out;
    for (const auto& r : ov::serato::parse_crate(read_file(home / "Subcrates" / "Warmup.crate"))) out.push_back("/" + r);
    return out;
  }
  bool session_names(const std::string& path) const {
    std::string bytes = read_file(home / "History" / "Sessions" / "1.session");
    return bytes.find(ov::serato::utf16be(ov::serato::crate_rel(path))) != std::string::npos;
  }
};

}  // namespace ovt
