// One round of Organize My Drive through the real server: scans the library, starts the run
// and, while it lasts, asks GET /progress every 10 ms as the page does, timing each answer.
// With "cancel" it posts /cancel once a quarter of the songs have moved and counts the
// songs that still moved after the cancel was answered. Prints one line of figures.
//   organize-server-tool <library> [cancel]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_http.h"

using nlohmann::json;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: organize-server-tool <library> [cancel]\n");
    return 2;
  }
  bool cancel = argc > 2 && std::string(argv[2]) == "cancel";
  bench::Server server;
  int port = server.port();
  auto scan = json::parse(bench::request(port, "POST", "/scan", json{{"folder", argv[1]}, {"quick", true}}.dump()),
                          nullptr, false);
  if (scan.is_discarded() || scan.value("ok", false) != true) {
    std::fprintf(stderr, "organize-server-tool: the scan failed\n");
    return 1;
  }
  std::atomic<bool> running{true};
  std::vector<double> waits;
  long long moved_at_cancel = -1;
  std::chrono::steady_clock::time_point cancelled;
  std::thread poller([&] {
    bench::reserve_replies(1 << 20);
    bool sent = false;
    while (running) {
      auto t = std::chrono::steady_clock::now();
      auto p = json::parse(bench::request(port, "GET", "/progress"), nullptr, false);
      double ms = bench::ms_since(t);
      if (p.is_object() && p.value("state", "") == "organizing") {
        waits.push_back(ms);
        long long n = p.value("n", 0LL), total = p.value("total", 0LL);
        if (cancel && !sent && total > 0 && n * 4 >= total) {
          bench::request(port, "POST", "/cancel", "{}");
          cancelled = std::chrono::steady_clock::now();
          // What the run has done by the time the cancel is answered.
          auto q = json::parse(bench::request(port, "GET", "/progress"), nullptr, false);
          moved_at_cancel = q.is_object() ? q.value("n", 0LL) : n;
          sent = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  auto run = json::parse(bench::request(port, "POST", "/organize/run", json{{"approved", true}}.dump()), nullptr, false);
  double run_ms = bench::ms_since(t0);
  double stop_ms = cancel && moved_at_cancel >= 0 ? bench::ms_since(cancelled) : 0;
  running = false;
  poller.join();
  if (!run.is_object() || !run.contains("moved")) {
    std::fprintf(stderr, "organize-server-tool: the run answered %s\n", run.dump().c_str());
    return 1;
  }
  std::sort(waits.begin(), waits.end());
  auto at = [&](double q) { return waits.empty() ? 0.0 : waits[std::min(waits.size() - 1, size_t(q * waits.size()))]; };
  long long moved = run["moved"].get<long long>();
  std::printf("run_s %.3f moved %lld polls %zu progress_p50_ms %.2f progress_p99_ms %.2f progress_max_ms %.2f", run_ms / 1000,
              moved, waits.size(), at(0.5), at(0.99), waits.empty() ? 0.0 : waits.back());
  if (cancel) std::printf(" after_cancel %lld stop_ms %.1f", moved - moved_at_cancel, stop_ms);
  std::printf("\n");
  return 0;
}
