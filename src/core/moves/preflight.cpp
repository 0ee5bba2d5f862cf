/*
 * Examines a batch of (source, destination) pairs and turns the obstacles it finds into sentences.
 * One pass over the pairs stats the sources, finds the folder that receives each file and adds up
 * the bytes that must cross devices; the later checks work on what that pass gathered. A problem
 * found does not end the run, so one report can hold several. The drive helpers answer for a
 * single path and also let the batch check tell a missing file from a missing drive.
 */
#include "core/moves/preflight.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unordered_map>

#include "core/common/app.h"
#include "core/common/numbers.h"
#include "core/moves/verified.h"

namespace fs = std::filesystem;

namespace ov::moves {

namespace {

// Follows links, so a link to a folder counts; a stat that fails for any reason answers false.
bool is_folder(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Really writes a small file, since permission bits alone do not reveal a read-only mount. The
// process id in the name keeps two running processes apart.
bool probe(const std::string& dir) {
  std::string path = (fs::path(dir) / (".lumeset-probe-" + std::to_string(::getpid()))).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, "ok", 2) == 2;
  // The calls stand left of && so that they run even after a failed write; otherwise the
  // descriptor or the probe file would be left behind.
  ok = (::close(fd) == 0) && ok;
  ok = (::unlink(path.c_str()) == 0) && ok;
  return ok;
}

}  // namespace

void set_drive_parents_for_test(std::vector<std::string> parents) {
  std::vector<MountParent> mounts;
  for (auto& p : parents) mounts.push_back({std::move(p), 1});
  set_mount_parents_for_test(std::move(mounts));
}

std::optional<std::string> drive_root(const std::string& path) {
  if (!fs::path(path).is_absolute()) return std::nullopt;
  std::string root = drive_root_of(path);
  if (root == "/") return std::nullopt;
  return root;
}

bool drive_gone(const std::string& path) {
  auto root = drive_root(path);
  return root && !is_folder(*root);
}

PreflightReport preflight(const std::vector<std::pair<std::string, std::string>>& pairs,
                          const std::function<bool()>& serato_running, uint64_t margin) {
  PreflightReport r;
  // A clean-up sends thousands of files into a few folders: each receiving folder's nearest
  // existing folder and its device are looked up once.
  struct Receiving {
    std::string at;  // the nearest existing folder
    // Stays false when the stat fails; the files are then counted as copies, the costlier case.
    bool known = false;
    dev_t dev = 0;
  };
  std::unordered_map<std::string, Receiving> receiving;
  auto receiving_of = [&](const std::string& dst) -> const Receiving& {
    std::string dir = fs::path(dst).parent_path().string();
    auto it = receiving.find(dir);
    if (it != receiving.end()) return it->second;
    Receiving r;
    r.at = existing_parent(dir);
    struct stat st{};
    if (::stat(r.at.c_str(), &st) == 0) {
      r.known = true;
      r.dev = st.st_dev;
    }
    return receiving.emplace(std::move(dir), std::move(r)).first->second;
  };
  // 1. Sources that are gone, and whether a whole drive went with them.
  // 2. Space needed where files are copied rather than renamed.
  size_t vanished = 0;
  std::set<std::string> gone_drives;
  std::vector<std::pair<std::string, uint64_t>> need;
  for (const auto& [src, dst] : pairs) {
    const Receiving& to = receiving_of(dst);
    struct stat st{};
    if (::stat(src.c_str(), &st) != 0) {
      ++vanished;
      if (auto root = drive_root(src); root && !is_folder(*root)) gone_drives.insert(*root);
      continue;
    }
    // Within one device a rename suffices and takes no space for the data.
    if (to.known && to.dev == st.st_dev) continue;
    auto it = std::find_if(need.begin(), need.end(), [&](const auto& e) { return e.first == to.at; });
    if (it == need.end()) need.emplace_back(to.at, static_cast<uint64_t>(st.st_size));
    else it->second += static_cast<uint64_t>(st.st_size);
    r.need += static_cast<uint64_t>(st.st_size);
  }
  if (vanished) {
    // A missing drive explains its missing files, so it is named instead of the count; with
    // several gone, the first in sorted order.
    if (!gone_drives.empty())
      r.problems.push_back("The drive " + *gone_drives.begin() + " is not connected.");
    else
      r.problems.push_back(std::to_string(vanished) + " file(s) are no longer there. Scan again.");
  }
  // 3. One probe file per receiving folder.
  std::set<std::string> folders;
  // Several missing folders can share one nearest existing folder; the set has it probed once.
  for (const auto& [dir, to] : receiving) folders.insert(to.at);
  for (const auto& dir : folders) {
    if (!probe(dir)) {
      r.problems.push_back("Orvanta cannot write to this drive (it may be read-only or locked).");
      break;
    }
  }
  // 4. Free space on each volume that receives copies.
  for (const auto& [dir, bytes] : need) {
    struct statvfs sv{};
    if (::statvfs(dir.c_str(), &sv) != 0) throw std::system_error(errno, std::generic_category(), dir);
    uint64_t free = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
    r.free.emplace_back(dir, free);
    // With the default margin, copying 100000000 bytes needs 167108864 free.
    if (free < bytes + margin)
      r.problems.push_back("Not enough free space: needs " +
                           fixed_text(static_cast<int64_t>(bytes), 1000000000, 1) + " GB, has " +
                           fixed_text(static_cast<int64_t>(free), 1000000000, 1) + " GB.");
  }
  // 5. Serato would write its old library back over the relinked one.
  bool running = false;
  try {
    // An empty function is tested first, because calling it would throw; it counts as not running.
    running = serato_running && serato_running();
  } catch (const std::exception&) {
    running = false;
  }
  if (running) r.problems.push_back("Serato DJ is open. Quit Serato first so it does not overwrite the relinked library.");
  r.ok = r.problems.empty();
  return r;
}

}  // namespace ov::moves
