/*
 * Moves a file into a trash folder on its own file system by a plain rename, never by copying.
 * trash_path looks up the file's device, trash_for picks a trash on that device, and claim
 * reserves a free name by writing the record. Only then is the file renamed into files/ under that
 * name. The record comes first, so a trashed file is not left without one, and it is removed again
 * if the rename fails.
 */
#include "platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "core/common/app.h"
#include "platform/drive.h"

namespace fs = std::filesystem;

namespace ov::platform {

namespace {

struct TrashDir {
  fs::path dir;
  fs::path topdir;  // empty for the home trash: its records hold absolute paths
};

// lstat does not follow links, so a link to a folder is not accepted as a folder.
bool folder_at(const fs::path& p, struct stat* out = nullptr) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

bool ensure_private_dir(const fs::path& p) {
  if (folder_at(p)) return true;
  // The second look covers another process making the folder between the check and mkdir.
  return ::mkdir(p.c_str(), 0700) == 0 || folder_at(p);
}

bool ready(const fs::path& trash) {
  return ensure_private_dir(trash) && ensure_private_dir(trash / "files") && ensure_private_dir(trash / "info");
}

fs::path home_trash() {
  const char* x = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as if it were unset.
  fs::path base = (x && *x == '/') ? fs::path(x) : home_dir() / ".local" / "share";
  return base / "Trash";
}

std::optional<TrashDir> trash_for(const std::string& path, dev_t dev) {
  fs::path home = home_trash();
  std::error_code ec;
  // The parent must exist before its device can be compared, and on a new account it may not.
  fs::create_directories(home.parent_path(), ec);
  struct stat hs{};
  if (::stat(home.parent_path().c_str(), &hs) == 0 && hs.st_dev == dev && ready(home)) return TrashDir{home, {}};
  std::string mount = ov::mount_point(path);
  fs::path top = mount.empty() ? fs::path("/") : fs::path(mount);
  std::string uid = std::to_string(::getuid());
  // A shared .Trash counts only when it is a real folder with the sticky bit, as the
  // specification of the trash asks, so another user cannot plant a link there.
  struct stat st{};
  if (folder_at(top / ".Trash", &st) && (st.st_mode & S_ISVTX) && st.st_dev == dev && ready(top / ".Trash" / uid))
    return TrashDir{top / ".Trash" / uid, top};
  fs::path own = top / (".Trash-" + uid);
  // The folder may have existed already, so its owner and device are checked as well.
  if (ready(own) && ::lstat(own.c_str(), &st) == 0 && st.st_uid == ::getuid() && st.st_dev == dev)
    return TrashDir{own, top};
  return std::nullopt;
}

std::string deletion_date() { return local_time_text(std::time(nullptr), "%Y-%m-%dT%H:%M:%S"); }

// Claims a name in info/ by creating its record exclusively; answers the name.
std::optional<std::string> claim(const TrashDir& t, const std::string& name, const std::string& record) {
  std::string base = name, ext;
  size_t dot = name.rfind('.');
  // A leading dot starts no extension: "song.mp3" becomes "song.2.mp3" on the second try, but
  // ".hidden" becomes ".hidden.2".
  if (dot != std::string::npos && dot > 0) {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n < 10000; ++n) {
    std::string cand = n == 1 ? name : base + "." + std::to_string(n) + ext;
    // 245 bytes plus the 10 of ".trashinfo" make 255, the usual limit for a file name on Linux. A
    // longer name is replaced by the counter and at most 32 bytes of extension.
    if (cand.size() > 245) cand = std::to_string(n) + ext.substr(0, 32);
    fs::path info = t.dir / "info" / (cand + ".trashinfo");
    struct stat st{};
    // A file may sit in files/ without a record, so a free record name alone does not prove the
    // name is free.
    if (::lstat((t.dir / "files" / cand).c_str(), &st) == 0) continue;
    // O_EXCL makes the claim atomic: of two processes trying the same name, one gets it and the
    // other moves on to the next number.
    int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    bool ok = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      ::unlink(info.c_str());
      return std::nullopt;
    }
    return cand;
  }
  return std::nullopt;
}

}  // namespace

std::string trash_path(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec).lexically_normal();
  struct stat st{};
  // lstat describes a link itself, so a link whose target is gone can still be trashed.
  if (ec || ::lstat(abs.c_str(), &st) != 0) return {};
  auto t = trash_for(abs.string(), st.st_dev);
  if (!t) return {};
  if (inside(abs, t->dir)) return {};  // already in the trash
  // On a drive mounted at /mnt/usb, /mnt/usb/a/b.mp3 is recorded as a/b.mp3, which stays valid
  // when the drive is mounted elsewhere.
  std::string shown = t->topdir.empty() ? abs.string() : abs.lexically_relative(t->topdir).string();
  std::string record = "[Trash Info]\nPath=" + url_path(shown) + "\nDeletionDate=" + deletion_date() + "\n";
  auto name = claim(*t, abs.filename().string(), record);
  if (!name) return {};
  fs::path dst = t->dir / "files" / *name;
  // RENAME_NOREPLACE fails if something took the name in files/ after claim looked, instead of
  // overwriting it.
  if (::renameat2(AT_FDCWD, abs.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
    ::unlink((t->dir / "info" / (*name + ".trashinfo")).c_str());
    return {};
  }
  return dst.string();
}

}  // namespace ov::platform
