// The program's shared vocabulary: identity, folders, extension sets, folder rules,
// the process-wide cancel flag and the small file operations every other unit uses.
#pragma once

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

inline constexpr const char* APP_NAME = "Orvanta";
inline constexpr const char* VERSION = "1.9.11";

/// Longest file name in bytes (UTF-8) that the move planner produces.
inline constexpr size_t NAME_MAX_BYTES = 240;

inline constexpr const char* OUT_DIR = "Pellwick";
inline constexpr const char* TRASH_DIR = "_Pellwick_Trash";

extern const std::set<std::string> AUDIO;
extern const std::set<std::string> VIDEO;
extern const std::set<std::string> LOSSLESS;
/// Folders never walked (exact, case-sensitive names).
extern const std::vector<std::string> SKIP_DIRS;
/// Check-box categories, in their fixed order.
extern const std::vector<std::string> FIND_CHOICES;
/// Report names of FIND_CHOICES, same order.
extern const std::vector<std::string> FIND_NAMES;

/// True when `ext` (lower case, with dot) is a song: audio or video.
bool is_song_ext(std::string_view ext);
/// Lower-cased extension with its dot, from a file name ("" when none).
std::string ext_of(std::string_view name);

/// The user's home folder ($HOME).
std::filesystem::path home_dir();
/// Settings folder (fixed, no override).
std::filesystem::path app_home();
/// Where exports go: ~/Downloads when it exists, else the settings folder.
std::filesystem::path downloads_dir();
/// Support folder; $OV_HOME replaces it when set and not empty.
std::filesystem::path ov_home();
/// The folder of the rotating log.
std::filesystem::path log_dir();
/// The folder that holds the program's own tree (the source root in a development build).
std::filesystem::path program_root();
/// True when running as a packaged application (never, for a build tree).
bool frozen();
/// The assets folder (the first candidate holding assets/fonts), or absent.
std::optional<std::filesystem::path> asset_dir();
/// The plain-text action log.
std::filesystem::path log_path();
/// Test seam: send the action log elsewhere (empty restores the normal place).
void set_log_path_override(const std::filesystem::path& p);

/// True when the walk must not enter a folder of this name.
bool skip_dir(std::string_view name);
/// True when any folder component of `path` begins with "_serato" (any case).
bool is_protected(std::string_view path);

/// The root of the drive that holds `path` (made absolute, "." and ".." collapsed, links
/// not followed): "/Volumes/<drive>" (macOS), "/media/<user>/<drive>" or
/// "/run/media/<user>/<drive>" (Linux) when something lies below that folder; otherwise
/// "/", the system drive. A drive's own folder answers "/": callers pass a path inside it.
/// The returned text is a byte prefix of the normalised path; names are never re-encoded.
std::string drive_root_of(std::string_view path);

/// A folder whose sub-folders `depth` levels down are mounted drives.
struct MountParent {
  std::string folder;
  size_t depth = 1;
};
/// Test seam: extra mount parents, tried before the system's own; {} removes them.
void set_mount_parents_for_test(std::vector<MountParent> parents);
/// The folder of every drive mounted now, as `drive_root_of` names a drive: "/Volumes/T7"
/// on macOS, "/media/<user>/T7" or "/run/media/<user>/T7" on Linux (and the test's parents).
std::vector<std::string> mounted_drives();

struct SeratoHome {
  std::string root;       // drive root
  std::string serato_dir; // its _Serato_ folder
};
/// The Serato home that serves a file at `path`: `root/_Serato_` on an external drive,
/// ~/Music/_Serato_ on the system drive (root "/").
SeratoHome serato_home_for(std::string_view path);
/// True when Serato DJ is running (always false off macOS).
bool serato_running();

/// True when `path` is `root` or lies under it, after resolving links.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root);

/// Appends one tab-separated line to the action log. Never fails.
void log_action(std::string_view mode, std::string_view src, std::string_view dst = {});
/// While one of these lives, the action log stays open between lines instead of being
/// opened for each (a clean-up writes one line per file); it closes with the last one.
class ActionLogHold {
 public:
  ActionLogHold();
  ~ActionLogHold();
  ActionLogHold(const ActionLogHold&) = delete;
  ActionLogHold& operator=(const ActionLogHold&) = delete;
};

/// `t` as local time through strftime's `format` (at most 63 bytes of text).
std::string local_time_text(std::time_t t, const char* format);

/// A folder name safe on every file system, at most 80 characters.
std::string clean_folder_name(std::string_view name);

/// Writes `data` to `path` through a temporary file, fsync and rename, so a reader (or a
/// crash) sees the old or the new content, never a mix. Throws std::system_error on failure;
/// the target is then untouched and the temporary file removed.
void atomic_write(const std::filesystem::path& path, std::string_view data);
/// Test seam: called by atomic_write with the temporary file, written and flushed, and the
/// target, just before the rename; a non-zero answer fails the rename with that error
/// number. Empty (the default) fails nothing.
using AtomicWriteFault = std::function<int(const std::filesystem::path& tmp, const std::filesystem::path& target)>;
void set_atomic_write_fault_for_test(AtomicWriteFault hook);
/// Flushes a folder's entries to the disk (best effort; "" is the current folder), so a
/// file just made or renamed there keeps its name after a crash.
void fsync_folder(const std::filesystem::path& dir);

/// The bytes of a file, at most `limit` of them. Throws std::system_error.
std::string read_bytes(const std::filesystem::path& path, size_t limit = SIZE_MAX);
/// Writes all of `data` to `fd`, again after an interruption; 0, or the error number.
int write_all(int fd, std::string_view data);
/// The whole file's bytes, or absent when it is missing or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

/// `path` percent-encoded for a file URI or a trash record: every byte outside the
/// unreserved set and "/" becomes %XX (upper-case hex).
std::string url_path(std::string_view path);

/// The process-wide cancel flag.
class CancelFlag {
 public:
  void set() { flag_.store(true, std::memory_order_release); }
  void clear() { flag_.store(false, std::memory_order_release); }
  bool is_set() const { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};
extern CancelFlag CANCEL;

/// Raised by a scan that found the cancel flag set.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};

}  // namespace ov
