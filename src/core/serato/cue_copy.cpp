/*
 * Copies Serato cues from one song file into another with a backup behind each write, and undoes
 * such a batch later. Pairs of the kind plan_copy returns go to copy_cues, which for each pair
 * merges the tags, saves the kept file, records it in manifest.json, writes the song and reads it
 * back. The manifest ties copy and undo together: restore_entry works from one entry of it and
 * serves both a failed write and undo_cue_batch. The order backup, manifest, song has to stay,
 * because an entry must be on disk before the file it describes is changed.
 */
#include "core/common/disk_steps.h"
#include "core/serato/cue_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/moves/journal_lines.h"
#include "core/moves/verified.h"
#include "core/serato/cue_files.h"

namespace ov::serato {

namespace fs = std::filesystem;
using Entry = nlohmann::ordered_json;

namespace {

FaultSeam<CopyStep> g_seam;

void step(CopyStep s, const std::string& path) { g_seam.step(s, path); }

using Fd = FileHandle;

// Copies `from` to a new file `to` with `mode`, flushed to the disk; answers the bytes copied.
uint64_t copy_flushed(const std::string& from, const std::string& to, mode_t mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw_errno(errno, from);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.fd < 0) throw_errno(errno, to);
  std::string buf(1 << 20, '\0');
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno(errno, from);
    if (n == 0) break;
    if (int err = write_all(out.fd, std::string_view(buf.data(), static_cast<size_t>(n)))) throw_errno(err, to);
    total += static_cast<uint64_t>(n);
  }
  // The mode given to open is cut by the umask and ignored when the file already exists, so it is
  // set again here. The fsync comes before the close so that a disk error surfaces while the copy
  // can still be reported as failed.
  if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0) throw_errno(errno, to);
  // The descriptor is taken out of the handle first, so it is closed once, here, where an error
  // from close can still be thrown.
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) throw_errno(errno, to);
  return total;
}

// One integer holds the whole time so that it fits a JSON number: 5 s and 7 ns become
// 5'000'000'007. restore_entry splits it again.
int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_errno(errno, path);
  return st;
}

std::string reason_of(const std::exception& e, size_t limit) {
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) return first_chars(moves::reason_of(*se), limit);
  return first_chars(e.what(), limit);
}

fs::path batch_dir(const fs::path& home, const std::string& batch) { return home / CUE_BACKUPS / batch; }

// Rewrites the whole array on each call, one entry to a line; an empty list gives "[]", which
// read_manifest accepts as a batch without entries.
void write_manifest(const fs::path& dir, const std::vector<Entry>& entries) {
  std::string text = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) text += ",\n";
    text += entries[i].dump();
  }
  text += "]\n";
  atomic_write(dir / "manifest.json", text);
}

// Answers nullopt when the file cannot be read or does not hold a JSON array. Parsing runs with
// exceptions off, so broken text yields a discarded value that fails the array test; elements that
// are not objects are dropped.
std::optional<std::vector<Entry>> read_manifest(const fs::path& dir) {
  auto text = read_whole_file(dir / "manifest.json");
  if (!text) return std::nullopt;
  Entry j = Entry::parse(*text, nullptr, false);
  if (!j.is_array()) return std::nullopt;
  std::vector<Entry> out;
  for (auto& e : j)
    if (e.is_object()) out.push_back(e);
  return out;
}

