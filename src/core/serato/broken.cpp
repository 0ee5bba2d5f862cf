#include "core/serato/broken.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/common/text.h"
#include "core/moves/audit.h"
#include "core/scan/reports.h"
#include "core/serato/crates.h"
#include "core/serato/records.h"
#include "platform/ffmpeg.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace ov::serato {

namespace {
// The first bytes a file must start with for its extension; any one of them will do.
const std::unordered_map<std::string, std::vector<std::string>>& magic() {
  static const std::unordered_map<std::string, std::vector<std::string>> m = {
      {".mp3", {"ID3", "\xFF\xFB", "\xFF\xFA", "\xFF\xF3", "\xFF\xF2", "\xFF\xE3", "\xFF\xE2"}},
      {".wav", {"RIFF", "RF64"}},
      {".aif", {"FORM"}},
      {".aiff", {"FORM"}},
      {".flac", {"fLaC", "ID3"}},
      {".ogg", {"OggS"}},
  };
  return m;
}

bool iso_family(const std::string& ext) {
  return ext == ".m4a" || ext == ".mp4" || ext == ".aac" || ext == ".alac" || ext == ".m4v" || ext == ".mov";
}

// Top-level atoms a QuickTime file may open with instead of "ftyp" (files made before the
// ISO family existed, and many cameras' .mov files still).
bool quicktime_atom(std::string_view type) {
  return type == "moov" || type == "mdat" || type == "wide" || type == "free" || type == "skip" || type == "pnot";
}

// An ADTS frame header: 12 sync bits, then the MPEG version bit, two layer bits that are
// always 0, and the protection bit (0 when a CRC follows): FF F0, F1, F8 or F9.
bool adts_start(std::string_view b) {
  return b.size() >= 2 && uint8_t(b[0]) == 0xFF && (uint8_t(b[1]) & 0xF6) == 0xF0;
}

// A stored path as it is on disk: exFAT and FAT keep names as written, so a name macOS
// wrote decomposed is not found under its composed form.
std::string on_disk(const std::string& abs_nfc) {
  struct stat st {};
  if (::lstat(abs_nfc.c_str(), &st) == 0) return abs_nfc;
  std::string d = nfd(abs_nfc);
  if (d != abs_nfc && ::lstat(d.c_str(), &st) == 0) return d;
  return abs_nfc;
}

std::string error_kind(int err) {
  switch (err) {
    case ENOENT: return "FileNotFoundError";
    case EACCES:
    case EPERM: return "PermissionError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    default: return "OSError";
  }
}

// Lower-cased NFC file name, the key copies are found by; plain ASCII needs neither step.
std::string name_key(std::string_view name) {
  return all_ascii(name) ? lower_ascii(name) : lower(nfc(name));
}

std::string base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void poll(const CancelFlag* cancel) {
  if (cancel && cancel->is_set()) throw Cancelled();
}
}  // namespace

std::string reason_label(std::string_view key) {
  if (key == "missing") return "File not found";
  if (key == "zero-byte") return "File is empty (0 bytes)";
  if (key == "unreadable") return "File cannot be read (damaged or not audio)";
  if (key == "serato-missing") return "Serato marked it missing";
  if (key == "serato-corrupt") return "Serato marked it corrupt";
  return std::string(key);
}

namespace {
// The header test on the first bytes of a file named `path`.
bool header_bytes_ok(std::string_view b, const std::string& path) {
  std::string ext = ext_of(base_name(path));
  if (iso_family(ext)) {
    std::string_view type = b.size() >= 8 ? b.substr(4, 4) : std::string_view{};
    if (type == "ftyp") return true;
    if (ext == ".aac") return adts_start(b) || b.starts_with("ID3");  // raw ADTS, maybe tagged
    return quicktime_atom(type);
  }
  if (ext == ".mp3" && b.size() >= 2 && uint8_t(b[0]) == 0xFF && (uint8_t(b[1]) & 0xE0) == 0xE0) return true;
  auto it = magic().find(ext);
  if (it == magic().end()) return true;
  for (const auto& sig : it->second)
    if (b.starts_with(sig)) return true;
  return false;
}

// The first 12 bytes of an open file; absent on a read error.
std::optional<std::string> first_bytes(int fd) {
  char buf[12];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return std::string(buf, size_t(n));
}
}  // namespace

