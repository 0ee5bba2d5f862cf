#include "core/serato/backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/common/app.h"
#include "core/serato/crates.h"
#include "core/serato/records.h"

namespace fs = std::filesystem;

namespace ov::serato {

namespace {
// Backups made by this process; with the nanoseconds it keeps two zips of one second apart.
std::atomic<long long> g_bseq{0};

// The backed-up members of a _Serato_ folder, in this order; nothing else of it.
const char* const BACKUP_PARTS[] = {"database V2", "Subcrates", "SmartCrates", "History"};

std::string local_time(std::time_t t, const char* fmt) { return local_time_text(t, fmt); }


std::string real(const std::string& path) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(path, ec);
  return ec ? absolute_normal(path) : r.string();
}

// The folder holding the _Serato_ folder, every run of other than ASCII letters and digits
// made "-", trimmed of "-", its last 40 characters; "root" when nothing is left.
std::string zip_label(const std::string& home) {
  std::string parent = fs::path(absolute_normal(home)).parent_path().string();
  std::string out;
  for (char c : parent) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) out += c;
    else if (out.empty() || out.back() != '-') out += '-';
  }
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > 40) out = out.substr(out.size() - 40);
  return out.empty() ? "root" : out;
}

struct Member {
  std::string name;  // relative to the _Serato_ folder, "/" separators
  fs::path file;
};

std::vector<Member> collect_members(const fs::path& home) {
  std::vector<Member> out;
  for (const char* part : BACKUP_PARTS) {
    fs::path p = home / part;
    std::error_code ec;
    if (std::string_view(part) == "database V2") {
      if (fs::is_regular_file(p, ec)) out.push_back({part, p});
      continue;
    }
    if (!fs::is_directory(p, ec)) continue;
    // Links to folders are not followed: the walk stays inside this library.
    for (fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code e;
      if (it->is_regular_file(e)) out.push_back({it->path().lexically_relative(home).generic_string(), it->path()});
    }
    if (ec) throw std::system_error(ec, p.string());
  }
  std::sort(out.begin(), out.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  return out;
}

std::string zip_error_text(zip_t* za) { return za ? zip_strerror(za) : "zip error"; }

void fsync_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), p.string());
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(err, std::generic_category(), p.string());
}

// Writes the zip at `tmp`; returns an error text, empty on success.
std::string write_zip(const fs::path& tmp, const std::string& manifest, const std::vector<Member>& members) {
  int err = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return msg;
  }
  auto add = [&](const std::string& name, zip_source_t* src, std::time_t mtime) -> bool {
    if (!src) return false;
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      zip_source_free(src);
      return false;
    }
    auto i = static_cast<zip_uint64_t>(idx);
    return zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) == 0 && zip_file_set_mtime(za, i, mtime, 0) == 0;
  };
  bool ok = add(std::string(BACKUP_MANIFEST), zip_source_buffer(za, manifest.data(), manifest.size(), 0),
                std::time(nullptr));
  for (size_t i = 0; ok && i < members.size(); ++i) {
    struct stat st{};
    std::time_t mtime = ::stat(members[i].file.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
    ok = add(members[i].name, zip_source_file(za, members[i].file.c_str(), 0, -1), mtime);
  }
  if (!ok) {
    std::string msg = zip_error_text(za);
    zip_discard(za);
    return msg;
  }
  if (zip_close(za) != 0) {
    std::string msg = zip_error_text(za);
    zip_discard(za);
    return msg;
  }
  return "";
}

// Reads every member of an open zip to its end, which makes libzip check its CRC. Fills the
// uncompressed sizes by raw member name. False when any member fails.
bool check_members(zip_t* za, std::map<std::string, uint64_t>* sizes) {
  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n < 0) return false;
  std::vector<char> buf(1 << 16);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &zs) != 0 || !(zs.valid & ZIP_STAT_NAME)) return false;
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (!f) return false;
    uint64_t total = 0;
    zip_int64_t r;
    while ((r = zip_fread(f, buf.data(), buf.size())) > 0) total += static_cast<uint64_t>(r);
    bool closed = zip_fclose(f) == 0;  // a CRC mismatch shows in the last read or here
    if (r != 0 || !closed) return false;
    if ((zs.valid & ZIP_STAT_SIZE) && zs.size != total) return false;
    if (sizes) (*sizes)[zs.name] = total;
  }
  return true;
}

