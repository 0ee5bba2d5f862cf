/*
 * Works out the program's folders and logs, decides which names and paths are off limits or belong
 * to an external drive, and reads and writes small files. Most folders are built on home_dir,
 * while normal_parts gives is_protected and the drive lookup one textual view of a path without
 * touching the disk. log_action asks log_path for its file and appends one escaped line, through a
 * descriptor that stays open while an ActionLogHold lives. atomic_write chains write_all, a flush,
 * a rename and fsync_folder, in that order. The log override, the test mounts, the held log and
 * the write fault are process-wide, each behind its own mutex.
 */
#include "core/common/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/common/huge_pages.h"
#include "core/common/text.h"

namespace fs = std::filesystem;

namespace ov {

const std::set<std::string> AUDIO = {".aac", ".m4a", ".mp3", ".ogg", ".aif",
                                     ".wav", ".aiff", ".alac", ".flac"};
const std::set<std::string> VIDEO = {".m4v", ".mov", ".mp4"};
const std::set<std::string> LOSSLESS = {".aif", ".wav", ".aiff", ".alac", ".flac"};
const std::vector<std::string> SKIP_DIRS = {
    "_Pellwick_Trash", "Pellwick",   "$RECYCLE.BIN", "System Volume Information",
    ".Trashes",        ".Spotlight-V100", ".fseventsd"};
const std::vector<std::string> FIND_CHOICES = {"intros",      "intro-outro",    "mp4",
                                               "dirty-intro", "clean-intro",    "original-intro",
                                               "instrumental"};
const std::vector<std::string> FIND_NAMES = {"Intros only",    "Intros & outros only",
                                             "MP4s",           "Dirty intros",
                                             "Clean intros",   "Original intro",
                                             "Instrumentals"};

CancelFlag CANCEL;

// Compares exactly against lower-case entries with their dot, so ".MP3" or "mp3" answers false;
// pass the result of ext_of.
bool is_song_ext(std::string_view ext) {
  std::string e(ext);
  return AUDIO.count(e) || VIDEO.count(e);
}

std::string ext_of(std::string_view name) {
  // Like a stem/suffix split: a leading dot alone is not an extension.
  auto dot = name.rfind('.');
  // ".mp3" gives "", "a.tar.gz" gives ".gz", and "song." gives just ".", which matches no set.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string e(name.substr(dot));
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

fs::path home_dir() {
  // An empty HOME counts as unset; both fall back to "/".
  const char* h = std::getenv("HOME");
  return fs::path(h && *h ? h : "/");
}

static bool on_macos() {
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

fs::path app_home() {
  return on_macos() ? home_dir() / "Library/Application Support/Pellwick"
                    : home_dir() / ".local/share/Pellwick";
}

fs::path downloads_dir() {
  std::error_code ec;
  fs::path d = home_dir() / "Downloads";
  return fs::is_directory(d, ec) ? d : app_home();
}

fs::path ov_home() {
  const char* v = std::getenv("OV_HOME");
  if (v && *v) return fs::path(v);
  return on_macos() ? home_dir() / "Library/Application Support/Orvanta"
                    : home_dir() / ".local/share/Orvanta";
}

fs::path log_dir() {
  return on_macos() ? home_dir() / "Library/Logs/Orvanta" : home_dir() / ".local/state/lumeset/logs";
}

fs::path program_root() {
  // Found once: the action log asks for it on every line of a clean-up.
  static const fs::path root = [] {
    std::error_code ec;
#ifdef ORVANTA_SOURCE_DIR
    // A development build runs from its source tree.
    if (fs::is_directory(ORVANTA_SOURCE_DIR, ec)) return fs::path(ORVANTA_SOURCE_DIR);
#endif
    // Where /proc/self/exe cannot be read, the folder current at the first call is used, and a
    // later change of directory does not move it because the result is kept.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
    return fs::current_path(ec);
  }();
  return root;
}

bool frozen() { return false; }

std::optional<fs::path> asset_dir() {
  std::error_code ec;
  auto candidate = program_root() / "assets";
  if (fs::is_directory(candidate / "fonts", ec)) return candidate;
  return std::nullopt;
}

namespace {
std::mutex g_log_override_mu;
fs::path g_log_override;
}  // namespace

void set_log_path_override(const fs::path& p) {
  std::lock_guard<std::mutex> l(g_log_override_mu);
  g_log_override = p;
}

fs::path log_path() {
  {
    std::lock_guard<std::mutex> l(g_log_override_mu);
    if (!g_log_override.empty()) return g_log_override;
  }
  if (frozen()) {
    return on_macos() ? home_dir() / "Library/Logs/Pellwick-actions.log"
                      : home_dir() / ".local/share/Pellwick-actions.log";
  }
  return program_root() / "pellwick_actions.log";
}

bool skip_dir(std::string_view name) {
  if (!name.empty() && name[0] == '.') return true;
  for (const auto& s : SKIP_DIRS)
    if (name == s) return true;
  // A prefix test on the lowered name, so "_Serato_" and "_SERATO_old" are both skipped, unlike
  // the exact-case list above.
  return lower(name).rfind("_serato", 0) == 0;
}

// Splits a path at '/', collapsing ".", ".." and repeated separators.
static std::vector<std::string> normal_parts(std::string_view path) {
  // Purely textual: "/a/./b/../c" gives [a, c], and links are not resolved. The leading "/" leaves
  // no component, so "/a" and "a" give the same parts.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (comp.empty() || comp == ".") {
    } else if (comp == "..") {
      // ".." removes the component before it. With nothing left to remove, a relative path keeps
      // it ("../x" gives [.., x]) and an absolute one drops it ("/../x" gives [x]), since the root
      // is its own parent.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (path.empty() || path[0] != '/') parts.emplace_back("..");
    } else {
      parts.emplace_back(comp);
    }
    i = j + 1;
  }
  return parts;
}

bool is_protected(std::string_view path) {
  auto parts = normal_parts(path);
  // The last component is taken as the file's own name and is not tested: "/m/_Serato_/x" is
  // protected, "/m/_Serato_" by itself is not.
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (lower(parts[i]).rfind("_serato", 0) == 0) return true;
  return false;
}

namespace {
// Where each system mounts external drives, and how deep the drive's folder sits below.
const MountParent SYSTEM_MOUNTS[] = {{"/Volumes", 1}, {"/media", 2}, {"/run/media", 2}};
std::mutex mounts_mu;
std::vector<MountParent> test_mounts;

// The drive folder when `parts` lies strictly below it under `parent`, else "".
std::string drive_below(const std::vector<std::string>& parts, const MountParent& parent) {
  auto top = normal_parts(parent.folder);
  // For "/media/u/T7/x" under {"/media", 2}, top is [media] and n is 3; four parts exceed 3, so
  // the answer is "/media/u/T7". The drive folder itself has exactly three parts and gives "". The
  // length test must come before std::equal, which would otherwise read past the end of a short
  // path.
  size_t n = top.size() + parent.depth;
  if (parent.depth == 0 || parts.size() <= n || !std::equal(top.begin(), top.end(), parts.begin()))
    return {};
  std::string root;
  for (size_t i = 0; i < n; ++i) root += "/" + parts[i];
  return root;
}
}  // namespace

void set_mount_parents_for_test(std::vector<MountParent> parents) {
  std::lock_guard<std::mutex> lock(mounts_mu);
  test_mounts = std::move(parents);
}

std::vector<std::string> mounted_drives() {
  std::vector<MountParent> parents;
  {
    // The test parents are copied so that the disk walk below runs without the lock.
    std::lock_guard<std::mutex> lock(mounts_mu);
    parents = test_mounts;
  }
  parents.insert(parents.end(), std::begin(SYSTEM_MOUNTS), std::end(SYSTEM_MOUNTS));
  std::vector<std::string> out;
  for (const auto& m : parents) {
    std::vector<fs::path> level = {m.folder};
    // Goes down one level per round: with depth 2, "/media" becomes its user folders, then the
    // drives inside them. A parent that is missing or cannot be opened sets ec and simply adds
    // nothing.
    for (size_t d = 0; d < m.depth; ++d) {
      std::vector<fs::path> below;
      for (const auto& dir : level) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code e2;
          if (it->is_directory(e2)) below.push_back(it->path());
        }
      }
      level = std::move(below);
    }
    for (const auto& p : level) out.push_back(p.string());
  }
  return out;
}

