#include "core/serato/relink.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/serato/crates.h"
#include "core/serato/records.h"

namespace fs = std::filesystem;

namespace ov::serato {

namespace {
void put_be32(std::string& out, size_t at, size_t n) {
  if (n > UINT32_MAX) throw DamagedFile("bad Serato file");  // cannot be stored any more
  out[at] = static_cast<char>(n >> 24);
  out[at + 1] = static_cast<char>((n >> 16) & 0xFF);
  out[at + 2] = static_cast<char>((n >> 8) & 0xFF);
  out[at + 3] = static_cast<char>(n & 0xFF);
}


std::string local_stamp() { return local_time_text(std::time(nullptr), "%Y%m%d-%H%M%S"); }

// Claims a fresh folder for this call's pre-change copies. Two relinks within one second (a
// clean-up and its undo) must not share one: the first folder holds the true originals.
fs::path claim_backup_folder(const fs::path& home, const std::string& stamp) {
  fs::path base = home / std::string(RELINK_BACKUP_DIR);
  fs::create_directories(base);
  for (int i = 1;; ++i) {
    fs::path p = base / (i == 1 ? stamp : stamp + "-" + std::to_string(i));
    if (fs::create_directory(p)) return p;  // false: it exists already, try the next name
  }
}

struct Pending {
  fs::path file;
  std::string old_bytes;
  std::string new_bytes;
  struct stat st {};
};

// The copy of the original bytes, durable before any file is replaced, with its timestamps.
void copy_original(const Pending& p, const fs::path& home, const fs::path& folder) {
  fs::path rel = p.file.lexically_relative(home);
  fs::path target = folder / rel;
  fs::create_directories(target.parent_path());
  atomic_write(target, p.old_bytes);
  struct timespec times[2] = {p.st.st_atim, p.st.st_mtim};
  ::utimensat(AT_FDCWD, target.c_str(), times, 0);  // timestamps are a courtesy, not a need
}
}  // namespace

std::string rewrite_tags(std::string_view in, const std::unordered_map<std::string, std::string>& mapping,
                         long long& counter) {
  // Iterative, with an explicit stack of open containers: nesting depth is bounded only by
  // the file's size, and a hostile file must not exhaust the call stack.
  struct Open {
    size_t end;      // end of the container's value in `in`
    size_t len_at;   // where its length goes in `out`
  };
  std::string out;
  out.reserve(in.size());
  std::vector<Open> open;
  size_t pos = 0;
  for (;;) {
    size_t end = open.empty() ? in.size() : open.back().end;
    if (pos == end) {
      if (open.empty()) break;
      put_be32(out, open.back().len_at, out.size() - open.back().len_at - 4);
      open.pop_back();
      continue;
    }
    if (end - pos < 8) throw DamagedFile("bad Serato file");
    std::string_view tag = in.substr(pos, 4);
    uint32_t len = be32(in, pos + 4);
    if (len > end - pos - 8) throw DamagedFile("bad Serato file");
    if (is_container(tag)) {
      out.append(tag);
      size_t len_at = out.size();
      out.append(4, '\0');
      open.push_back({pos + 8 + len, len_at});
      pos += 8;
      continue;
    }
    if (is_path_tag(tag)) {
      std::string text = decode_utf16be(in.substr(pos + 8, len));
      bool nul_end = !text.empty() && text.back() == '\0';
      while (!text.empty() && text.back() == '\0') text.pop_back();
      auto hit = mapping.find(nfc(text));
      if (hit != mapping.end()) {
        std::string value = utf16be(hit->second);
        if (nul_end) value.append(2, '\0');
        if (value.size() > UINT32_MAX) throw DamagedFile("bad Serato file");
        out += tlv(tag, value);
        ++counter;
        pos += 8 + size_t(len);
        continue;
      }
    }
    out.append(in.substr(pos, 8 + size_t(len)));
    pos += 8 + size_t(len);
  }
  return out;
}

std::vector<fs::path> relink_files(const fs::path& home) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::path db = home / "database V2";
  if (fs::is_regular_file(fs::symlink_status(db, ec))) files.push_back(db);
  for (const char* sub : {"Subcrates", "SmartCrates", "History/Sessions"}) {
    fs::path dir = home / sub;
    std::error_code e;
    if (!fs::is_directory(dir, e)) continue;
    std::vector<fs::path> here;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {  // throws when unreadable
      std::string name = it->path().filename().string();
      bool wanted = false;
      for (std::string_view ext : {".crate", ".scrate", ".session"})
        wanted = wanted || (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0);
      // Links are left alone: replacing one would swap the link itself for a file.
      if (wanted && it->is_regular_file(e) && !it->is_symlink(e)) here.push_back(it->path());
    }
    std::sort(here.begin(), here.end());
    files.insert(files.end(), here.begin(), here.end());
  }
  return files;
}

RelinkResult serato_relink(const std::vector<MovePair>& moves, bool dry_run, const WriteFn& write) {
  const WriteFn& replace = write ? write : WriteFn(atomic_write);
  RelinkResult result;
  // Folders in the order of their first pair; a later pair for the same old path wins.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> maps;
  std::unordered_map<std::string, std::string> roots;
  for (const auto& m : moves) {
    SeratoHome h = serato_home_for(m.src);
    std::error_code ec;
    if (!fs::is_directory(h.serato_dir, ec)) continue;
    // A new path on another drive cannot be named by this drive's library: no pair. On the
    // same drive both paths share its root, so both stored forms are cut at that root.
    if (serato_home_for(m.dst).serato_dir != h.serato_dir) continue;
    if (!maps.count(h.serato_dir)) order.push_back(h.serato_dir);
    maps[h.serato_dir][nfc(crate_rel(m.src))] = nfc(crate_rel(m.dst));
  }
  std::string stamp = local_stamp();
  for (const auto& home : order) {
    const auto& mapping = maps[home];
    std::vector<Pending> changed;
    for (const auto& file : relink_files(home)) {
      Pending p;
      p.file = file;
      if (::stat(file.c_str(), &p.st) != 0) throw std::system_error(errno, std::generic_category(), file.string());
      p.old_bytes = read_bytes(file);
      long long count = 0;
      try {
        p.new_bytes = rewrite_tags(p.old_bytes, mapping, count);
      } catch (const DamagedFile&) {
        result.damaged.push_back(file.string());
        continue;
      }
      result.rewritten += count;
      if (count > 0 && !dry_run) changed.push_back(std::move(p));
    }
    if (changed.empty()) continue;
    fs::path folder = claim_backup_folder(home, stamp);
    for (const auto& p : changed) copy_original(p, home, folder);
    for (const auto& p : changed) {
      replace(p.file, p.new_bytes);
      result.changed.push_back(p.file.string());
    }
  }
  return result;
}

std::vector<MovePair> reverse_moves(const std::vector<MovePair>& moves) {
  std::vector<MovePair> out;
  out.reserve(moves.size());
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) out.push_back({it->dst, it->src});
  return out;
}

}  // namespace ov::serato
