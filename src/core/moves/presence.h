// Whether many paths exist (following links), asked at once: the History page shows the
// state of every move ever made, two paths each. A folder that holds many of the paths is
// listed once instead of one stat per path, on file systems whose names match byte for
// byte; elsewhere, and for links, each path is asked on its own.
#pragma once

#include <string>
#include <vector>

namespace ov::moves {

/// For each path, whether stat(2) finds it now.
std::vector<bool> paths_exist(const std::vector<const std::string*>& paths);

}  // namespace ov::moves