bool header_ok(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto b = first_bytes(fd);
  ::close(fd);
  return b && header_bytes_ok(*b, path);
}

std::optional<bool> decode_ok(const std::string& path, const std::string& ffmpeg, int seconds,
                              const std::atomic<bool>* abort) {
  std::string ff = ffmpeg;
  if (ff.empty()) {
    auto found = usable_ffmpeg();
    if (!found) return std::nullopt;
    ff = *found;
  }
  // "file:" keeps a name holding a colon from being read as another protocol.
  RunOptions opts;
  opts.timeout_s = 60;
  opts.lowest_priority = true;
  opts.abort = abort;
  opts.max_output = 64 * 1024;
  RunResult r = run_process(
      {ff, "-v", "error", "-nostdin", "-t", std::to_string(seconds), "-i", "file:" + path, "-f", "null", "-"}, opts);
  if (!r.started || r.timed_out) return false;
  return r.status == 0 && trim(r.err).empty();
}

std::optional<std::string> classify(const std::string& path, bool deep, const std::string& ffmpeg) {
  // One open answers whether the file is there, its kind, its size and its first bytes: a
  // check makes one per song of the library, and each path lookup costs on a slow drive.
  // Not blocking, so a stored path that names a FIFO cannot hold the check.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (fd < 0) {
    // It may exist and still not open (no read permission): then it cannot be read.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "missing";
    return st.st_size == 0 ? "zero-byte" : "unreadable";
  }
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::optional<std::string> head;
  if (regular && st.st_size > 0) head = first_bytes(fd);
  ::close(fd);
  if (!regular) return "missing";
  if (st.st_size == 0) return "zero-byte";
  if (!head || !header_bytes_ok(*head, path)) return "unreadable";
  if (deep && decode_ok(path, ffmpeg) == std::optional<bool>(false)) return "unreadable";
  return std::nullopt;
}

LibraryRefs library_refs(const std::string& home) {
  LibraryRefs out;
  auto add = [&](const std::string& rel, const std::string& source) -> LibraryRef& {
    auto [it, fresh] = out.refs.try_emplace(rel);
    if (fresh) out.order.push_back(rel);
    it->second.sources.push_back(source);
    return it->second;
  };
  fs::path db = fs::path(home) / "database V2";
  std::error_code ec;
  if (fs::is_regular_file(db, ec)) {
    try {
      for (const auto& e : parse_database(read_bytes(db))) {
        LibraryRef& r = add(e.rel, "Library");
        r.missing = r.missing || e.missing;
        r.corrupt = r.corrupt || e.corrupt;
      }
    } catch (const DamagedFile&) {
      out.errors.push_back("database V2: ValueError");
    } catch (const std::system_error& e) {
      out.errors.push_back("database V2: " + error_kind(e.code().value()));
    }
  }
  fs::path sub = fs::path(home) / "Subcrates";
  if (!fs::is_directory(sub, ec)) return out;
  std::vector<std::string> names;
  try {
    for (const auto& e : fs::directory_iterator(sub)) {
      std::string name = e.path().filename().string();
      if (name.ends_with(".crate") && name != std::string(BROKEN_CRATE) + ".crate") names.push_back(name);
    }
  } catch (const fs::filesystem_error& e) {
    out.errors.push_back("Subcrates: " + error_kind(e.code().value()));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    try {
      std::string display = crate_display_name(name);
      for (const auto& rel : parse_crate(read_bytes(sub / name, CRATE_READ_MAX)))
        if (!rel.empty()) add(rel, display);
    } catch (const DamagedFile&) {
      out.errors.push_back(name + ": ValueError");
    } catch (const std::system_error& e) {
      out.errors.push_back(name + ": " + error_kind(e.code().value()));
    }
  }
  return out;
}

