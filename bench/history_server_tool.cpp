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
#include "bench_http.h"
#include "server/app.h"

using bench::ms_since;
using bench::request;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: history-server-tool <library>\n");
    return 2;
  }
  bench::reserve_replies(96 << 20);  // the Undo page of 200,000 moves is tens of MB
  bench::Server server;
  int port = server.port();
  auto scan = nlohmann::json::parse(request(port, "POST", "/scan", nlohmann::json{{"folder", argv[1]}, {"quick", true}}.dump()),
                                    nullptr, false);
  if (scan.is_discarded() || scan.value("ok", false) != true) {
    std::fprintf(stderr, "scan failed\n");
    return 1;
  }
  nlohmann::json ids = nlohmann::json::array();
  auto paths = server.app().state().current()->paths_copy();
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
                                                      {"scan", server.app().state().current()->scan_no}}.dump()),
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
  return 0;
}
