// A client for the real server on a free loopback port (the system picks it): raw requests,
// so that malformed and hostile requests can be sent exactly as a browser or an attacker
// would, and a server started in a thread of the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "server/app.h"

namespace ovt {

using json = nlohmann::json;

struct Resp {
  int status = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    std::string low = head;
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto p = low.find("\r\n" + name + ":");
    if (p == std::string::npos) return "";
    auto s = head.find(':', p) + 1;
    auto e = head.find("\r\n", s);
    std::string v = head.substr(s, e - s);
    return v.substr(v.find_first_not_of(' '));
  }
  json j() const { return json::parse(body, nullptr, false); }
};

inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes and reads the whole answer (the server closes after one request).
inline Resp raw(int port, const std::string& text) {
  Resp r;
  int fd = connect_to(port);
  if (fd < 0) return r;
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = all.substr(0, end + 2);
  r.body = all.substr(end + 4);
  r.status = std::atoi(all.c_str() + 9);
  return r;
}

// Two neighbouring loopback ports for a test of the port search: `first` is held listening,
// as another program would hold it; `second` is held bound but not listening, so no other
// program can take it meanwhile, while a server that sets SO_REUSEADDR (ours does) still can.
struct HeldPorts {
  int first = 0, second = 0;
  HeldPorts() {
    for (int attempt = 0; attempt < 50 && !second; ++attempt) {
      close_all();
      fd_first_ = bound_socket(0);
      if (fd_first_ < 0 || ::listen(fd_first_, 8) != 0) continue;
      first = port_of(fd_first_);
      if (first <= 0 || first >= 65535) continue;
      fd_second_ = bound_socket(first + 1);
      if (fd_second_ >= 0) second = first + 1;
    }
  }
  ~HeldPorts() { close_all(); }
  HeldPorts(const HeldPorts&) = delete;
  HeldPorts& operator=(const HeldPorts&) = delete;

 private:
  static int bound_socket(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static int port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }
  void close_all() {
    for (int* fd : {&fd_first_, &fd_second_})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
    first = second = 0;
  }
  int fd_first_ = -1, fd_second_ = -1;
};

struct Server {
  std::atomic<bool> quit{false};
  std::thread th;
  int port = 0;
  ov::App* app = nullptr;
  // A port the system picks unless the test names one. Shared with the server thread, which
  // may report its port after a slow start, when this constructor has given up waiting.
  explicit Server(ov::ServeOptions o = {}) {
    auto bound = std::make_shared<std::atomic<int>>(0);
    o.open_browser = false;
    o.quit = &quit;
    if (o.port == 8765) o.port = 0;
    o.on_bound = [bound](int p) { *bound = p; };
    o.on_app = [this](ov::App& a) { app = &a; };
    th = std::thread([o] { ov::serve(o); });
    // Generous: under the thread sanitizer a start takes many times longer.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!*bound && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = *bound;
  }
  ~Server() {
    quit = true;
    th.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  Resp get(const std::string& path, const std::string& extra = "") const {
    return raw(port, "GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n");
  }
  Resp post(const std::string& path, const std::string& body = "{}", const std::string& extra = "") const {
    return raw(port, "POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
  }
  json progress_until_done() const {
    for (int i = 0; i < 600; ++i) {
      auto p = get("/progress").j();
      if (!p["scan_result"].is_null()) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }
};

}  // namespace ovt
