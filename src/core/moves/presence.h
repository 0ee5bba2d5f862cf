// Whether many paths exist (following links), asked at once: the History page shows the
// state of every move ever made, two paths each. A folder that holds many of the paths is
// listed once instead of one stat per path, on file systems whose names match byte for
// byte; elsewhere, and for links, each path is asked on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ov::moves {

/// Whether stat(2) finds `path` now (a link counts when its target exists).
bool exists_follow(const char* path);
inline bool exists_follow(const std::string& path) { return exists_follow(path.c_str()); }

/// Many paths to ask about, named where they already are: hundreds of thousands of them cost
/// one pointer each, not a copy. The strings must stay where they are while the list is used.
class PathList {
 public:
  void add(const std::string& p) { paths_.push_back(&p); }
  void reserve(size_t n) { paths_.reserve(n); }
  size_t size() const { return paths_.size(); }
  const char* c_str(size_t i) const { return paths_[i]->c_str(); }
  std::string_view at(size_t i) const { return *paths_[i]; }

 private:
  std::vector<const std::string*> paths_;
};

/// For each path, whether stat(2) finds it now.
std::vector<bool> paths_exist(const PathList& paths);

}  // namespace ov::moves
