// The process-wide native hooks that the desktop window lends to the server: the folder
// dialog, the single-instance lock of desktop mode and the "another copy is open" mark.
// Empty at start; in browser mode and in tests only what a caller sets is there.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/single_instance.h"

namespace ov {

class Native {
 public:
  /// Shows the native folder dialog; the chosen folder, or absent when cancelled. Runs on
  /// the calling (request) thread and blocks it until the dialog closes; may throw.
  using Pick = std::function<std::optional<std::string>()>;

  void set_pick(Pick p);
  /// A copy of the current pick hook (empty when there is none).
  Pick pick() const;

  /// The desktop-mode lock (held, or not held after a stale lock); kept for the process's life.
  std::shared_ptr<SingleInstance> lock;
  /// True when another copy is already open and this one must end at once.
  std::atomic<bool> deferred{false};

 private:
  mutable std::mutex mu_;
  Pick pick_;
};

extern Native NATIVE;

struct PickResult {
  std::optional<std::string> path;   // the chosen folder
  std::optional<std::string> error;  // a sentence for the user
};

/// The folder dialog behind Choose Folder: the window's own dialog when it lent one, else
/// (off macOS) a message asking the user to type the path. A cancelled dialog gives neither.
PickResult pick_folder_dialog();

/// `path` without trailing slashes; the root stays "/".
std::string strip_trailing_slashes(std::string path);

}  // namespace ov