DriveIndex index_drive(const std::string& root, const std::vector<std::string>& names, size_t limit,
                       const CancelFlag* cancel) {
  DriveIndex out;
  if (names.empty()) return out;
  std::set<std::string> wanted(names.begin(), names.end());
  static const std::set<std::string> SYSTEM_TOP = {"System", "Library", "private", "Volumes", "dev", "proc", "sys"};
  std::string start = absolute_normal(root);
  std::vector<std::string> stack = {start};
  while (!stack.empty()) {
    poll(cancel);
    std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;  // unreadable folders are passed by
    std::string prefix = dir == "/" ? "/" : dir + "/";
    bool at_top = start == "/" && dir == "/";
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = prefix + std::string(name);
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        if (!skip_dir(name) && !(at_top && SYSTEM_TOP.count(std::string(name)))) stack.push_back(std::move(path));
        continue;
      }
      if (out.seen >= limit) {
        out.complete = false;
        ::closedir(d);
        return out;
      }
      ++out.seen;
      std::string key = name_key(name);
      if (!wanted.count(key)) continue;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      out.by_name[key].push_back({std::move(path), uint64_t(st.st_size)});
    }
    ::closedir(d);
  }
  return out;
}

Pick pick_candidate(const std::vector<DriveFile>& cands, bool deep, const std::string& ffmpeg) {
  std::vector<DriveFile> healthy;
  for (const auto& c : cands)
    if (c.size > 0 && !classify(c.path, deep, ffmpeg)) healthy.push_back(c);
  if (healthy.empty()) return {std::nullopt, cands.empty() ? "no copy found" : "only damaged copies found"};
  std::sort(healthy.begin(), healthy.end(), [](const DriveFile& a, const DriveFile& b) { return a.path < b.path; });
  bool one_size = std::all_of(healthy.begin(), healthy.end(), [&](const DriveFile& c) { return c.size == healthy[0].size; });
  if (!one_size) return {std::nullopt, std::to_string(healthy.size()) + " different files with this name: pick by hand"};
  if (healthy.size() == 1) return {healthy[0].path, "found"};
  return {healthy[0].path, "found (" + std::to_string(healthy.size()) + " identical copies)"};
}

namespace {
// Songs tested at once outside deep mode: each test is a path lookup and a small read, and
// a drive answers several at once far sooner than one after another. Deep mode tests one at
// a time, as each test there is an ffmpeg run.
constexpr size_t TEST_THREADS = 8;
// Fewer songs than this per thread are not worth a thread.
constexpr size_t SONGS_PER_THREAD = 256;

// The reason of each song (by position), polling the cancel flag between songs and
// reporting each one done; Cancelled when the flag was set.
std::vector<std::optional<std::string>> test_songs(const std::vector<std::string>& abs, const CheckOptions& opts) {
  const size_t n = abs.size();
  std::vector<std::optional<std::string>> out(n);
  std::mutex mu;  // serialises the progress calls, so their counts only grow
  long long done = 0;
  auto one = [&](size_t i) {
    auto reason = classify(abs[i], opts.deep, opts.ffmpeg);
    // Only a path that is not there at all is looked for in its decomposed form.
    if (reason == "missing") {
      std::string there = on_disk(abs[i]);
      if (there != abs[i]) reason = classify(there, opts.deep, opts.ffmpeg);
    }
    out[i] = std::move(reason);
    if (opts.progress) {
      std::lock_guard lock(mu);
      opts.progress(++done, static_cast<long long>(n));
    }
  };
  size_t threads = opts.deep ? 1 : std::min(TEST_THREADS, n / SONGS_PER_THREAD + 1);
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) {
      poll(opts.cancel);
      one(i);
    }
    return out;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (size_t i; (i = next++) < n;) {
        if (opts.cancel && opts.cancel->is_set()) return;
        one(i);
      }
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
      next = n;  // the others stop at their next song
    }
  };
  std::vector<std::thread> pool;
  try {
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to spare: the ones started take every song; with none, this one does.
    if (pool.empty()) work();
  }
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  poll(opts.cancel);
  return out;
}
}  // namespace

