#include "server/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "core/reliability/crash.h"

namespace ov::http {

namespace {
std::atomic<int> g_live{0};

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHead = 64 * 1024;  // request line and headers
// A body this small arrives with the head, before a thread is spent on the request: the
// pages' ordinary requests never hold a thread while their bytes trickle in.
constexpr size_t kPreread = 16 * 1024;
// Bodies above this are read and handled one at a time (see Server::large_taken_).
constexpr size_t kLargeBody = 1 << 20;
constexpr int kSendSeconds = 30;  // a client that stops reading its reply is dropped after this
// Tags of the two descriptors the accept loop watches besides the connections.
char kListenTag, kWakeTag;

const char* const kBadRequest = "{\"error\": \"Bad request.\"}";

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

int ms_until(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// The body bytes to read together with `head`: its Content-Length when small enough,
// else none (a big or odd body is read on the request's thread, or refused there).
size_t preread_length(const std::string& head) {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t s = pos + 2, e = head.find("\r\n", s);
    std::string line = head.substr(s, e == std::string::npos ? std::string::npos : e - s);
    pos = e;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower_ascii(trim_ows(line.substr(0, colon)));
    if (name == "transfer-encoding") return 0;
    if (name != "content-length") continue;
    std::string v = trim_ows(line.substr(colon + 1));
    if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return 0;
    size_t n = std::stoul(v);
    return n <= kPreread ? n : 0;
  }
  return 0;
}

void set_blocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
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
    case 411: return "Length Required";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::optional<std::string> Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

// A connection whose request is still arriving, read by the accept loop.
struct Reading {
  int fd = -1;
  Clock::time_point deadline;
  std::string buf;
  size_t head_end = std::string::npos;  // just past the blank line, once it arrived
  size_t want = 0;                      // bytes to hold before the request is handed on
  std::list<Reading>::iterator self;    // its place in the accept loop's list
};

Server::Server(Handler h, Limits limits)
    : handler_(std::move(h)), limits_(limits), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Server::~Server() {
  stop();
  drain(std::chrono::seconds(5));
  if (int fd = listen_fd_.exchange(-1); fd >= 0) ::close(fd);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

int Server::live_connections() { return g_live.load(); }

ServerStats Server::stats() const {
  return {reading_.load(), waiting_.load(), handling_.load(), waiting_large_.load(), accept_failures_.load()};
}

bool Server::bind(int port, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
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

void Server::wake() {
  uint64_t one = 1;
  if (wake_fd_ < 0) return;
  [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
}

void Server::dispatch(Arrived&& a) {
  set_blocking(a.fd);
  ++handling_;
  std::lock_guard<std::mutex> l(pool_mu_);
  queued_.push_back(std::move(a));
  // Each queued request has a waiting thread of its own, or a new one starts: a thread per
  // request would cost more to start and end than most requests take to serve.
  if (static_cast<size_t>(idle_) < queued_.size() && handlers_.size() < static_cast<size_t>(limits_.max_handlers)) {
    try {
      // Named, and with an alternate signal stack: a fault here, even a stack overflow, is
      // written to faults.log like any other.
      handlers_.emplace_back([this] { run_thread("lm-http", [this] { handler_loop(); }); });
      return;
    } catch (...) {
      if (handlers_.empty()) {  // no thread to serve it: drop it rather than hang
        ::close(queued_.back().fd);
        queued_.pop_back();
        --g_live;
        --handling_;
        return;
      }
    }
  }
  pool_cv_.notify_one();
}

void Server::handler_loop() {
  std::unique_lock<std::mutex> l(pool_mu_);
  for (;;) {
    ++idle_;
    pool_cv_.wait(l, [&] { return !queued_.empty() || ending_; });
    --idle_;
    if (queued_.empty()) return;  // ending, nothing left
    Arrived a = std::move(queued_.front());
    queued_.pop_front();
    bool serve = !abandon_;
    if (serve) serving_.insert(a.fd);
    l.unlock();
    if (serve) serve_connection(a.fd, std::move(a.buf), a.deadline);
    l.lock();
    serving_.erase(a.fd);
    ::close(a.fd);
    --g_live;
    --handling_;
    idle_cv_.notify_all();
    wake();  // a slot is free for a waiting request
  }
}

void Server::run() {
  int lfd = listen_fd_.load();
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (lfd < 0 || ep < 0) {
    if (ep >= 0) ::close(ep);
    return;
  }
  auto watch = [ep](int op, int fd, uint32_t events, void* tag) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = tag;
    return ::epoll_ctl(ep, op, fd, &e) == 0;
  };
  watch(EPOLL_CTL_ADD, lfd, EPOLLIN, &kListenTag);
  if (wake_fd_ >= 0) watch(EPOLL_CTL_ADD, wake_fd_, EPOLLIN, &kWakeTag);
  bool listening = true;
  Clock::time_point paused_until{};
  // In accept order, so in deadline order: the expired ones are always at the front.
  std::list<Reading> reading;
  std::deque<Arrived> waiting;
  auto held = [&] { return reading.size() + waiting.size() + static_cast<size_t>(handling_.load()); };
  auto drop = [&](std::list<Reading>::iterator it) {
    ::close(it->fd);  // also leaves the epoll set
    --g_live;
    reading.erase(it);
  };
  auto arrived = [&](std::list<Reading>::iterator it) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, it->fd, nullptr);
    waiting.push_back(Arrived{it->fd, it->deadline, std::move(it->buf)});
    reading.erase(it);
  };
  auto publish = [&] {
    reading_ = static_cast<int>(reading.size());
    waiting_ = static_cast<int>(waiting.size());
  };
  epoll_event events[64];
  while (!stopping_) {
    auto now = Clock::now();
    while (!reading.empty() && reading.front().deadline <= now) drop(reading.begin());
    while (!waiting.empty() && handling_.load() < limits_.max_handlers) {
      dispatch(std::move(waiting.front()));
      waiting.pop_front();
    }
    publish();
    bool want = now >= paused_until && held() < static_cast<size_t>(limits_.max_connections);
    if (want != listening && watch(EPOLL_CTL_MOD, lfd, want ? uint32_t{EPOLLIN} : 0u, &kListenTag)) listening = want;
    auto until = now + std::chrono::seconds(1);
    if (!reading.empty()) until = std::min(until, reading.front().deadline);
    if (now < paused_until) until = std::min(until, paused_until);
    int n = ::epoll_wait(ep, events, 64, ms_until(until));
    for (int i = 0; i < n && !stopping_; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &kWakeTag) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
        continue;
      }
      if (tag == &kListenTag) {
        while (held() < static_cast<size_t>(limits_.max_connections)) {
          int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
              ++accept_failures_;
              paused_until = Clock::now() + limits_.accept_backoff;
            }
            break;  // nothing waiting, or a connection that already ended: the next wake
          }
          ++g_live;
          reading.push_back(Reading{c, Clock::now() + limits_.request_deadline, {}, std::string::npos, 0, {}});
          reading.back().self = std::prev(reading.end());
          if (!watch(EPOLL_CTL_ADD, c, EPOLLIN, &reading.back())) drop(std::prev(reading.end()));
        }
        continue;
      }
      auto* r = static_cast<Reading*>(tag);
      auto it = r->self;
      char tmp[16384];
      ssize_t got = ::recv(r->fd, tmp, sizeof tmp, 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (got <= 0) {
        // The client ended: a request whose head arrived is still answered (its body
        // comes up short, which the handler reports); anything less is dropped.
        if (r->head_end != std::string::npos) arrived(it);
        else drop(it);
        continue;
      }
      size_t old = r->buf.size();
      r->buf.append(tmp, static_cast<size_t>(got));
      if (r->head_end == std::string::npos) {
        size_t e = r->buf.find("\r\n\r\n", old < 3 ? 0 : old - 3);
        if (e == std::string::npos) {
          if (r->buf.size() > kMaxHead) drop(it);
          continue;
        }
        r->head_end = e + 4;
        r->want = r->head_end + preread_length(r->buf.substr(0, e + 2));
      }
      if (r->buf.size() >= r->want) arrived(it);
    }
  }
  for (auto it = reading.begin(); it != reading.end();) drop(it++);
  for (auto& a : waiting) {
    ::close(a.fd);
    --g_live;
  }
  waiting.clear();
  publish();
  ::close(ep);
  if (int fd = listen_fd_.exchange(-1); fd >= 0) ::close(fd);
}