std::string read_member(zip_t* za, zip_uint64_t i, bool* ok) {
  std::string out;
  *ok = false;
  zip_file_t* f = zip_fopen_index(za, i, 0);
  if (!f) return out;
  char buf[1 << 16];
  zip_int64_t r;
  while ((r = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  *ok = r == 0 && zip_fclose(f) == 0;
  if (r != 0) zip_fclose(f);
  return out;
}

// The folders (relative to the _Serato_ folder) that member `name` of a backup lies in, or
// absent when the name is not one a backup makes: "database V2", or a file at any depth
// of Subcrates, SmartCrates or History, with no empty, "." or ".." part.
std::optional<std::vector<std::string>> restorable(const std::string& name) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (true) {
    size_t slash = name.find('/', at);
    std::string part = name.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
    parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (parts.size() == 1) {
    if (parts[0] != BACKUP_PARTS[0]) return std::nullopt;
    return std::vector<std::string>{};
  }
  if (parts[0] != BACKUP_PARTS[1] && parts[0] != BACKUP_PARTS[2] && parts[0] != BACKUP_PARTS[3]) return std::nullopt;
  parts.pop_back();
  return parts;
}

std::string manifest_home(zip_t* za) {
  zip_int64_t i = zip_name_locate(za, std::string(BACKUP_MANIFEST).c_str(), ZIP_FL_ENC_RAW);
  if (i < 0) return "";
  bool ok = false;
  std::string text = read_member(za, static_cast<zip_uint64_t>(i), &ok);
  if (!ok) return "";
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("home") || !j["home"].is_string()) return "";
  return j["home"].get<std::string>();
}

// Removes the temporary zip unless the backup got as far as renaming it.
struct TmpGuard {
  fs::path path;
  bool armed = true;
  ~TmpGuard() {
    if (armed) ::unlink(path.c_str());
  }
};
}  // namespace

fs::path backups_dir() { return app_home() / "SeratoBackups"; }

BackupResult backup_serato(const std::string& home, const std::set<std::string>& keep_also) {
  BackupResult res;
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(home) / "database V2", ec)) {
    res.error = "no Serato database in " + home;
    res.no_database = true;
    return res;
  }
  try {
    fs::path dir = backups_dir();
    fs::create_directories(dir);
    long long seq = ++g_bseq;
    auto now = std::chrono::system_clock::now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    char tail[48];
    std::snprintf(tail, sizeof tail, "-%09lld-%03lld-", static_cast<long long>(ns % 1'000'000'000), seq);
    std::string name = "Serato-" + local_time(secs, "%Y%m%d-%H%M%S") + tail + zip_label(home) + ".zip";
    fs::path final_path = dir / name;
    TmpGuard tmp{dir / (name + ".tmp")};

    std::vector<Member> members = collect_members(home);
    nlohmann::json m = {{"home", home},
                        {"made", local_time(secs, "%Y-%m-%d %H:%M:%S")},
                        {"files", members.size()}};
    std::string manifest = m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string err = write_zip(tmp.path, manifest, members);
    if (!err.empty()) {
      res.error = "backup zip failed: " + err;
      return res;
    }

    int zerr = 0;
    zip_t* za = zip_open(tmp.path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
    std::map<std::string, uint64_t> sizes;
    bool good = za && check_members(za, &sizes);
    if (za) zip_discard(za);
    if (!good) {
      res.error = "backup zip failed its check";
      return res;
    }
    for (const auto& mem : members) {
      auto it = sizes.find(mem.name);
      std::error_code e;
      auto size = fs::file_size(mem.file, e);
      if (it == sizes.end() || e || it->second != size) {
        res.error = "backup zip is missing " + mem.name;
        return res;
      }
    }
    fsync_file(tmp.path);
    fs::rename(tmp.path, final_path);
    tmp.armed = false;
    fsync_folder(dir);  // best effort
    res.zip = final_path.string();
  } catch (const std::exception& e) {
    res.error = e.what();
    return res;
  }
  std::set<std::string> keep = keep_also;
  keep.insert(res.zip);
  res.error = prune_backups(keep);
  return res;
}

std::vector<BackupEntry> list_serato_backups() {
  std::vector<BackupEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it(backups_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code e;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".zip") != 0 || !it->is_regular_file(e)) continue;
    BackupEntry b;
    b.path = it->path().string();
    b.name = name;
    struct stat st{};
    if (::stat(b.path.c_str(), &st) == 0) {
      b.size = static_cast<uint64_t>(st.st_size);
      b.made = local_time(st.st_mtime, "%Y-%m-%d %H:%M");
    }
    int zerr = 0;
    if (zip_t* za = zip_open(b.path.c_str(), ZIP_RDONLY, &zerr)) {
      b.home = manifest_home(za);
      zip_discard(za);
    }
    out.push_back(std::move(b));
  }
  std::sort(out.begin(), out.end(), [](const BackupEntry& a, const BackupEntry& b) { return a.name > b.name; });
  return out;
}

std::string prune_backups(const std::set<std::string>& keep_also) {
  std::set<std::string> keep;
  for (const auto& k : keep_also) keep.insert(real(k));
  auto list = list_serato_backups();
  std::string error;
  for (size_t i = SERATO_KEEP; i < list.size(); ++i) {
    if (keep.count(real(list[i].path))) continue;
    if (::unlink(list[i].path.c_str()) != 0 && errno != ENOENT && error.empty())
      error = "could not delete old backup " + list[i].path + ": " + std::strerror(errno);
  }
  return error;
}

