/*
 * Turns a path into its mount point, label and byte counts: drive_usage reads the file system's
 * block counts first, then passes the root through mount_point and that result through
 * drive_label.
 */
#include "platform/drive.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace ov {

std::string mount_point(const std::string& path) {
  std::error_code ec;
  fs::path p = path.empty() ? fs::path("/") : fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec || p.empty()) p = "/";
  // Walk up until the parent lies on another device (or the top is reached).
  for (;;) {
    if (p == p.root_path()) return p.string();
    fs::path parent = p.parent_path();
    struct stat a{}, b{};
    // A path that does not exist gets the mount of its nearest existing ancestor.
    if (::stat(p.c_str(), &a) != 0) {
      p = parent;
      continue;
    }
    if (::stat(parent.c_str(), &b) != 0) return p.string();
    // An equal inode on the same device means the parent is this same folder, so there is nothing
    // higher to try.
    if (a.st_dev != b.st_dev || a.st_ino == b.st_ino) return p.string();
    p = parent;
  }
}

std::string drive_label(const std::string& mount) {
  if (mount == "/" || mount == "/System/Volumes/Data") return "This Mac";
  std::string m = mount;
  while (m.size() > 1 && m.back() == '/') m.pop_back();
  auto slash = m.rfind('/');
  std::string last = slash == std::string::npos ? m : m.substr(slash + 1);
  return last.empty() ? "This Mac" : last;
}

std::optional<DriveUsage> drive_usage(const std::string& root) {
  if (root.empty()) return std::nullopt;
  struct statvfs sv{};
  if (::statvfs(root.c_str(), &sv) != 0) return std::nullopt;
  uint64_t total = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
  if (total == 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for the superuser, so those count as used: 100 in total
  // with 30 available gives 70 used.
  uint64_t free = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  if (free > total) free = total;
  DriveUsage d;
  d.total = total;
  d.free = free;
  d.used = total - free;
  d.mount = mount_point(root);
  d.label = drive_label(d.mount);
  return d;
}

}  // namespace ov
