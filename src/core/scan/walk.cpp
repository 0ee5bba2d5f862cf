#include "core/scan/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "core/common/org_folders.h"

namespace ov {

const std::set<std::string>& song_exts() {
  static const std::set<std::string> all = [] {
    std::set<std::string> s = AUDIO;
    s.insert(VIDEO.begin(), VIDEO.end());
    return s;
  }();
  return all;
}

std::vector<WalkJob> count_songs(const std::string& root, const std::set<std::string>& exts,
                                 const std::function<void(size_t)>& on_count,
                                 const CancelFlag* cancel, size_t every) {
  std::vector<WalkJob> jobs;
  // The output folder holds the clean-ups' holding folders, which stay out of every scan,
  // and the organize folders, which are the user's library after an organize: the walk
  // enters only those there, and takes no file lying loose in the output folder itself.
  std::vector<std::pair<std::string, bool>> stack{{root, false}};
  size_t next_report = every;
  while (!stack.empty()) {
    if (cancel && cancel->is_set()) throw Cancelled();
    auto [dir, output_folder] = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    std::vector<std::string> files, subdirs;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_link = e->d_type == DT_LNK;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN || is_link) {
        // The listing does not say (or it is a link): ask, following links.
        struct stat st{};
        std::string full = prefix + name;
        if (::stat(full.c_str(), &st) != 0) {
          if (!is_link) continue;  // the entry's type cannot be read
          is_dir = false;          // a dangling link: listed as a file, dropped later
        } else {
          is_dir = S_ISDIR(st.st_mode);
        }
        if (e->d_type == DT_UNKNOWN) {
          struct stat lst{};
          if (::lstat(full.c_str(), &lst) == 0) is_link = S_ISLNK(lst.st_mode);
        }
      }
      if (is_dir) {
        if (is_link) continue;
        if (output_folder ? is_org_folder(name) : (!skip_dir(name) || name == OUT_DIR))
          subdirs.push_back(std::move(name));
        continue;
      }
      if (output_folder || (!name.empty() && name[0] == '.')) continue;
      std::string ext = ext_of(name);
      if (!ext.empty() && exts.count(ext)) files.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(files.begin(), files.end());
    for (auto& f : files) {
      std::string ext = ext_of(f);
      jobs.push_back(WalkJob{dir, std::move(f), std::move(ext)});
      if (on_count && jobs.size() >= next_report) {
        on_count(jobs.size());
        next_report += every;
      }
    }
    std::sort(subdirs.begin(), subdirs.end(), std::greater<>());
    for (auto& s : subdirs) {
      bool out = !output_folder && s == OUT_DIR;
      stack.emplace_back(prefix + s, out);
    }
  }
  if (on_count) on_count(jobs.size());
  return jobs;
}

}  // namespace ov