RestoreResult restore_serato_backup(const std::string& zip, bool confirmed) {
  RestoreResult res;
  if (!confirmed) {
    res.error = "Tick the confirm box first.";
    return res;
  }
  std::string want = real(zip);
  bool listed = false;
  for (const auto& b : list_serato_backups()) listed = listed || real(b.path) == want;
  if (!listed) {
    res.error = "That backup was not found.";
    return res;
  }
  if (serato_running()) {
    res.error = "Close Serato first, then restore.";
    return res;
  }
  const std::string damaged = "That backup zip is damaged. Pick another one.";
  int zerr = 0;
  zip_t* za = zip_open(want.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (!za || !check_members(za, nullptr)) {
    if (za) zip_discard(za);
    res.error = damaged;
    return res;
  }
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{za};
  std::string home = manifest_home(za);
  // A manifest that names no absolute folder cannot say where the files belong.
  if (home.empty() || home[0] != '/') {
    res.error = damaged;
    return res;
  }
  home = absolute_normal(home);
  res.home = home;
  // The manifest is only a file in a zip: whoever put the zip in the backup folder wrote
  // it. A restore goes only into a _Serato_ folder the program itself would serve for its
  // drive (the one serato_home_for names for anything on that drive), never elsewhere.
  if (fs::path(home).filename() != "_Serato_" || absolute_normal(serato_home_for(home).serato_dir) != home) {
    res.error = "That backup names a folder that is not a Serato library (" + home + "). Nothing was restored.";
    return res;
  }
  std::error_code ec;
  // An absent folder (a drive not mounted) is not made anew: on macOS a folder under /Volumes
  // would pose as the drive.
  if (!fs::is_directory(home, ec)) {
    res.error = "The Serato folder of that backup is not here (" + home + "). Nothing was restored.";
    return res;
  }
  if (fs::is_regular_file(fs::path(home) / "database V2", ec)) {
    BackupResult safety = backup_serato(home, {zip, want});
    if (safety.zip.empty()) {
      res.error = "Could not back up the present Serato library first (" + safety.error + "). Nothing was restored.";
      return res;
    }
    res.safety = safety.zip;
  }
  const fs::path home_path(home);
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    std::string name = raw ? raw : "";
    if (name.empty() || name == BACKUP_MANIFEST || name.back() == '/') continue;
    // Only what a backup holds is written back, each through real folders of this
    // _Serato_ folder: a name that climbs out, an entry that is no library file, or a
    // folder on the way that is a link is skipped.
    auto folders = restorable(name);
    if (!folders) {
      ++res.skipped;
      continue;
    }
    bool ok = false;
    std::string bytes = read_member(za, i, &ok);
    if (!ok) throw std::system_error(EIO, std::generic_category(), name);
    fs::path dir = home_path;
    bool real_folders = true;
    for (const auto& part : *folders) {
      dir /= part;
      struct stat st{};
      if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(dir.c_str(), 0755) != 0)
          throw std::system_error(errno, std::generic_category(), dir.string());
      } else if (!S_ISDIR(st.st_mode)) {
        real_folders = false;  // a link or a file where a folder belongs
        break;
      }
    }
    fs::path target = home_path / name;
    struct stat st{};
    if (!real_folders || (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      ++res.skipped;
      continue;
    }
    atomic_write(target, bytes);
    ++res.files;
  }
  log_action("serato-restore", zip, home);
  res.ok = true;
  return res;
}

ReviewResult write_review_crate(const std::vector<std::string>& paths, const std::string& home_in,
                                bool confirmed) {
  ReviewResult res;
  if (!confirmed) {
    res.error = "Click \"Show in Serato\" to confirm.";
    return res;
  }
  auto first = std::find_if(paths.begin(), paths.end(), [](const std::string& p) { return !p.empty(); });
  if (first == paths.end()) {
    res.error = "No flagged duplicates to add.";
    return res;
  }
  std::string home = absolute_normal(home_in.empty() ? serato_home_for(*first).serato_dir : home_in);
  std::error_code ec;
  if (!fs::is_directory(home, ec)) {
    res.error = "No _Serato_ folder found for these files.";
    return res;
  }
  BackupResult b = backup_serato(home);
  if (!b.ok()) {
    res.error = b.no_database ? "No Serato library found to back up, so nothing was written."
                              : "Could not write the crate (" + b.error + "). Nothing else was changed.";
    return res;
  }
  res.backup = b.zip;
  std::vector<std::string> rels;
  for (const auto& p : paths)
    if (!p.empty() && absolute_normal(serato_home_for(p).serato_dir) == home) rels.push_back(crate_rel(p));
  try {
    fs::create_directories(fs::path(home) / "Subcrates");
    atomic_write(fs::path(home) / "Subcrates" / (std::string(REVIEW_CRATE) + ".crate"), build_crate(rels));
  } catch (const std::exception& e) {
    res.error = "Could not write the crate (" + std::string(e.what()) + "). Nothing else was changed.";
    return res;
  }
  res.ok = true;
  res.crate = REVIEW_CRATE;
  res.n = static_cast<long long>(rels.size());
  res.running = serato_running();
  return res;
}

}  // namespace ov::serato