BrokenReport scan_broken(const std::string& home, const CheckOptions& opts) {
  BrokenReport rep;
  rep.home = absolute_normal(home);
  rep.root = drive_root(rep.home);
  rep.deep = opts.deep;
  LibraryRefs refs = library_refs(rep.home);
  rep.errors = refs.errors;
  rep.total = static_cast<long long>(refs.order.size());

  std::vector<std::string> abs;
  abs.reserve(refs.order.size());
  for (const auto& rel : refs.order) abs.push_back(absolute_of(rep.root, rel));
  std::vector<std::optional<std::string>> reasons = test_songs(abs, opts);
  for (size_t i = 0; i < refs.order.size(); ++i) {
    const std::string& rel = refs.order[i];
    const LibraryRef& ref = refs.refs.at(rel);
    const auto& reason = reasons[i];
    if (!reason) continue;
    BrokenEntry e;
    e.rel = rel;
    e.path = abs[i];
    e.reason = *reason;
    e.label = reason_label(e.reason);
    std::set<std::string> distinct(ref.sources.begin(), ref.sources.end());
    e.sources.assign(distinct.begin(), distinct.end());
    e.serato_flag = ref.missing ? "missing" : ref.corrupt ? "corrupt" : "";
    rep.broken.push_back(std::move(e));
  }

  std::vector<std::string> names;
  for (const auto& e : rep.broken) names.push_back(name_key(base_name(e.path)));
  std::string search = opts.search_root.empty() ? rep.root : opts.search_root;
  DriveIndex index = index_drive(search, names, opts.limit, opts.cancel);
  rep.search_complete = index.complete;
  std::string root_prefix = rep.root == "/" ? "/" : rep.root + "/";
  for (auto& e : rep.broken) {
    poll(opts.cancel);
    std::vector<DriveFile> cands;
    auto it = index.by_name.find(name_key(base_name(e.path)));
    if (it != index.by_name.end())
      for (const auto& f : it->second)
        if (nfc(f.path) != e.path) cands.push_back(f);
    e.ncands = static_cast<long long>(cands.size());
    if (!index.complete) {
      // A search that stopped early may have missed a copy of another size: no safe pick.
      e.note = "search stopped after " + with_commas(static_cast<long long>(opts.limit)) + " files: pick by hand";
      continue;
    }
    Pick p = pick_candidate(cands, opts.deep, opts.ffmpeg);
    e.note = p.note;
    if (p.path && p.path->rfind(root_prefix, 0) != 0) {
      e.note = "the copy is on another drive: pick by hand";  // this library cannot name it
      continue;
    }
    if (p.path) {
      e.candidate = p.path;
      // Stored exactly as the disk spells it, so Serato opens it on drives that keep names as written.
      e.candidate_rel = p.path->substr(root_prefix.size());
      ++rep.relinkable;
    }
  }
  std::sort(rep.broken.begin(), rep.broken.end(), [](const BrokenEntry& a, const BrokenEntry& b) {
    if (a.reason != b.reason) return a.reason < b.reason;
    return lower(a.path) < lower(b.path);
  });
  for (const auto& e : rep.broken) ++rep.counts[e.reason];
  return rep;
}

std::string report_csv(const BrokenReport& report) {
  auto line = [](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + csv_field(moves::cell(display_utf8(cells[i])));
    return out + "\r\n";
  };
  std::string csv = line({"problem", "path in Serato", "in crates", "serato flag", "relink to", "relink note"});
  for (const auto& e : report.broken) {
    std::string sources;
    for (const auto& s : e.sources) sources += (sources.empty() ? "" : "; ") + s;
    csv += line({e.label, e.path, sources, e.serato_flag, e.candidate.value_or(""), e.note});
  }
  return csv;
}

std::string export_report(const BrokenReport& report, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  atomic_write(path, report_csv(report));
  return path;
}

}  // namespace ov::serato
