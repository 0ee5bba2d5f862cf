// The server under hostile and heavy load, measured from a second process on loopback.
// This process serves (the real server, on a free port); a forked child is the client:
//   1. no load, then 3,000 slow clients plus 1,000 parallel requests: latency of a normal
//      request (GET /progress, p50/p99) against no load, the server's threads and resident
//      memory at peak;
//   2. the server with a file-handle limit of 64 and more connections than that held: its
//      CPU time while every accept fails, against idle.
// Every phase is bounded in count and time. Figures go to standard output, one per line.
//   server-load-tool
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/unit/api_client.h"
#include "../tests/unit/proc_stat.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void raise_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// One GET /progress as the pages send it (ovt::raw adds what the server wants of them); its
// latency in ms, or -1 when it got no 200.
double timed_request(int port) {
  auto t = Clock::now();
  auto r = ovt::raw(port, "GET /progress HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  double ms = ms_since(t);
  return r.status == 200 ? ms : -1;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct ProcStatus {
  long threads = 0, rss_kb = 0;
};
ProcStatus status_of(pid_t pid) {
  ProcStatus s;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(line.substr(6));
  }
  return s;
}

// Samples the server's threads and memory until stopped; keeps the peaks.
struct Sampler {
  pid_t pid;
  std::atomic<bool> stop{false};
  std::atomic<long> threads{0}, rss_kb{0};
  std::thread th;
  explicit Sampler(pid_t p) : pid(p) {
    th = std::thread([this] {
      while (!stop) {
        auto s = status_of(pid);
        threads = std::max(threads.load(), s.threads);
        rss_kb = std::max(rss_kb.load(), s.rss_kb);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Sampler() {
    stop = true;
    th.join();
  }
};

// Latencies of `n` sequential requests, `gap` apart.
std::vector<double> probe(int port, int n, std::chrono::milliseconds gap) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    double ms = timed_request(port);
    if (ms >= 0) out.push_back(ms);
    std::this_thread::sleep_for(gap);
  }
  return out;
}

int load(int port, pid_t pid) {
  constexpr int kSlow = 3000, kParallel = 1000, kProbes = 100;
  // No load: the same request, alone.
  probe(port, 20, std::chrono::milliseconds(2));  // warm-up
  auto idle = probe(port, kProbes, std::chrono::milliseconds(5));
  auto idle_status = status_of(pid);

  Sampler sampler(pid);
  // 3,000 slow clients: each sends a head that never ends, one byte per client each 500 ms.
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = ovt::connect_to(port);
    if (fd < 0) break;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string start = "GET /progress HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::atomic<bool> stop_slow{false};
  std::atomic<long> cut{0};
  std::thread dribbler([&] {
    std::vector<bool> gone(slow.size(), false);
    while (!stop_slow) {
      for (size_t i = 0; i < slow.size(); ++i)
        if (!gone[i] && ::send(slow[i], "a", 1, MSG_NOSIGNAL) != 1 && errno != EAGAIN) {
          gone[i] = true;
          ++cut;
        }
      for (int k = 0; k < 10 && !stop_slow; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto slow_only = probe(port, kProbes / 2, std::chrono::milliseconds(5));

  // 1,000 parallel requests, one thread each, all started at once.
  std::vector<double> burst;
  std::mutex burst_mu;
  std::vector<double> during;
  std::thread prober([&] { during = probe(port, kProbes / 2, std::chrono::milliseconds(10)); });
  std::vector<std::thread> clients;
  for (int c = 0; c < kParallel; ++c) {
    clients.emplace_back([&] {
      double ms = timed_request(port);
      std::lock_guard<std::mutex> l(burst_mu);
      if (ms >= 0) burst.push_back(ms);
    });
  }
  for (auto& t : clients) t.join();
  prober.join();
  stop_slow = true;
  dribbler.join();
  for (int fd : slow) ::close(fd);
  long peak_threads = sampler.threads, peak_rss = sampler.rss_kb;

  double i50 = pct(idle, 0.5), i99 = pct(idle, 0.99);
  std::printf("no load: GET /progress p50 %.2f ms, p99 %.2f ms; server threads %ld, resident %.1f MiB\n", i50, i99,
              idle_status.threads, idle_status.rss_kb / 1024.0);
  std::printf("with %zu slow clients: p50 %.2f ms (%.1fx), p99 %.2f ms (%.1fx); %ld of them cut meanwhile\n",
              slow.size(), pct(slow_only, 0.5), pct(slow_only, 0.5) / i50, pct(slow_only, 0.99),
              pct(slow_only, 0.99) / i99, cut.load());
  std::printf("slow clients + %d parallel: one request p50 %.2f ms (%.1fx), p99 %.2f ms (%.1fx) (goal: < 100 ms)\n",
              kParallel, pct(during, 0.5), pct(during, 0.5) / i50, pct(during, 0.99), pct(during, 0.99) / i99);
  std::printf("the parallel requests themselves: %zu of %d answered, p50 %.1f ms, p99 %.1f ms\n", burst.size(),
              kParallel, pct(burst, 0.5), pct(burst, 0.99));
  std::printf("server at peak: threads %ld (%.1fx idle), resident %.1f MiB (%.2fx idle)\n", peak_threads,
              static_cast<double>(peak_threads) / static_cast<double>(idle_status.threads), peak_rss / 1024.0,
              static_cast<double>(peak_rss) / static_cast<double>(idle_status.rss_kb));
  return 0;
}

int exhaust(int port, pid_t pid) {
  const double tck = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto idle_before = probe(port, 20, std::chrono::milliseconds(5));
  long t0 = ovt::cpu_ticks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double idle_cpu = static_cast<double>(ovt::cpu_ticks(pid) - t0) / tck;
  // More silent connections than the server has handles: it holds what it can, the rest
  // wait in the listen queue, and every accept fails until some close.
  std::vector<int> held;
  for (int i = 0; i < 200; ++i) {
    int fd = ovt::connect_to(port);
    if (fd >= 0) held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t0 = ovt::cpu_ticks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double busy_cpu = static_cast<double>(ovt::cpu_ticks(pid) - t0) / tck;
  for (int fd : held) ::close(fd);
  auto t = Clock::now();
  double ms = -1;
  while (ms < 0 && ms_since(t) < 10000) ms = timed_request(port);
  std::printf("out of file handles (%zu connections held, limit 64): server CPU %.2f s per 2 s (idle %.2f s; %.0f%% of "
              "one core; spinning would be ~100%%)\n",
              held.size(), busy_cpu, idle_cpu, busy_cpu / 2 * 100);
  std::printf("after the clients left: first request answered in %.0f ms (idle p50 %.2f ms)\n", ms_since(t),
              pct(idle_before, 0.5));
  return ms >= 0 ? 0 : 1;
}

// Runs `client` in a forked child against this process's server; answers its exit status.
// `before` runs in this process once the child exists (it may lower this process's limits).
int from_child(const std::function<int()>& client, const std::function<void()>& before = {}) {
  int go[2];
  if (::pipe(go) != 0) return 1;
  std::fflush(stdout);
  pid_t c = ::fork();
  if (c == 0) {
    ::close(go[1]);
    char x;
    [[maybe_unused]] auto r = ::read(go[0], &x, 1);
    int st = client();
    std::fflush(stdout);
    ::_exit(st);
  }
  ::close(go[0]);
  if (before) before();
  [[maybe_unused]] auto w = ::write(go[1], "g", 1);
  ::close(go[1]);
  int st = 0;
  ::waitpid(c, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

}  // namespace

int main() {
  raise_file_limit();  // the client holds 4,000 connections; the server as many
  pid_t self = ::getpid();
  int status = 0;
  {
    ovt::Server s;
    if (!s.port) return 1;
    status |= from_child([&] { return load(s.port, self); });
  }
  {
    ovt::Server s;
    if (!s.port) return 1;
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    status |= from_child([&] { return exhaust(s.port, self); }, [&] {
      rlimit few = old;
      few.rlim_cur = 64;
      ::setrlimit(RLIMIT_NOFILE, &few);
    });
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
  return status;
}
