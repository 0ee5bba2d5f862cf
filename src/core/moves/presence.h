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

/// Many paths in one buffer, each ended by a NUL byte: hundreds of thousands of them cost
/// two allocations instead of one each.
class PathList {
 public:
  void add(std::string_view p) {
    starts_.push_back(bytes_.size());
    bytes_.append(p);
    bytes_.push_back('\0');
  }
  size_t size() const { return starts_.size(); }
  const char* c_str(size_t i) const { return bytes_.data() + starts_[i]; }
  std::string_view at(size_t i) const {
    size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
    return {bytes_.data() + starts_[i], end - starts_[i] - 1};
  }

 private:
  std::string bytes_;
  std::vector<size_t> starts_;
};

/// For each path, whether stat(2) finds it now.
std::vector<bool> paths_exist(const PathList& paths);

}  // namespace ov::moves