void Server::stop() {
  stopping_ = true;
  wake();
}

void Server::drain(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> l(pool_mu_);
  if (!idle_cv_.wait_for(l, deadline, [&] { return queued_.empty() && serving_.empty(); })) {
    // Still blocked reading or writing a silent client: wake them, and close what waits.
    abandon_ = true;
    for (int fd : serving_) ::shutdown(fd, SHUT_RDWR);
  }
  ending_ = true;
  pool_cv_.notify_all();
  std::vector<std::thread> all;
  all.swap(handlers_);
  l.unlock();
  for (auto& t : all) t.join();
}

void Server::serve_connection(int fd, std::string received, Clock::time_point deadline) {
  timeval tv{kSendSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The accept loop hands on only requests whose head arrived whole.
  size_t head_end = received.find("\r\n\r\n");
  if (head_end == std::string::npos) return;
  std::string head = received.substr(0, head_end);
  std::string rest = received.substr(head_end + 4);
  received.clear();
  received.shrink_to_fit();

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
  // Bodies are framed by Content-Length only. A body in any other framing would be read as
  // none and the route run without it, so such a request is refused: any Transfer-Encoding,
  // and a POST that does not say its length (411). Two different lengths are refused too.
  int refusal = bad ? 400 : 0;
  if (!refusal) {
    std::optional<std::string> length;
    for (const auto& [k, v] : req.headers) {
      if (k == "transfer-encoding") refusal = 411;
      if (k != "content-length") continue;
      if (length && *length != v && !refusal) refusal = 400;
      length = v;
    }
    if (!refusal && req.method == "POST" && !length) refusal = 411;
  }

  // Body bytes, within the request's one deadline.
  bool cut = false;
  // The large-body turn, given back when this request is done (also when the handler throws).
  struct LargeTurn {
    Server& s;
    bool held = false;
    ~LargeTurn() {
      if (!held) return;
      {
        std::lock_guard<std::mutex> l(s.large_mu_);
        s.large_taken_ = false;
      }
      s.large_cv_.notify_one();
    }
  } large{*this};
  req.read_body = [&](size_t n, std::string& out) {
    out.clear();
    if (n > kLargeBody && !large.held) {
      ++waiting_large_;
      {
        std::unique_lock<std::mutex> l(large_mu_);
        large.held = large_cv_.wait_until(l, deadline, [&] { return !large_taken_; });
        if (large.held) large_taken_ = true;
      }
      --waiting_large_;
      if (!large.held) {
        cut = true;
        return false;
      }
    }
    out.reserve(n);
    size_t from_rest = std::min(n, rest.size());
    out.append(rest, 0, from_rest);
    rest.erase(0, from_rest);
    char chunk[65536];
    while (out.size() < n) {
      int wait = ms_until(deadline);
      if (wait == 0 && Clock::now() >= deadline) {
        cut = true;
        return false;
      }
      pollfd pf{fd, POLLIN, 0};
      int pr = ::poll(&pf, 1, wait);
      if (pr < 0 && errno != EINTR) return false;
      if (pr <= 0) continue;
      ssize_t r = ::recv(fd, chunk, std::min(sizeof chunk, n - out.size()), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      out.append(chunk, static_cast<size_t>(r));
    }
    return true;
  };

  Reply rep;
  if (refusal) {
    rep.status = refusal;
    rep.body = kBadRequest;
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
  // Past its deadline the request is cut, unanswered: the client was too slow to deserve a reply.
  if (cut) return;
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
