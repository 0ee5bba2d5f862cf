#include "core/moves/presence.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <string_view>
#include <unordered_map>

namespace ov::moves {

namespace {

// A folder is listed once it holds this many of the paths: a listing reads hundreds of
// names per system call, a stat answers for one.
constexpr size_t LIST_FROM = 16;

// File systems that find a name only by its exact bytes. On the others (FAT, exFAT, HFS+,
// NTFS, network shares) a stat also finds other cases or Unicode forms of a name, which a
// byte-for-byte look-up in a listing would miss.
bool exact_names(const std::string& dir) {
  struct statfs sf{};
  if (::statfs(dir.c_str(), &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x01021994UL:  // tmpfs
    case 0x9123683EUL:  // btrfs
    case 0x58465342UL:  // xfs
    case 0x2FC12FC1UL:  // zfs
    case 0x794C7630UL:  // overlayfs
      return true;
    default:
      return false;
  }
}

// Folder listings looked up by a part of a path, without a string made for each look-up.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

bool exists_follow(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0;
}

std::vector<bool> paths_exist(const PathList& paths) {
  std::vector<bool> out(paths.size(), false);
  std::unordered_map<std::string_view, std::vector<size_t>> by_dir;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string_view p = paths.at(i);
    size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (slash == std::string_view::npos || slash == 0 || name.empty() || name == "." || name == "..")
      out[i] = exists_follow(paths.c_str(i));
    else
      by_dir[p.substr(0, slash)].push_back(i);
  }
  for (const auto& [dir_view, at] : by_dir) {
    std::string dir(dir_view);
    auto one_by_one = [&, &at = at] {
      for (size_t i : at) out[i] = exists_follow(paths.c_str(i));
    };
    if (at.size() < LIST_FROM) {
      one_by_one();
      continue;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      if (errno != ENOENT && errno != ENOTDIR) one_by_one();  // no folder: none of its paths exists
      continue;
    }
    if (!exact_names(dir)) {
      ::closedir(d);
      one_by_one();
      continue;
    }
    std::unordered_map<std::string, unsigned char, NameHash, std::equal_to<>> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) names.emplace(e->d_name, e->d_type);
    bool read_all = errno == 0;
    ::closedir(d);
    if (!read_all) {
      one_by_one();
      continue;
    }
    for (size_t i : at) {
      auto it = names.find(paths.at(i).substr(dir.size() + 1));
      if (it == names.end()) out[i] = false;
      else if (it->second == DT_LNK || it->second == DT_UNKNOWN) out[i] = exists_follow(paths.c_str(i));  // a link may dangle
      else out[i] = true;
    }
  }
  return out;
}

}  // namespace ov::moves