std::string drive_root_of(std::string_view path) {
  fs::path p(path);
  if (!p.is_absolute()) {
    std::error_code ec;
    // If this fails, p is empty, no mount matches and the answer is "/".
    p = fs::absolute(p, ec);
  }
  // Without the leading empty component: /Volumes/T7/x -> [Volumes, T7, x].
  auto parts = normal_parts(p.string());
  {
    std::lock_guard<std::mutex> lock(mounts_mu);
    for (const auto& m : test_mounts)
      if (auto root = drive_below(parts, m); !root.empty()) return root;
  }
  for (const auto& m : SYSTEM_MOUNTS)
    if (auto root = drive_below(parts, m); !root.empty()) return root;
  return "/";
}

SeratoHome serato_home_for(std::string_view path) {
  std::string root = drive_root_of(path);
  if (root != "/") return {root, root + "/_Serato_"};
  return {"/", (home_dir() / "Music" / "_Serato_").string()};
}

bool serato_running() { return false; }

bool inside(const fs::path& path, const fs::path& root) {
  // A relative and an absolute path are never compared, so this answers before the disk is
  // touched.
  if (path.is_absolute() != root.is_absolute()) return false;
  std::error_code ec;
  // Resolves the links in the part that exists and keeps the rest as text, so a path not yet
  // created can be tested too. On an error the comparison falls back to the tidied text.
  fs::path a = fs::weakly_canonical(path, ec);
  if (ec) a = path.lexically_normal();
  fs::path b = fs::weakly_canonical(root, ec);
  if (ec) b = root.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator of the root
    // Compares whole components, not characters: "/a/bc" is not inside "/a/b".
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

namespace {
// Guards the three variables below. action_fd is open only while action_holds is above zero, and
// action_path changes along with it.
std::mutex action_mu;
int action_holds = 0;       // live ActionLogHold objects
int action_fd = -1;         // the log kept open while held
std::string action_path;    // the file action_fd writes

// The caller must hold action_mu.
void drop_held_log() {
  if (action_fd >= 0) ::close(action_fd);
  action_fd = -1;
  action_path.clear();
}
}  // namespace

ActionLogHold::ActionLogHold() {
  std::lock_guard<std::mutex> lock(action_mu);
  ++action_holds;
}

ActionLogHold::~ActionLogHold() {
  std::lock_guard<std::mutex> lock(action_mu);
  if (--action_holds == 0) drop_held_log();
}

namespace {
// A field of an action-log line. The log is one line per change with tab-separated fields,
// and file names may hold any byte but "/" and NUL: a line feed or a tab in a name would
// forge or shift entries. Control characters are written as C escapes, and the backslash
// itself too, so every escaped line reads back to exactly the name it stands for.
void append_log_field(std::string& line, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '\t': line += "\\t"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      default:
        // Other control bytes become two hex digits, so 0x1b is written as \x1b. Bytes from 0x80
        // up pass unchanged, which keeps UTF-8 names readable.
        if (c < 0x20 || c == 0x7f) {
          line += "\\x";
          line += hex[c >> 4];
          line += hex[c & 15];
        } else {
          line += ch;
        }
    }
  }
}
}  // namespace

