/*
 * Reads crates and database V2 into stored paths and flags, builds both formats, and finds the
 * _Serato_ folders and their crates on disk. The parsers walk two levels of records, the track and
 * then its fields, and let DamagedFile through to the caller. serato_crates() joins the parts: it
 * lists each home's crate files, parses each one, makes the stored paths absolute against the
 * drive root and compares them with the flagged paths. Paths are compared byte for byte, so both
 * sides must be absolute and NFC. The functions share no state, and file names are sorted so that
 * repeated calls give the same order.
 */
#include "core/serato/crates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <unordered_set>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/serato/records.h"

namespace fs = std::filesystem;

namespace ov::serato {

namespace {
// Normalised by text alone: "/m/x/../a.mp3" becomes "/m/a.mp3" and links are not resolved. A
// relative path is taken from the current folder.
std::string absolute_nfc(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::path(p).is_absolute() ? fs::path(p) : fs::absolute(p, ec);
  return nfc(a.lexically_normal().string());
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Crate file names in a Subcrates folder, sorted; empty when it cannot be listed.
std::vector<std::string> crate_files(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (ends_with(name, ".crate")) names.push_back(name);
  }
  // An error half way also drops the names already gathered, so a partial listing never passes for
  // the whole folder.
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace

std::vector<std::string> parse_crate(std::string_view bytes) {
  std::vector<std::string> paths;
  for_each_tlv(bytes, [&](const Tlv& r) {
    if (r.tag != TAG_OTRK) return;
    for_each_tlv(r.value, [&](const Tlv& f) {
      if (f.tag == TAG_PTRK) paths.push_back(decode_text(f.value));
    });
  });
  return paths;
}

std::string build_crate(const std::vector<std::string>& paths) {
  std::string out = tlv("vrsn", encode_text(CRATE_VRSN));
  for (const char* col : {"song", "artist", "bpm", "key", "album", "length", "bitrate"})
    out += tlv("ovct", tlv("tvcn", encode_text(col)) + tlv("tvcw", encode_text("0")));
  // One `otrk` per path with a single `ptrk` inside, the nesting parse_crate() reads back.
  // Repeated paths are written again, not merged.
  for (const auto& p : paths) out += tlv(TAG_OTRK, tlv(TAG_PTRK, encode_text(p)));
  return out;
}

std::vector<DbEntry> parse_database(std::string_view bytes) {
  std::vector<DbEntry> out;
  for_each_tlv(bytes, [&](const Tlv& r) {
    if (r.tag != TAG_OTRK) return;
    DbEntry e;
    bool have_path = false;
    for_each_tlv(r.value, [&](const Tlv& f) {
      // The first `pfil` names the track and later ones are ignored, the same choice clear_flags()
      // makes, so both agree on which track a record belongs to.
      if (f.tag == TAG_PFIL && !have_path) {
        e.rel = decode_text(f.value);
        have_path = true;
      } else if (f.tag == "bmis") {
        // Only the first byte counts, and an empty value means not set. The zero bytes
        // clear_flags() writes therefore read back as false.
        e.missing = !f.value.empty() && f.value[0] != 0;
      } else if (f.tag == "bcrt") {
        e.corrupt = !f.value.empty() && f.value[0] != 0;
      }
    });
    // A record with no path or an empty one is dropped, so the result can be shorter than the
    // number of `otrk` records.
    if (!e.rel.empty()) out.push_back(std::move(e));
  });
  return out;
}

std::string build_database(const std::vector<DbEntry>& tracks) {
  std::string out = tlv("vrsn", encode_text(DB_VRSN));
  for (const auto& t : tracks) {
    std::string rel = nfc(t.rel);
    std::string body = tlv("ttyp", encode_text("mp3"));
    body += tlv(TAG_PFIL, encode_text(rel));
    // The title is the file name without its last extension: "Music/a.b.mp3" gives "a.b".
    body += tlv("tsng", encode_text(fs::path(rel).stem().string()));
    body += tlv("bmis", std::string(1, t.missing ? '\1' : '\0'));
    body += tlv("bcrt", std::string(1, t.corrupt ? '\1' : '\0'));
    out += tlv(TAG_OTRK, body);
  }
  return out;
}

std::string crate_display_name(std::string_view file_name) {
  std::string name(file_name);
  if (ends_with(name, ".crate")) name.resize(name.size() - 6);
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "%%") == 0) {
      out += " / ";
      // Steps over the second percent sign, so pairs never overlap: "A%%%B" becomes "A / %B".
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

std::vector<std::string> find_serato_homes(const std::vector<std::string>& paths) {
  // The set sorts the folders and merges those that several paths share.
  std::set<std::string> candidates = {(home_dir() / "Music" / "_Serato_").string()};
  for (const auto& p : paths) candidates.insert(serato_home_for(p).serato_dir);
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& c : candidates)
    if (fs::is_directory(c, ec)) out.push_back(c);
  return out;
}

std::vector<std::string> find_homes(const std::vector<std::string>& extra) {
  std::set<std::string> found;
  std::error_code ec;
  std::vector<std::string> wanted = extra;
  wanted.push_back((home_dir() / "Music" / "_Serato_").string());
  for (const auto& w : wanted) {
    if (w.empty() || !fs::is_directory(w, ec)) continue;
    // Brings spellings such as "/m/x/../_Serato_" and "/m/_Serato_" to one entry of the set.
    fs::path a = fs::absolute(w, ec);
    if (!ec) found.insert(a.lexically_normal().string());
  }
  for (const auto& drive : mounted_drives()) {
    fs::path s = fs::path(drive) / "_Serato_";
    if (fs::is_directory(s, ec)) found.insert(s.string());
  }
  return {found.begin(), found.end()};
}

std::vector<CrateSig> crates_signature(const std::vector<std::string>& homes) {
  std::vector<CrateSig> out;
  for (const auto& home : homes) {
    fs::path dir = fs::path(home) / "Subcrates";
    for (const auto& name : crate_files(dir)) {
      struct stat st{};
      // stat() follows links, so a linked crate is listed with its target's size and time. Folders
      // and dangling links are left out.
      if (::stat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Seconds are widened to 64 bits before the multiplication: 12 s and 5 ns give
      // 12,000,000,005.
      out.push_back({home, name, static_cast<uint64_t>(st.st_size),
                     int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
    }
  }
  return out;
}

std::vector<CrateListing> serato_crates(const std::vector<std::string>& homes,
                                        const std::vector<std::string>& flagged) {
  std::unordered_set<std::string> flag;
  for (const auto& f : flagged) flag.insert(absolute_nfc(f));
  std::vector<CrateListing> out;
  for (const auto& home : homes) {
    // The same root the relinker cuts stored paths at, so both read a crate alike.
    std::string root = drive_root(home);
    fs::path dir = fs::path(home) / "Subcrates";
    for (const auto& name : crate_files(dir)) {
      std::vector<std::string> stored;
      try {
        stored = parse_crate(read_bytes(dir / name, CRATE_READ_MAX));
      } catch (const DamagedFile&) {
        // One bad crate is left out whole and the listing goes on with the next.
        continue;
      } catch (const std::system_error&) {
        continue;
      }
      CrateListing c;
      c.name = crate_display_name(name);
      c.file = name;
      c.home = home;
      for (const auto& s : stored) {
        c.paths.push_back(absolute_of(root, s));
        // Counted per reference, as `n` is: a flagged track named twice in a crate adds 2.
        if (flag.count(c.paths.back())) ++c.dupes;
      }
      c.n = static_cast<long long>(c.paths.size());
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace ov::serato
