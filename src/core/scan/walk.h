// The library walk: a depth-first, pre-order listing of the songs under a folder, taking
// only directory listings (no status call, no tag read) so the count appears fast even on
// slow drives.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/common/app.h"

namespace ov {

/// One file to read: folder, file name, lower-cased extension.
struct WalkJob {
  std::string dir;
  std::string name;
  std::string ext;
  std::string path() const { return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name; }
};

/// Lists the files under `root` whose extension is in `exts`: each folder's own files first
/// (sorted by name, code-point order), then each subfolder in ascending name order.
/// Linked folders and skip_dir() folders are not entered; unlistable folders are skipped.
/// In an OUT_DIR folder only its organize folders are entered (the clean-ups' holding
/// folders beside them stay out), and no file lying loose there is listed.
/// `on_count(n)` runs after every `every` files and once at the end. Throws Cancelled when
/// `cancel` is set at a folder.
std::vector<WalkJob> count_songs(const std::string& root, const std::set<std::string>& exts,
                                 const std::function<void(size_t)>& on_count = {},
                                 const CancelFlag* cancel = nullptr, size_t every = 500);

/// The extension set of every song: AUDIO and VIDEO.
const std::set<std::string>& song_exts();

}  // namespace ov
