/*
 * Keeps one running copy per folder by holding a file lock, and lets a second copy find the first.
 * The holder calls acquire, then publish once its port is known; a copy that fails to acquire
 * reads that port with peer and probes it with port_alive. fd_ carries the state: it is -1 unless
 * the lock is held.
 */
#include "platform/single_instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace ov {

// path_ is built from folder_, not from the moved-from parameter, so folder_ must stay declared
// before path_.
SingleInstance::SingleInstance(fs::path folder, std::string name)
    : folder_(std::move(folder)), path_(folder_ / name) {}

SingleInstance::~SingleInstance() {
  // The lock is meant to live as long as the process; closing here only matters in tests.
  if (fd_ >= 0) ::close(fd_);
}

bool SingleInstance::acquire() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  fs::create_directories(folder_, ec);
  // O_NOFOLLOW refuses a link in place of the lock file. O_CLOEXEC keeps the descriptor out of
  // programs started later, which would otherwise keep the lock alive after this process ends.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The user's alone, also when an older file was made with wider rights.
  ::fchmod(fd, 0600);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void SingleInstance::publish(int port) {
  if (fd_ < 0) return;
  std::string text = std::to_string(::getpid()) + " " + std::to_string(port) + "\n";
  // Emptied first so a shorter text leaves no old tail. A reader arriving before the write finds
  // no fields, and peer() answers absent.
  if (::ftruncate(fd_, 0) != 0) return;
  if (::pwrite(fd_, text.data(), text.size(), 0) < 0) return;
  ::fsync(fd_);
}

std::optional<std::pair<long long, int>> SingleInstance::peer() const {
  std::ifstream in(path_);
  if (!in) return std::nullopt;
  std::string a, b;
  if (!(in >> a >> b)) return std::nullopt;
  try {
    size_t ia = 0, ib = 0;
    long long pid = std::stoll(a, &ia);
    int port = std::stoi(b, &ib);
    // Both fields must be numbers to their last character: for "123x" stoll stops after 3 of 4
    // characters, so the file is rejected.
    if (ia != a.size() || ib != b.size()) return std::nullopt;
    return std::make_pair(pid, port);
  } catch (...) {
    return std::nullopt;
  }
}

void SingleInstance::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

bool port_alive(int port, double limit_s) {
  if (port <= 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd pf{fd, POLLOUT, 0};
    if (::poll(&pf, 1, static_cast<int>(limit_s * 1000)) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      // A refused connection also wakes the poll, so only a zero SO_ERROR means that something
      // accepted.
      ok = err == 0;
    }
  }
  ::close(fd);
  return ok;
}

void activate_running(const std::string&) {}

}  // namespace ov
