// One round of the server-with-history benchmark: serves in this process from the HOME the
// script set (an empty history or a long one), scans the library, then times what a user's
// clicks cost: GET /data (p50 of 50), one /action moving 100 files, GET /history (the Undo
// page, median of three). Undo puts the files back for the next round. Prints one line of figures.
//   history-server-tool <library>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/unit/api_client.h"
#include "server/app.h"

namespace {

// The reply's bytes land in one buffer touched once, before any timing: the client's own
// memory growth and copies must not show in the server's figures. `keep` false answers the
// body's size only (as text), for the long replies that are timed.
std::string request(int port, const std::string& method, const std::string& path, const std::string& body = "",
                    bool keep = true) {
  static std::string all = [] {
    std::string b(96 << 20, '\0');
    b.clear();
    return b;
  }();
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

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: history-server-tool <library>\n");
    return 2;
  }
  std::atomic<bool> quit{false};
  std::atomic<int> port{0};
  std::atomic<ov::App*> app{nullptr};
  std::thread server([&] {
    ov::ServeOptions o;
    o.open_browser = false;
    o.port = 0;
    o.quit = &quit;
    o.on_bound = [&](int p) { port = p; };
    o.on_app = [&](ov::App& a) {
      a.serato_running_hook = [] { return false; };
      app = &a;
    };
    ov::serve(o);
  });
  while (!port) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ovt::remember_secret(port, app.load()->secret());
  auto scan = nlohmann::json::parse(request(port, "POST", "/scan", nlohmann::json{{"folder", argv[1]}, {"quick", true}}.dump()),
                                    nullptr, false);
  if (scan.is_discarded() || scan.value("ok", false) != true) {
    std::fprintf(stderr, "scan failed\n");
    quit = true;
    server.join();
    return 1;
  }
  nlohmann::json ids = nlohmann::json::array();
  auto paths = app.load()->state().current()->paths_copy();
  for (size_t i = 0; i < paths.size(); ++i)
    if (paths[i].find("/b/") != std::string::npos) ids.push_back(i);
  std::vector<double> data;
  for (int i = 0; i < 50; ++i) {
    auto t = std::chrono::steady_clock::now();
    request(port, "GET", "/data");
    data.push_back(ms_since(t));
  }
  std::sort(data.begin(), data.end());
  auto t = std::chrono::steady_clock::now();
  auto act = nlohmann::json::parse(
      request(port, "POST", "/action", nlohmann::json{{"ids", ids}, {"mode", "move"}, {"folder", "Dupes"},
                                                      {"scan", app.load()->state().current()->scan_no}}.dump()),
      nullptr, false);
  double action = ms_since(t);
  size_t moved = act.is_object() && act.contains("done") ? act["done"].size() : 0;
  std::vector<double> hist;
  for (int i = 0; i < 3; ++i) {
    t = std::chrono::steady_clock::now();
    request(port, "GET", "/history", "", false);
    hist.push_back(ms_since(t));
  }
  std::sort(hist.begin(), hist.end());
  double history = hist[1];  // the median of three
  request(port, "POST", "/undo", R"({"all":true})");
  std::printf("data_p50_ms %.3f action_ms %.1f history_ms %.1f moved %zu\n", data[data.size() / 2], action, history,
              moved);
  quit = true;
  server.join();
  return 0;
}