// A key that is missing or not a number gives the fallback instead of a JSON exception, so callers
// choose what an incomplete entry means.
template <class T>
T field(const Entry& e, const char* key, T fallback) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_number()) return fallback;
  return it->get<T>();
}
std::string text_field(const Entry& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Puts the backup of one manifest entry back over its kept file. The backup is checked
// before anything is replaced; a kept file that is neither what the copy wrote nor the
// backup itself is someone's later work and is left alone. Throws with the reason.
void restore_entry(const Entry& e) {
  const std::string path = moves::get_path(e, "path");
  const std::string backup = moves::get_path(e, "backup");
  const auto size = field<uint64_t>(e, "size", 0);
  const std::string sha = text_field(e, "sha");
  step(CopyStep::restore, path);
  struct stat bst = stat_of(backup);
  // Size is compared before the hash, so a truncated backup is refused without reading it through.
  if (static_cast<uint64_t>(bst.st_size) != size || moves::full_hash(backup) != sha)
    throw std::runtime_error("the backup copy is damaged");
  struct stat kst {};
  bool kept_there = ::stat(path.c_str(), &kst) == 0;
  if (kept_there) {
    std::string now = moves::full_hash(path);
    // Matching bytes only skip the test for later changes; the code below still copies the backup
    // over the file and resets its time.
    if (now == sha && static_cast<uint64_t>(kst.st_size) == size) {
      // Already the bytes from before the copy (a write that never landed): only the time.
    } else if (e.contains("sha_after")) {
      // copy_cues adds sha_after only once a write has read back. An entry without it belongs to a
      // write that did not finish, so there is nothing to compare with and the kept file is
      // replaced whatever it holds.
      if (static_cast<uint64_t>(kst.st_size) != field<uint64_t>(e, "size_after", 0) || now != text_field(e, "sha_after"))
        throw std::runtime_error("the kept file changed after the cue copy");
    }
  }
  // The mode comes from the manifest, else from the file now in place, else 0644. The backup's own
  // mode is no help, as it was created with 0600.
  mode_t mode = static_cast<mode_t>(field<unsigned>(e, "mode", kept_there ? kst.st_mode & 07777 : 0644));
  // The temporary file sits beside the kept file so that rename stays within one file system and
  // swaps the song in a single step, after the new bytes have been hashed.
  const std::string tmp = path + CUE_UNDO_SUFFIX;
  try {
    uint64_t n = copy_flushed(backup, tmp, mode);
    if (n != size || moves::full_hash(tmp) != sha) throw std::runtime_error("the restored copy did not verify");
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(errno, path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  int64_t ns = field<int64_t>(e, "mtime_ns", 0);
  // Sets access and modification time alike: 5'000'000'007 splits into 5 s and 7 ns. It runs after
  // the rename, on the file now in place.
  struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw_errno(errno, path);
  size_t slash = path.rfind('/');
  // The rename lasts through a crash only once the folder is flushed too. "/music/a.mp3" gives
  // "/music", "/a.mp3" gives "/", and a bare name gives an empty string.
  fsync_folder(slash == std::string::npos ? std::string() : path.substr(0, slash ? slash : 1));
  struct stat after = stat_of(path);
  if (static_cast<uint64_t>(after.st_size) != size || moves::full_hash(path) != sha)
    throw std::runtime_error("the restored file did not verify");
}

// What Serato will show of a file, as positions in index order.
std::vector<uint32_t> positions(const std::optional<CueSet>& s) {
  std::vector<uint32_t> out;
  if (s)
    for (const Cue& c : s->cues) out.push_back(c.ms);
  return out;
}

// The set to write: the source's cues, loops and other entries; the kept file's own BPM
// lock, and its colour unless it is the one nobody chose.
CueWrite merged(const CueTags& src_tags, Container src_c, const CueTags& kept_tags, Container kept_c) {
  CueWrite w;
  // Markers2 is taken whenever the source has it, in the layout of its container; the legacy
  // payload is parsed only when Markers2 is absent, and only from ID3 files.
  if (src_tags.markers2) {
    w.markers2 = src_c == Container::mp4 || src_c == Container::flac ? parse_wrapped(*src_tags.markers2)
                 : src_c == Container::ogg                          ? parse_ogg(*src_tags.markers2)
                                                                    : parse_geob(*src_tags.markers2);
  } else if (src_tags.legacy && (src_c == Container::mpeg || src_c == Container::aiff || src_c == Container::wav)) {
    w.markers2 = parse_markers_legacy(*src_tags.legacy);
  }
  if (kept_tags.markers2) {
    // Ogg needs no case here, because copy_cues refuses a kept file that is not writable before it
    // calls this.
    CueSet own = kept_c == Container::mp4 || kept_c == Container::flac ? parse_wrapped(*kept_tags.markers2)
                                                                       : parse_geob(*kept_tags.markers2);
    // With the default colour, or none, in the kept file, the colour parsed from the source
    // stands.
    if (own.color && *own.color != DEFAULT_TRACK_COLOR) w.markers2.color = own.color;
    if (own.bpmlock) w.markers2.bpmlock = own.bpmlock;
  }
  // The legacy payload goes along only between files of one family: its layout differs.
  bool id3_src = src_c == Container::mpeg || src_c == Container::aiff || src_c == Container::wav;
  // MP3 to WAV carries the legacy payload along and so does MP4 to MP4; MP3 to MP4 or to FLAC
  // leaves it out.
  bool id3_kept = kept_c == Container::mpeg || kept_c == Container::aiff || kept_c == Container::wav;
  if (src_tags.legacy && ((id3_src && id3_kept) || (src_c == Container::mp4 && kept_c == Container::mp4)))
    w.legacy = src_tags.legacy;
  return w;
}

}  // namespace

void set_cue_copy_fault_for_test(CopyFault hook) { g_seam.set(std::move(hook)); }

std::string new_cue_batch_id() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  char tail[8];
  // Padding keeps the tail at six digits, so 4210 becomes "004210"; with the terminator that takes
  // seven of the eight bytes.
  std::snprintf(tail, sizeof tail, "%06lld", static_cast<long long>(ns % 1'000'000));
  return local_time_text(std::chrono::system_clock::to_time_t(now), "%Y%m%d-%H%M%S-") + tail;
}

std::vector<CuePair> plan_copy(const std::vector<PlanFile>& files, const std::vector<long long>& cleared,
                               const std::unordered_map<long long, CueSet>& full) {
  std::unordered_map<long long, bool> clearing;
  std::map<std::string, std::vector<long long>> groups;  // ordered: pairs come out in a stable order
  for (long long id : cleared) {
    if (id < 0 || static_cast<size_t>(id) >= files.size()) continue;
    clearing[id] = true;
    // The subscript alone creates the group with an empty member list. Files without a group are
    // skipped, so the empty key never enters the map and the loop below cannot gather ungrouped
    // files under it.
    if (!files[static_cast<size_t>(id)].grp.empty()) groups[files[static_cast<size_t>(id)].grp];
  }
  for (size_t i = 0; i < files.size(); ++i)
    if (auto it = groups.find(files[i].grp); it != groups.end()) it->second.push_back(static_cast<long long>(i));
  std::vector<CuePair> out;
  for (const auto& [grp, members] : groups) {
    std::vector<long long> kept;
    std::optional<long long> best;
    for (long long id : members) {
      if (!clearing.count(id)) {
        if (!files[static_cast<size_t>(id)].gone) kept.push_back(id);
        continue;
      }
      auto f = full.find(id);
      if (f == full.end() || f->second.cues.empty()) continue;
      if (!best) {
        best = id;
        continue;
      }
      const CueSet& b = full.at(*best);
      // Pairs compare left to right: 8 cues and no loops beat 4 cues and 3 loops, and loops decide
      // only between equal cue counts.
      auto key = [](const CueSet& s) { return std::pair(s.cues.size(), s.loops.size()); };
      if (key(f->second) > key(b)) best = id;  // members come in id order: ties keep the lower id
    }
    // Two or more kept members leave the target undecided, and none leaves nowhere to write, so
    // such groups yield no pair.
    if (kept.size() != 1 || !best) continue;
    const PlanFile& k = files[static_cast<size_t>(kept[0])];
    // Unknown marks rule a file out just as known ones do.
    if (k.marks != PlanFile::Marks::none || !k.writable) continue;
    out.push_back({kept[0], *best});
  }
  return out;
}

CopyResult copy_cues(const CopyRequest& req) {
  CopyResult out;
  if (req.pairs.empty()) return out;
  const std::string batch = req.batch.value_or(new_cue_batch_id());
  const fs::path dir = batch_dir(req.app_home, batch);
  std::vector<Entry> manifest;
  try {
    fs::create_directories(dir);
    // The empty manifest proves the folder can be written before any song is touched; if it fails,
    // each pair is reported failed with the same reason.
    write_manifest(dir, manifest);
  } catch (const std::exception& e) {
    for (const CuePair& p : req.pairs) out.failed.emplace_back(p.keep, reason_of(e, 100));
    return out;
  }
  if (req.on_batch) req.on_batch(batch);

  for (size_t n = 0; n < req.pairs.size(); ++n) {
    const CuePair& p = req.pairs[n];
    // Turns true once the last manifest entry belongs to this pair. A failure before that has not
    // touched the kept file, and restoring then would act on an earlier pair's entry.
    bool entered = false;
    try {
      // The negative tests are needed beside the upper bound: with keep 5 and src -1 the larger id
      // is 5, and -1 would pass.
      if (p.keep < 0 || p.src < 0 || static_cast<size_t>(std::max(p.keep, p.src)) >= req.paths.size())
        throw std::runtime_error("no such file");
      const std::string& kept = req.paths[static_cast<size_t>(p.keep)];
      const std::string& src = req.paths[static_cast<size_t>(p.src)];
      // Read again now: the kept file may have gained cues since the index read it, and a
      // file that cannot be read may hold some.
      auto kept_now = read_cues(kept);
      if (kept_now && kept_now->has_marks()) throw std::runtime_error(KEPT_HAS_CUES);
      Container kc = container_of(kept), sc = container_of(src);
      if (!writable(kc)) throw std::runtime_error("Serato's cues cannot be written into this kind of file");
      CueWrite w = merged(read_cue_tags(src, sc), sc, read_cue_tags(kept, kc), kc);
      auto src_view = read_cues(src);  // what Serato shows of the source

      char name[32];
      // Named by position in the request, so pair 3 is saved as 00003.bin even when earlier pairs
      // failed and left gaps.
      std::snprintf(name, sizeof name, "%05zu.bin", n);
      const std::string backup = (dir / name).string();
      struct stat st = stat_of(kept);
      step(CopyStep::backup, kept);
      uint64_t copied = copy_flushed(kept, backup, 0600);
      // The size was taken before the copy, so a file that grew or shrank meanwhile is caught
      // here.
      if (copied != static_cast<uint64_t>(st.st_size) || static_cast<uint64_t>(stat_of(backup).st_size) != copied)
        throw std::runtime_error("the backup copy is incomplete");
      Entry e;
      moves::put_path(e, "path", kept);
      moves::put_path(e, "backup", backup);
      e["size"] = static_cast<uint64_t>(st.st_size);
      e["sha"] = moves::full_hash(backup);
      e["mtime_ns"] = mtime_ns(st);
      e["mode"] = static_cast<unsigned>(st.st_mode & 07777);
      e["src_i"] = p.src;
      e["keep_i"] = p.keep;
      manifest.push_back(e);
      // Must reach the disk before write_cues: if the process dies during the write, undo still
      // finds the backup.
      write_manifest(dir, manifest);
      entered = true;

      write_cues(kept, w);
      step(CopyStep::after_write, kept);
      auto back = read_cues(kept);
      // Compares positions in milliseconds and in order, as read_cues finds them in both files, so
      // a fallback to the legacy payload counts on either side.
      if (!back || positions(back) != positions(src_view)) throw std::runtime_error(CUES_NOT_READ_BACK);
      struct stat after = stat_of(kept);
      // These two fields let a later undo tell the written file from one edited since.
      manifest.back()["size_after"] = static_cast<uint64_t>(after.st_size);
      manifest.back()["sha_after"] = moves::full_hash(kept);
      write_manifest(dir, manifest);
      out.done.push_back(p.keep);
    } catch (const std::exception& ex) {
      std::string why = reason_of(ex, 100);
      if (entered) {
        try {
          restore_entry(manifest.back());
          // Dropped only after the restore went through, so the manifest lists just the files that
          // still differ or may differ from their backups.
          manifest.pop_back();
          write_manifest(dir, manifest);
        } catch (const std::exception& rex) {
          // The entry stays: the batch still knows the kept file and undo can try again.
          out.unrestored.push_back(p.keep);
          log_action("cue-restore-failed", req.paths[static_cast<size_t>(p.keep)], reason_of(rex, 100));
        }
      }
      out.failed.emplace_back(p.keep, why);
    }
  }
  if (manifest.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  } else {
    out.batch = batch;
  }
  return out;
}

CueUndoResult undo_cue_batch(const fs::path& app_home, const std::string& batch) {
  CueUndoResult out;
  const fs::path dir = batch_dir(app_home, batch);
  // The id becomes a folder name, and that folder is removed whole after a full undo, so anything
  // that could point outside CueBackups is answered as no backup.
  if (batch.empty() || batch.find('/') != std::string::npos || batch == "." || batch == "..") {
    out.error = NO_CUE_BACKUP;
    return out;
  }
  auto manifest = read_manifest(dir);
  if (!manifest) {
    out.error = NO_CUE_BACKUP;
    return out;
  }
  std::vector<Entry> left;
  for (size_t i = manifest->size(); i-- > 0;) {
    const Entry& e = (*manifest)[i];
    try {
      restore_entry(e);
      ++out.restored;
      out.keep.push_back(field<long long>(e, "keep_i", -1));
      log_action("cue-restore", moves::get_path(e, "path"));
    } catch (const std::exception& ex) {
      ++out.failed;
      out.reasons.push_back(reason_of(ex, 100));
      // Inserting at the front undoes the reversed walk: if entries 2 and 0 fail, in that order,
      // the list becomes 0, 2 as in the manifest.
      left.insert(left.begin(), e);
    }
  }
  std::error_code ec;
  if (out.failed == 0) {
    fs::remove_all(dir, ec);
  } else {
    try {
      write_manifest(dir, left);
    } catch (const std::exception&) {
      // The old manifest stays; its restored entries verify as already back next time.
    }
  }
  return out;
}

}  // namespace ov::serato
