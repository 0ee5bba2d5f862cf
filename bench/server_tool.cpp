// Results-server benchmark driver: talks to a running orvanta over loopback and prints the
// latency of /rows pages of a cached view (p50, p99), the first sort by name and by key, the
// ids of the whole library, and the server's resident memory and thread count.
//   server-tool <port> <server pid> [pages]
// OV_KEY holds the server's per-launch secret (from the URL it opened the browser on).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "server/guard.h"

using clk = std::chrono::steady_clock;

static std::string g_cookie;  // the Cookie header line that carries the secret

static std::string request(int port, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\n" + g_cookie + "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[1 << 16];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return all;
}

static double timed_ms(int port, const std::string& path, const std::string& body, size_t* bytes = nullptr) {
  auto t = clk::now();
  auto r = request(port, path, body);
  if (bytes) *bytes = r.size();
  return std::chrono::duration<double, std::milli>(clk::now() - t).count();
}

static std::string status_field(long pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind(key + ":", 0) == 0) {
      auto v = l.substr(key.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  return "?";
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: server-tool <port> <pid> [pages]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  long pid = std::atol(argv[2]);
  int pages = argc > 3 ? std::atoi(argv[3]) : 300;
  if (const char* key = std::getenv("OV_KEY")) g_cookie = "Cookie: " + ov::guard::cookie_name(port) + "=" + key + "\r\n";
  std::printf("server memory after load: %s, threads %s\n", status_field(pid, "VmRSS").c_str(),
              status_field(pid, "Threads").c_str());
  size_t bytes = 0;
  double by_name = timed_ms(port, "/rows", R"({"tab":"all","sk":"name"})", &bytes);
  double by_key = timed_ms(port, "/rows", R"({"tab":"all","sk":"key"})");
  double by_key_desc = timed_ms(port, "/rows", R"({"tab":"all","sk":"key","sd":-1})");
  std::printf("first sort of all rows: by name %.1f ms, by key %.1f ms, by key descending %.1f ms (goal <= 150)\n",
              by_name, by_key, by_key_desc);
  std::vector<double> lat;
  for (int i = 0; i < pages; ++i) {
    int offset = (i * 7919) % 100000;
    lat.push_back(timed_ms(port, "/rows", R"({"tab":"all","sk":"name","offset":)" + std::to_string(offset) + "}"));
  }
  std::sort(lat.begin(), lat.end());
  std::printf("/rows of a cached view, %d pages of 500: p50 %.2f ms, p99 %.2f ms (goals 5 and 50); a page is %zu bytes\n",
              pages, lat[lat.size() / 2], lat[std::min(lat.size() - 1, lat.size() * 99 / 100)], bytes);
  size_t idbytes = 0;
  double ids = timed_ms(port, "/view/ids", R"({"tab":"all"})", &idbytes);
  std::printf("/view/ids of the whole library: %.1f ms (%zu bytes)\n", ids, idbytes);
  std::printf("server memory now: %s, threads %s\n", status_field(pid, "VmRSS").c_str(),
              status_field(pid, "Threads").c_str());
  return 0;
}
