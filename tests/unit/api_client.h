// A client for the real server on a free loopback port (the system picks it): raw requests,
// so that malformed and hostile requests can be sent exactly as a browser or an attacker
// would, and a server started in a thread of the test. Every server wants its per-launch
// secret: requests to a server whose secret the tests know carry it as the pages do (the
// cookie), unless sent with raw_exact.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "server/app.h"
#include "server/guard.h"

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

// The secrets of the servers the tests talk to, by port.
inline std::map<int, std::string>& known_secrets(std::unique_lock<std::mutex>& lock) {
  static std::mutex mu;
  static std::map<int, std::string> secrets;
  lock = std::unique_lock<std::mutex>(mu);
  return secrets;
}
inline void remember_secret(int port, const std::string& secret) {
  std::unique_lock<std::mutex> l;
  known_secrets(l)[port] = secret;
}
inline void forget_secret(int port) {
  std::unique_lock<std::mutex> l;
  known_secrets(l).erase(port);
}
inline std::string secret_of(int port) {
  std::unique_lock<std::mutex> l;
  auto& m = known_secrets(l);
  auto it = m.find(port);
  return it == m.end() ? "" : it->second;
}
// Learns the secret from the URL a window or browser was opened on
// (http://127.0.0.1:PORT/PATH?k=SECRET); false when `url` is not one.
inline bool remember_secret_url(const std::string& url) {
  const std::string pre = "http://127.0.0.1:";
  auto k = url.find("?k=");
  if (url.rfind(pre, 0) != 0 || k == std::string::npos) return false;
  int port = std::atoi(url.c_str() + pre.size());
  if (port <= 0) return false;
  remember_secret(port, url.substr(k + 3));
  return true;
}

// The Cookie header line that carries the secret of the server on `port`; "" when unknown.
inline std::string cookie_line(int port) {
  std::string s = secret_of(port);
  return s.empty() ? "" : "Cookie: " + ov::guard::cookie_name(port) + "=" + s + "\r\n";
}

// `text` with the secret's cookie added after its request line, as the pages send it; as
// it is when it has a Cookie header already or the server's secret is unknown.
inline std::string with_secret(int port, const std::string& text) {
  auto line_end = text.find("\r\n");
  std::string cookie = cookie_line(port);
  if (line_end == std::string::npos || cookie.empty()) return text;
  std::string head = text.substr(0, text.find("\r\n\r\n"));
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("\r\ncookie:") != std::string::npos) return text;
  return text.substr(0, line_end + 2) + cookie + text.substr(line_end + 2);
}

// Sends exactly these bytes and reads the whole answer (the server closes after one request).
inline Resp raw_exact(int port, const std::string& text) {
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

// Sends a request as the program's own pages would: with the secret (see with_secret).
inline Resp raw(int port, const std::string& text) { return raw_exact(port, with_secret(port, text)); }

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
    if (port && app) remember_secret(port, app->secret());
  }
  ~Server() {
    quit = true;
    th.join();
    forget_secret(port);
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
