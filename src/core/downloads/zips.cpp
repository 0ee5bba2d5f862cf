/*
 * Finds zips under a folder and tells for each how many of its songs the library already has,
 * going by names alone. find_zips walks the tree, turns the library's file names into a sorted
 * list of norm_name keys and hands that list to inspect_zip, which reads only the zip's directory
 * and unpacks nothing. Both sides must pass through norm_name, or equal songs would not match. The
 * result of a scan is not kept by find_zips; set_last_zips stores a list and last_zips reads it
 * back, under one mutex.
 */
#include "core/downloads/zips.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <mutex>

#include "core/common/text.h"

namespace ov {

namespace {
std::mutex g_zips_mu;
std::vector<ZipEntry> g_last_zips;

// The comparison is exact, so `ext` must come in lower case and with its dot.
bool zip_audio(const std::string& ext) {
  return ext == ".mp3" || ext == ".m4a" || ext == ".wav" || ext == ".aiff" || ext == ".flac";
}

std::string last_part(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

bool ends_with_zip(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  // The cast matters: tolower is undefined for a negative char, which bytes of non-ASCII names can
  // be.
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".zip";
}
}  // namespace

// Keeps a-z and 0-9 and turns each run of other bytes into one space: "01_Blue-Sky!" becomes "01
// blue sky". Bytes of non-ASCII letters count as gaps too.
std::string normalise(std::string_view text) {
  std::string low = lower(text);
  std::string out;
  bool gap = false;
  for (char c : low) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The space is written only when another letter or digit follows, so the result has none at
      // either end.
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;
}

std::string norm_name(std::string_view name) {
  std::string part = last_part(name);
  auto dot = part.rfind('.');
  // A dot in first place is not taken as the start of an extension. "Album/01 - Song.mp3" becomes
  // "01 song".
  if (dot != std::string::npos && dot > 0) part = part.substr(0, dot);
  return normalise(part);
}

// `library` must be sorted and hold norm_name keys, as it is searched by bisection. When the zip
// cannot be read, the entry goes back with its path, name and size but without counts or status.
ZipEntry inspect_zip(const std::string& path, const std::vector<std::string>& library) {
  ZipEntry e;
  e.path = path;
  e.name = last_part(path);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) e.size = static_cast<uint64_t>(st.st_size);
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return e;
  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n < 0) {
    zip_discard(za);
    return e;
  }
  // Past the cap only the first MAX_ZIP_ENTRIES entries are looked at, so the counts then cover
  // just that part.
  e.capped = static_cast<size_t>(n) > MAX_ZIP_ENTRIES;
  zip_int64_t look = std::min<zip_int64_t>(n, static_cast<zip_int64_t>(MAX_ZIP_ENTRIES));
  long long songs = 0, have = 0;
  bool locked = false;
  for (zip_int64_t i = 0; i < look; ++i) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &zs) != 0 || !(zs.valid & ZIP_STAT_NAME)) {
      zip_discard(za);
      return e;  // a damaged directory: unreadable
    }
    std::string name = zs.name;
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;  // a folder
    std::string ext = ext_of(last_part(name));
    if (!zip_audio(ext)) continue;
    // One encrypted song is enough to mark the whole zip as locked; encrypted entries of other
    // kinds are ignored.
    if ((zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE) locked = true;
    ++songs;
    if (std::binary_search(library.begin(), library.end(), norm_name(name))) ++have;
  }
  zip_discard(za);
  if (locked) {
    e.label = "can't read (password)";
    return e;
  }
  e.songs = songs;
  e.fresh = songs - have;
  // Tested first, because with no songs `have == songs` is also true and would give green. With 12
  // songs of which 9 are known, the last branch gives yellow and "3 new songs".
  if (songs == 0) {
    e.status = "empty";
    e.label = "no songs inside";
  } else if (have == songs) {
    e.status = "green";
    e.label = "all songs already in your library";
  } else if (have == 0) {
    e.status = "red";
    e.label = "none in library";
  } else {
    e.status = "yellow";
    e.label = std::to_string(e.fresh) + " new song" + (e.fresh == 1 ? "" : "s");
  }
  return e;
}

std::vector<ZipEntry> find_zips(const std::string& root, const std::vector<FileRecord>& records,
                                const CancelFlag* cancel) {
  std::vector<std::string> found;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    // Looked at once per folder, so a single folder can carry the list past MAX_ZIPS; the resize
    // after the walk cuts it back.
    if ((cancel && cancel->is_set()) || found.size() >= MAX_ZIPS) break;
    std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    std::vector<std::string> subdirs;
    while (dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      std::string full = prefix + name;
      unsigned char type = ent->d_type;
      if (type == DT_UNKNOWN || type == DT_LNK) {
        // Only links and unknown types need a status call.
        struct stat lst{};
        if (::lstat(full.c_str(), &lst) != 0) continue;
        if (S_ISLNK(lst.st_mode)) {
          struct stat st{};
          // A link to a zip file counts like the file itself. Not entering linked folders also
          // keeps a link to a parent folder from making the walk endless.
          if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;  // linked folders are not entered
          type = DT_REG;
        } else {
          type = S_ISDIR(lst.st_mode) ? DT_DIR : DT_REG;
        }
      }
      if (type == DT_DIR) {
        if (!skip_dir(name)) subdirs.push_back(std::move(name));
        continue;
      }
      if (name[0] != '.' && ends_with_zip(name)) found.push_back(full);
    }
    ::closedir(d);
    // The stack hands back the last item first, so pushing in descending order visits folders in
    // ascending order: c, b, a are pushed and a comes out first. This makes it predictable which
    // zips are found before the cap ends the walk.
    std::sort(subdirs.begin(), subdirs.end(), std::greater<>());
    for (auto& s : subdirs) stack.push_back(prefix + s);
  }
  std::sort(found.begin(), found.end());
  if (found.size() > MAX_ZIPS) found.resize(MAX_ZIPS);
  if (found.empty()) return {};
  // The library's names, to tell which songs of a zip are already there; built only when
  // there is a zip to look into, as most scans find none and 20,000 names take a while.
  std::vector<std::string> library;
  library.reserve(records.size());
  for (const auto& r : records) library.push_back(norm_name(r.name));
  // inspect_zip's binary search relies on this order.
  std::sort(library.begin(), library.end());
  library.erase(std::unique(library.begin(), library.end()), library.end());
  std::vector<ZipEntry> out;
  out.reserve(found.size());
  for (const auto& p : found) out.push_back(inspect_zip(p, library));
  return out;
}

// Hands out a copy, so the caller can use the list without the lock while another thread replaces
// it.
std::vector<ZipEntry> last_zips() {
  std::lock_guard<std::mutex> l(g_zips_mu);
  return g_last_zips;
}

void set_last_zips(std::vector<ZipEntry> zips) {
  std::lock_guard<std::mutex> l(g_zips_mu);
  g_last_zips = std::move(zips);
}

}  // namespace ov