void log_action(std::string_view mode, std::string_view src, std::string_view dst) {
  try {
    auto path = log_path();
    std::string line = local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S");
    // An empty dst still gets its tab, so each line has four fields: time, mode, source and
    // destination.
    for (std::string_view field : {mode, src, dst}) {
      line += '\t';
      append_log_field(line, field);
    }
    line += '\n';
    std::lock_guard<std::mutex> lock(action_mu);
    // The held descriptor is reused only while log_path still names the same file; after an
    // override changes, the new file is opened and replaces the held one.
    int fd = action_fd >= 0 && action_path == path.string() ? action_fd : -1;
    if (fd < 0) {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0 && errno == ENOENT) {
        // The folder is made when it is missing, not checked before every line of a big clean-up.
        std::error_code ec;
        // The error is ignored here because the second open reports whatever is still wrong.
        fs::create_directories(path.parent_path(), ec);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      }
      if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
      // With a hold alive, the descriptor is kept for the following lines; without one, it is
      // closed right after the write.
      if (action_holds > 0) {
        drop_held_log();
        action_fd = fd;
        action_path = path.string();
      }
    }
    ssize_t w = ::write(fd, line.data(), line.size());  // one append per line
    // Saved at once, because the close below may overwrite errno.
    int err = errno;
    if (fd != action_fd) ::close(fd);
    else if (w != static_cast<ssize_t>(line.size())) drop_held_log();  // the next line opens afresh
    // A short write leaves errno without meaning, so it is reported as EIO.
    if (w != static_cast<ssize_t>(line.size()))
      throw std::system_error(w < 0 ? err : EIO, std::generic_category(), path.string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "action log not written: %s\n", e.what());
  }
}

