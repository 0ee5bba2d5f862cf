// The folder of the last file a thread looked up, kept open: the next file of the same
// folder is then looked up in it rather than through its whole path, which the kernel walks
// name by name on every call. Scans go through files folder by folder.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "core/common/disk_steps.h"

namespace ov {

class OpenFolder {
 public:
  /// A descriptor of `folder` (O_PATH: enough to look names up in), or -1 when it cannot be
  /// opened, in which case the caller goes by the whole path.
  int at(std::string_view folder) {
    if (folder != name_ || fd_.fd < 0) {
      name_.assign(folder);
      if (fd_.fd >= 0) ::close(fd_.fd);
      fd_.fd = ::open(name_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return fd_.fd;
  }

 private:
  std::string name_;
  FileHandle fd_{-1};
};

}  // namespace ov
