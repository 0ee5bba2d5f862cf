// What the server benchmarks' clients share: one request over loopback with the page's
// secret, and milliseconds since a point in time.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "../tests/unit/api_client.h"

namespace bench {

// The reply's bytes land in one buffer per thread, grown before any timing: the client's
// own memory growth and copies must not show in the server's figures.
inline std::string& reply_buffer() {
  thread_local std::string all;
  return all;
}

// Grows this thread's reply buffer (and touches it) before the timed requests.
inline void reserve_replies(size_t bytes) {
  std::string& all = reply_buffer();
  all.assign(bytes, '\0');
  all.clear();
}

// `keep` false answers the body's size only (as text), for the long replies that are timed.
inline std::string request(int port, const std::string& method, const std::string& path, const std::string& body = "",
                           bool keep = true) {
  std::string& all = reply_buffer();
  int fd = ovt::connect_to(port);
  if (fd < 0) return {};
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  req = ovt::with_secret(port, req);  // as the pages send it
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  all.clear();
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  return keep ? all.substr(end + 4) : std::to_string(all.size() - end - 4);
}

inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace bench

#include <atomic>
#include <thread>

#include "server/app.h"

namespace bench {

// The real server on a loopback port in this process, with Serato reported closed; stopped
// and joined when it goes out of scope.
class Server {
 public:
  Server() {
    thread_ = std::thread([this] {
      ov::ServeOptions o;
      o.open_browser = false;
      o.port = 0;
      o.quit = &quit_;
      o.on_bound = [this](int p) { port_ = p; };
      o.on_app = [this](ov::App& a) {
        a.serato_running_hook = [] { return false; };
        app_ = &a;
      };
      ov::serve(o);
    });
    while (!port_ || !app_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ovt::remember_secret(port_, app_.load()->secret());
  }
  ~Server() {
    quit_ = true;
    thread_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  int port() const { return port_; }
  ov::App& app() { return *app_.load(); }

 private:
  std::atomic<bool> quit_{false};
  std::atomic<int> port_{0};
  std::atomic<ov::App*> app_{nullptr};
  std::thread thread_;
};

}  // namespace bench
