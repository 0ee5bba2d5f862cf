// The single-instance lock of the desktop app: an exclusive advisory lock on
// instance.lock, plus the holder's pid and port written in the file once its server is
// bound. The operating system drops the lock when the holder ends, however it ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace ov {

class SingleInstance {
 public:
  explicit SingleInstance(std::filesystem::path folder, std::string name = "instance.lock");
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  /// True when this process now holds the lock. The file is made readable by the user
  /// only (0600), also when it already existed with wider rights.
  bool acquire();
  bool held() const { return fd_ >= 0; }
  /// Writes "{pid} {port}\n" into the file; only when held.
  void publish(int port);
  /// (pid, port) from the file, or absent.
  std::optional<std::pair<long long, int>> peer() const;
  /// Unlocks and closes; only when held.
  void release();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path folder_, path_;
  int fd_ = -1;
};

/// True when something accepts a TCP connection on 127.0.0.1:port within `limit_s`.
bool port_alive(int port, double limit_s = 1.0);

/// Brings the running app to the front (macOS only; nothing elsewhere).
void activate_running(const std::string& bundle_id);

}  // namespace ov