std::string clean_folder_name(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : name) {
    // Each run of forbidden bytes becomes a single space: "AC/DC" gives "AC DC" and "a<>b" gives
    // "a b". Bytes from 0x80 up are kept, so UTF-8 text survives.
    bool bad = c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' ||
               c == '"' || c == '<' || c == '>' || c == '|';
    if (bad) {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out += static_cast<char>(c);
      in_run = false;
    }
  }
  std::string s = trim(out);
  size_t b = s.find_first_not_of('.');
  // A name of nothing but dots, or with nothing left after trimming, gives "", which the caller
  // must handle.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('.');
  // Trimmed again because removing the outer dots can expose spaces: ". x ." becomes " x " and
  // then "x".
  s = trim(s.substr(b, e - b + 1));
  return first_chars(s, 80);
}

namespace {
std::mutex atomic_fault_mu;
AtomicWriteFault atomic_fault;
std::atomic<bool> atomic_fault_set{false};  // spares every write the lock outside tests

int atomic_fault_at(const fs::path& tmp, const fs::path& target) {
  if (!atomic_fault_set.load(std::memory_order_acquire)) return 0;
  AtomicWriteFault h;
  {
    std::lock_guard<std::mutex> lock(atomic_fault_mu);
    // Copied so that the hook runs outside the lock and may itself replace the hook without a
    // deadlock.
    h = atomic_fault;
  }
  return h ? h(tmp, target) : 0;
}
}  // namespace

void set_atomic_write_fault_for_test(AtomicWriteFault hook) {
  std::lock_guard<std::mutex> lock(atomic_fault_mu);
  atomic_fault_set.store(static_cast<bool>(hook), std::memory_order_release);
  atomic_fault = std::move(hook);
}

void atomic_write(const fs::path& path, std::string_view data) {
  auto tid = std::hash<std::thread::id>{}(std::this_thread::get_id());
  // Process and thread in the name keep simultaneous writers of one target off each other's
  // temporary file. It sits in the target's own folder because rename cannot cross file systems.
  fs::path tmp = path.string() + "." + std::to_string(::getpid()) + "." + std::to_string(tid) + ".tmp";
  // A temporary file that failed is removed: nothing else would ever clean it up, and the
  // target keeps its old content either way.
  auto fail = [&](int err, const fs::path& what) {
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), what.string());
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Nothing was created yet, so this throws directly instead of going through fail.
  if (fd < 0) throw std::system_error(errno, std::generic_category(), tmp.string());
  if (int err = write_all(fd, data)) {
    ::close(fd);
    fail(err, tmp);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on incomplete content.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    fail(err, tmp);
  }
  if (::close(fd) != 0) fail(errno, tmp);
  if (int err = atomic_fault_at(tmp, path)) fail(err, path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno, path);
  // By now the target has its new content; this only makes the new folder entry durable, and a
  // failure here is not reported.
  fsync_folder(path.parent_path());
}

void fsync_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string read_bytes(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  struct stat st{};
  // Only a hint: a file may grow after this, or report size 0 and still have content, so the loop
  // reads until the end of the file or the limit.
  size_t guess = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string out;
  size_t used = 0;
  while (used < limit) {
    // One byte past the size the file claims, so the usual case ends with one short read.
    if (out.size() == used) {
      // A 10000-byte file gets a 10001-byte buffer: one read fills 10000, and the next finds the
      // end without growing it. If the file has grown, the buffer doubles. The result is above
      // used whenever used is below limit, so read is not asked for zero bytes, which would look
      // like the end.
      size_t want = std::min(limit, std::max({out.size() * 2, guess + 1, size_t{4096}}));
      out.reserve(want);
      prefer_huge_pages_for(out);  // a scan cache runs to megabytes
      out.resize(want);
    }
    ssize_t r = ::read(fd, out.data() + used, out.size() - used);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path.string());
    }
    if (r == 0) break;
    used += static_cast<size_t>(r);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

int write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // May take only part of the data, so the loop moves on by what was accepted. Empty data makes
    // no call and returns 0.
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return 0;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  try {
    return read_bytes(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::string url_path(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a multi-byte character becomes several escapes: "é" in UTF-8 gives
  // "%C3%A9", a space "%20" and "%" itself "%25". The unsigned type keeps the table index c >> 4
  // within 0 to 15.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string local_time_text(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime answers 0 when the text and its closing NUL do not fit in 64 bytes, and the result is
  // then empty rather than cut short.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace ov
