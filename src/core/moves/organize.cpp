/*
 * Plans the sorting of songs into version folders and hands an approved plan to guarded_move.
 * plan_organize takes each id through a chain of checks, lets the first matching rule in the order
 * pick the folder, adds the transition and genre levels, and then finds a free name. The order of
 * the checks matters, since a song is counted under the first reason that stops it. Resolved
 * folders, genre spellings, used names and folder problems are cached for one plan, so they show
 * the disk as it was when first read. organize relies on the plan's `writable` flag and does not
 * probe the drive again.
 */
#include "core/moves/organize.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "core/common/app.h"
#include "core/common/genres.h"
#include "core/common/org_folders.h"
#include "core/common/text.h"
#include "core/scan/labels.h"
#include "core/scan/tags.h"

namespace fs = std::filesystem;

namespace ov::moves {

namespace {

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The real form of a folder, or its plain form when it cannot be resolved; cached because
// a drive's songs share few folders.
class RealFolders {
 public:
  // The returned reference stays valid while later calls add folders, because an unordered_map
  // does not move its elements when it grows. plan_organize depends on this when it holds one
  // result and asks for another.
  const fs::path& of(const fs::path& dir) {
    auto it = cache_.find(dir.native());
    if (it != cache_.end()) return it->second;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(dir, ec);
    if (ec) real = dir.lexically_normal();
    return cache_.emplace(dir.native(), std::move(real)).first->second;
  }

