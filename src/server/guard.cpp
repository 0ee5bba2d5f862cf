#include "server/guard.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ov::guard {

namespace {

constexpr size_t kSecretBytes = 32;

http::Reply refused() {
  http::Reply r;
  r.status = 403;
  r.content_type = "application/json";
  r.body = "{}";
  return r;
}

// The value of cookie `name` among every Cookie header of the request, or absent.
std::optional<std::string_view> cookie_value(const http::Request& req, const std::string& name) {
  for (const auto& [k, v] : req.headers) {
    if (k != "cookie") continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    }
  }
  return std::nullopt;
}

// A page path that can go into a header or an attribute as it is.
bool plain_path(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  for (unsigned char c : p) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string make_secret() {
  unsigned char buf[kSecretBytes];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "no random source for the server's secret");
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(2 * sizeof buf);
  for (unsigned char c : buf) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

std::string cookie_name(int port) { return "lm_key_" + std::to_string(port); }

std::string secret_url(const std::string& url, const std::string& secret) { return url + "?k=" + secret; }

bool same_secret(std::string_view a, std::string_view b) {
  // The length is no secret (every secret has the same one); the bytes are all compared.
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<http::Reply> check(const http::Request& req, int port, const std::string& secret) {
  if (secret.empty()) return refused();
  // The one URL form that carries the secret: a page path whose whole query is k=SECRET.
  size_t q = req.target.find('?');
  if (q != std::string::npos && req.target.compare(q + 1, 2, "k=") == 0) {
    std::string_view given = std::string_view(req.target).substr(q + 3);
    if (req.method != "GET" || !same_secret(given, secret)) return refused();
    std::string path = req.target.substr(0, q);
    if (!plain_path(path)) path = "/";
    http::Reply r;
    r.headers = {{"Set-Cookie", cookie_name(port) + "=" + secret + "; HttpOnly; SameSite=Strict; Path=/"},
                 // The secret's URL is not kept anywhere, nor passed on.
                 {"Cache-Control", "no-store"},
                 {"Referrer-Policy", "no-referrer"}};
    auto site = req.header("sec-fetch-site");
    if (site && (*site == "cross-site" || *site == "same-site")) {
      // Opened from another page (the private file the browser was given is one): browsers
      // do not send a SameSite=Strict cookie along a redirect that such a page started, so
      // this page moves on itself, as a navigation of our own origin.
      r.status = 200;
      r.content_type = "text/html; charset=utf-8";
      r.body = "<!doctype html>\n<meta charset=\"utf-8\"><title>Orvanta</title>\n"
               "<meta http-equiv=\"refresh\" content=\"0;url=" + path + "\">\n";
      return r;
    }
    r.status = 302;
    r.content_type = "text/plain";
    r.headers.emplace_back("Location", path);
    return r;
  }
  auto given = cookie_value(req, cookie_name(port));
  if (!given || !same_secret(*given, secret)) return refused();
  // Browsers send the cookie with requests from every page of the same host, other ports
  // included (SameSite does not look at ports): a browser that says the request comes from
  // another origin is refused even with it. Our own pages send same-origin; a typed URL, a
  // bookmark or a reload sends none; clients that are not browsers send nothing.
  if (auto site = req.header("sec-fetch-site"); site && *site != "same-origin" && *site != "none") return refused();
  return std::nullopt;
}

void forbid_framing(http::Reply& reply) {
  reply.headers.emplace_back("X-Frame-Options", "DENY");
  reply.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
}

bool show_on_terminal(const std::string& line) {
  if (!::isatty(STDIN_FILENO)) return false;
  int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text = line + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace ov::guard
