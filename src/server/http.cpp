#include "server/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ov::http {

namespace {
std::atomic<int> g_live{0};

constexpr size_t kMaxHead = 64 * 1024;  // request line and headers
constexpr int kIdleSeconds = 30;        // a silent client is dropped after this

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;  // broken pipe, reset: the client went away
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim_ows(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}
}  // namespace

const char* reason_phrase(int s) {
  switch (s) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::optional<std::string> Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

Server::Server(Handler h) : handler_(std::move(h)) {}

Server::~Server() {
  stop();
  drain(std::chrono::seconds(5));
}

int Server::live_connections() { return g_live.load(); }

bool Server::bind(int port, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, never other interfaces
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  return true;
}

void Server::reap() {
  std::list<Conn> finished;
  {
    std::lock_guard<std::mutex> l(conn_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  for (auto& c : finished) c.thread.join();
}

void Server::run() {
  while (!stopping_) {
    int lfd = listen_fd_.load();
    if (lfd < 0) break;
    pollfd pf{lfd, POLLIN, 0};
    int pr = ::poll(&pf, 1, 200);
    reap();
    if (pr <= 0 || stopping_) continue;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++g_live;
    std::lock_guard<std::mutex> l(conn_mu_);
    conns_.emplace_back();
    Conn* conn = &conns_.back();
    conn->fd = c;
    try {
      conn->thread = std::thread([this, conn, c] {
        pthread_setname_np(pthread_self(), "lm-http");
        serve_connection(c);
        {
          std::lock_guard<std::mutex> lk(conn_mu_);
          conn->fd = -1;
        }
        ::close(c);
        --g_live;
        std::lock_guard<std::mutex> lk(conn_mu_);
        conn->done = true;
        conn_cv_.notify_all();
      });
    } catch (...) {
      conns_.pop_back();
      ::close(c);
      --g_live;
    }
  }
}

void Server::stop() {
  stopping_ = true;
  int fd = listen_fd_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

void Server::drain(std::chrono::milliseconds deadline) {
  {
    std::unique_lock<std::mutex> l(conn_mu_);
    auto all_done = [&] {
      for (const auto& c : conns_)
        if (!c.done) return false;
      return true;
    };
    if (!conn_cv_.wait_for(l, deadline, all_done)) {
      // Still blocked reading or writing a silent client: wake them.
      for (const auto& c : conns_)
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  std::list<Conn> all;
  {
    std::lock_guard<std::mutex> l(conn_mu_);
    all.swap(conns_);
  }
  for (auto& c : all) c.thread.join();
}

void Server::serve_connection(int fd) {
  timeval tv{kIdleSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string buf;
  size_t head_end = std::string::npos;
  char tmp[8192];
  while (head_end == std::string::npos) {
    if (buf.size() > kMaxHead) return;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    buf.append(tmp, static_cast<size_t>(n));
    head_end = buf.find("\r\n\r\n");
  }
  std::string head = buf.substr(0, head_end);
  std::string rest = buf.substr(head_end + 4);

  Request req;
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  bool bad = s1 == std::string::npos || s2 == s1;
  if (!bad) {
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
  }
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (!bad && pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string h = head.substr(pos, e - pos);
    size_t colon = h.find(':');
    if (colon == std::string::npos) {
      bad = true;
      break;
    }
    req.headers.emplace_back(lower_ascii(trim_ows(h.substr(0, colon))), trim_ows(h.substr(colon + 1)));
    pos = e + 2;
  }

  req.read_body = [fd, &rest](size_t n, std::string& out) {
    out.clear();
    out.reserve(n);
    size_t from_rest = std::min(n, rest.size());
    out.append(rest, 0, from_rest);
    rest.erase(0, from_rest);
    char chunk[65536];
    while (out.size() < n) {
      ssize_t r = ::recv(fd, chunk, std::min(sizeof chunk, n - out.size()), 0);
      if (r <= 0) return false;
      out.append(chunk, static_cast<size_t>(r));
    }
    return true;
  };

  Reply rep;
  if (bad) {
    rep.status = 400;
    rep.body = "{\"error\": \"Bad request.\"}";
  } else {
    try {
      rep = handler_(req);
    } catch (...) {
      rep = Reply{};
      rep.status = 500;
      rep.body = "{}";
    }
  }
  if (rep.before_send) rep.before_send();
  uint64_t length = rep.stream ? rep.length : rep.body.size();
  std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " " + reason_phrase(rep.status) + "\r\n";
  out += "Content-Type: " + rep.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  for (const auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  // A big body goes out as it is rather than copied behind the head.
  bool whole = !rep.stream && rep.body.size() <= 65536;
  if (whole) out += rep.body;
  if (!send_all(fd, out.data(), out.size())) return;
  if (!whole && !rep.stream && !send_all(fd, rep.body.data(), rep.body.size())) return;
  if (rep.stream) rep.stream([fd](const char* p, size_t n) { return send_all(fd, p, n); });
  ::shutdown(fd, SHUT_WR);
}

}  // namespace ov::http