 private:
  std::unordered_map<std::string, fs::path> cache_;
};

// Compares whole path components, so /a/bc is not under /a/b, and a folder counts as under itself.
// Nothing is resolved here; both paths should already be in real form.
bool under(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// One spelling per genre folder under each parent folder, so "Drum & Bass" and "drum & bass"
// share a folder as they would on a macOS or exFAT drive: an existing folder's spelling
// wins, then the first one planned.
class GenreSpelling {
 public:
  std::string folder(const fs::path& parent, const std::string& genre) {
    auto& names = known_[name_key(parent.native())];
    if (!names.listed) {
      names.listed = true;
      std::error_code ec;
      for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        // is_directory follows links, hence the second test: a link's name is not taken as an
        // existing genre folder.
        if (it->is_directory(e2) && !it->is_symlink(e2)) {
          std::string n = it->path().filename().string();
          names.by_key.emplace(name_key(n), n);
        }
      }
    }
    // emplace keeps an entry that is already there. With "drum & bass" on disk, the genre "Drum &
    // Bass" comes back as "drum & bass"; with nothing on disk, the first spelling asked for is
    // stored and returned to later songs.
    return names.by_key.emplace(name_key(genre), genre).first->second;
  }

 private:
  struct Names {
    bool listed = false;
    std::unordered_map<std::string, std::string> by_key;
  };
  std::unordered_map<std::string, Names> known_;
};

bool writable_folder(const std::string& out, const std::string& realroot) {
  struct stat st{};
  // Before the first run the output folder does not exist, so the root, where it would be created,
  // is probed instead.
  const std::string& probe = ::stat(out.c_str(), &st) == 0 ? out : realroot;
  return ::access(probe.c_str(), W_OK) == 0;
}

}  // namespace

// Several folders can accept one song: the labels "transition" and "intro" satisfy both
// "Transitions" and "Intros & Outros", and the caller's order decides. A folder name without a
// branch here takes no song, so a new organize folder needs its rule added.
bool org_rule(std::string_view folder, const std::vector<std::string>& L, std::string_view ext) {
  if (folder == "Transitions") return has(L, "transition");
  if (folder == "Dirty Intros") return has(L, "dirty-intro");
  if (folder == "Clean Intros") return has(L, "clean-intro");
  if (folder == "Original Intro") return has(L, "original-intro");
  if (folder == "Intros & Outros") return has(L, "intro") || has(L, "outro") || has(L, "intro-outro");
  if (folder == "Instrumentals") return has(L, "instrumental");
  if (folder == "Acapellas") return has(L, "acapella");
  if (folder == "Videos") return VIDEO.count(std::string(ext)) > 0;
  return folder == "Other";
}

std::vector<std::string> org_order(const std::vector<std::string>& user) {
  std::vector<std::string> out;
  for (const auto& name : user)
    if (name != "Other" && has(ORG_FOLDERS, name) && !has(out, name)) out.push_back(name);
  for (const auto& name : ORG_FOLDERS)
    if (name != "Other" && !has(out, name)) out.push_back(name);
  // "Other" takes every song, so anywhere but last it would hide the folders after it. A user list
  // that names it has no effect on its place.
  out.push_back("Other");
  return out;
}

std::string org_folder(std::string_view file_name, const std::vector<std::string>& order) {
  std::string name(fs::path(std::string(file_name)).filename().string());
  auto labels = labels_for(stem_of(name));
  std::string ext = ext_of(name);
  for (const auto& f : order)
    if (org_rule(f, labels, ext)) return f;
  return "Other";
}

std::string genre_folder_name(std::string_view genre) {
  // The tag is outside input: whatever it holds, the result is one plain folder name.
  // Cleaning can uncover new leading dots (". .x" -> ".x"): clean until nothing changes.
  std::string name = display_utf8(genre);
  // Fitting is part of each pass because cutting or trimming can change what the next cleaning
  // sees. Eight passes bound the loop if the name does not settle.
  for (int i = 0; i < 8; ++i) {
    // The empty extension makes the whole genre the base, so the text after a dot in a genre is
    // not held back as a file extension when the name is cut.
    std::string next = fit_name(clean_folder_name(name), "");
    if (next == name) break;
    name = std::move(next);
  }
  // Joined to the parent path, an empty name or "." would mean the parent itself and ".." the
  // folder above it.
  if (name.empty() || name == "." || name == "..") return UNKNOWN_GENRE;
  // A genre folder must stay visible to the next scan: the walk skips hidden folders,
  // its own output and trash folders and anything named like a Serato folder.
  if (skip_dir(name)) name = fit_name("Genre " + name, "");
  return name;
}

OrganizePlan plan_organize(const std::vector<std::string>& paths, const std::string& realroot,
                           const std::vector<std::string>& order_in, bool genre,
                           const std::optional<std::vector<long long>>& ids_in, const GenreReader& genre_in) {
  OrganizePlan plan;
  plan.order = org_order(order_in);
  plan.genre = genre;
  const fs::path out = fs::path(realroot) / OUT_DIR;
  plan.dest = out.string();
  // `folders` runs parallel to `order`: the index found for a song in one is used in the other.
  // Folders that receive nothing stay in the plan with a count of 0.
  for (const auto& f : plan.order) plan.folders.push_back(OrgFolder{f, 0, 0, {}});
  struct stat root_st{};
  // Checked before the songs, because with the drive away they would otherwise be skipped one by
  // one as already gone. The device number read here is also what each song is compared with
  // later.
  if (::stat(realroot.c_str(), &root_st) != 0) {
    OrganizePlan err;
    err.error = ORG_DRIVE_GONE;
    return err;
  }
  GenreReader read = genre_in ? genre_in : GenreReader([](const std::string& p) { return read_genre(p); });
  RealFolders real;
  const fs::path real_out = real.of(out);
  GenreSpelling spelling;
  std::unordered_map<std::string, Taken> taken;             // by destination folder
  std::unordered_map<std::string, std::string> problems;    // destination folder -> problem
  std::vector<long long> all;
  if (!ids_in) {
    all.resize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) all[i] = static_cast<long long>(i);
  }
  const std::vector<long long>& ids = ids_in ? *ids_in : all;
  // Only counts the reason; the caller still has to `continue`.
  auto skip = [&](const char* why) {
    ++plan.skipped;
    ++plan.skipped_why[why];
  };
  const fs::path& real_root = real.of(realroot);
  for (long long id : ids) {
    const std::string& src = paths[static_cast<size_t>(id)];
    fs::path sp(src);
    struct stat st{};
    if (::lstat(src.c_str(), &st) != 0) {
      skip(ORG_GONE);
      continue;
    }
    // A plain file lies where its folder really is, so the folder's resolved form (cached:
    // a drive's songs share few folders) answers "inside the root" without resolving every
    // song's path again; a link is resolved in full.
    bool link = S_ISLNK(st.st_mode);
    // For a link, `st` is overwritten with the target's status, so the drive test and the byte
    // totals below describe the real file.
    if (link && ::stat(src.c_str(), &st) != 0) {
      skip(ORG_GONE);
      continue;
    }
    bool in_root = link ? inside(sp, realroot) : sp.is_absolute() && under(real.of(sp.parent_path()), real_root);
    if (!in_root || is_protected(src)) {
      skip(ORG_SERATO);
      continue;
    }
    std::string own = sp.filename().string();
    std::string ext = ext_of(own);
    if (!is_song_ext(ext)) {
      skip(ORG_NOT_SONG);
      continue;
    }
    std::string stem = stem_of(own);
    auto labels = labels_for(stem);
    // Stops at the last folder without testing it, which is "Other" in an order from org_order, so
    // `fi` is always a valid index.
    size_t fi = 0;
    while (fi + 1 < plan.order.size() && !org_rule(plan.order[fi], labels, ext)) ++fi;
    const std::string& folder = plan.order[fi];
    fs::path dir = out / folder;
    if (folder == "Transitions")
      if (auto t = transition_of(stem)) dir /= transition_folder(*t);
    std::string genre_name;
    if (genre) {
      // The spelling is looked up under `dir` as it stands, including a transition subfolder, so
      // the same genre may be spelled differently under two parents. Only songs that passed the
      // checks above have their genre read.
      genre_name = spelling.folder(dir, genre_folder_name(read(src)));
      dir /= genre_name;
    }
    const fs::path& holder = real.of(sp.parent_path());
    // Has to come before the next test: a song in its right place also lies under the output
    // folder and would be counted as ORG_OWN_FOLDER.
    if (holder == real.of(dir)) {
      skip(ORG_IN_PLACE);
      continue;
    }
    // Songs elsewhere under the output folder are left alone, so planning again with a different
    // order or genre setting does not shuffle those sorted earlier.
    if (under(holder, real_out)) {
      skip(ORG_OWN_FOLDER);
      continue;
    }
    if (st.st_dev != root_st.st_dev) {
      skip(ORG_OTHER_DRIVE);
      continue;
    }
    // An empty text is cached too and means the folder is fine, so its path is walked once rather
    // than for each song. A problem with one destination drops the whole plan, including the items
    // gathered so far.
    auto pr = problems.find(dir.native());
    if (pr == problems.end()) pr = problems.emplace(dir.native(), holding_folder_problem(realroot, dir)).first;
    if (!pr->second.empty()) {
      OrganizePlan err;
      err.error = pr->second;
      return err;
    }
    auto tk = taken.find(dir.native());
    if (tk == taken.end()) tk = taken.emplace(dir.native(), Taken(dir)).first;
    // One Taken per destination folder lives through the whole loop, so names clash only within a
    // folder; "Song.mp3" can appear in two of them without a number.
    std::string name = free_name(own, tk->second);
    tk->second.append(name);
    auto [base, e] = split_name(own);
    if (name != fit_name(base, e)) ++plan.renamed;
    plan.items.push_back({id, src, (dir / name).string()});
    auto size = static_cast<uint64_t>(st.st_size);
    plan.bytes += size;
    OrgFolder& sum = plan.folders[fi];
    ++sum.count;
    sum.bytes += size;
    if (genre) ++sum.genres[genre_name];
  }
  struct statvfs vfs{};
  if (::statvfs(realroot.c_str(), &vfs) == 0) {
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4,096,000 bytes free.
    plan.free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    plan.total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  }
  plan.writable = writable_folder(plan.dest, realroot);
  return plan;
}

GuardedResult organize(const OrganizePlan& plan, Journal& journal, const std::string& session,
                       const Progress& progress, const CleanupSeams& seams) {
  // Comes before the read-only test, so having nothing to do is not an error on a read-only drive.
  // A plan with `error` set has no items and ends here too, so callers read its message from the
  // plan.
  if (plan.items.empty()) return {};
  if (!plan.writable) {
    GuardedResult g;
    g.error = ORG_READ_ONLY;
    return g;
  }
  return guarded_move(plan.items, journal, session, progress, seams);
}

}  // namespace ov::moves
