#include "core/settings/update_check.h"

#include <httplib.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/settings/settings.h"

namespace ov {

namespace {

using Clock = std::chrono::steady_clock;

// A manifest field as text, the way Python's str() shows it.
std::string field_text(const nlohmann::json& m, const char* key) {
  if (!m.contains(key)) return "";
  const auto& v = m.at(key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string clean_version(std::string_view v) {
  std::string out;
  for (char c : v) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (keep && out.size() < 20) out += c;
  }
  return out;
}

std::string clean_notes(std::string_view notes) {
  std::u32string out;
  for (char32_t cp : to_u32(notes)) {
    if (cp == '<' || cp == '>' || cp == '&' || cp == '"' || cp == '\'' || cp == '`') continue;
    if (out.size() == 300) break;
    out += cp;
  }
  return from_u32(out);
}

bool safe_download(std::string_view url) {
  if (url.substr(0, 8) != "https://") return false;
  for (char32_t cp : to_u32(url))
    if (is_space_cp(cp) || cp == '"' || cp == '<' || cp == '>' || cp == '\'' || cp == '`') return false;
  return true;
}

struct Fetched {
  std::string body;
  std::string error;     // empty on success
  std::string location;  // a redirect's target, when the answer was one
};

// One GET, without following redirects (the caller checks where a redirect leads).
Fetched fetch_once(const std::string& address, const std::string& current, Clock::time_point deadline) {
  Fetched f;
  auto scheme_end = address.find("://");
  auto host_end = address.find_first_of("/?#", scheme_end + 3);
  std::string origin = address.substr(0, host_end);
  std::string path = host_end == std::string::npos ? "/" : address.substr(host_end);
  path = path.substr(0, path.find('#'));
  if (path.empty() || path[0] != '/') path = "/" + path;

  httplib::Client cli(origin);
  if (!cli.is_valid()) return {"", "ConnectionError", ""};
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return {"", "TimeoutError", ""};
  // The watchdog below owns the deadline; the client's own time-outs are a backstop set a
  // little later, because they count in whole milliseconds and could fire a hair early.
  left += std::chrono::milliseconds(100);
  auto secs = static_cast<time_t>(left.count() / 1000000);
  auto usecs = static_cast<time_t>(left.count() % 1000000);
  cli.set_connection_timeout(secs, usecs);
  cli.set_read_timeout(secs, usecs);
  cli.set_write_timeout(secs, usecs);
  cli.set_follow_location(false);
  httplib::Headers headers = {{"User-Agent", "Pellwick/" + current}, {"Accept", "application/json"}};

  // The timeouts above bound each step; this watchdog bounds the whole request, so a server
  // that trickles its answer cannot hold the page's request past the limit.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, late = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (cv.wait_until(lock, deadline, [&] { return done; })) return;
    late = true;
    while (!done) {
      cli.stop();  // shuts the socket down under the request; safe from another thread
      cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
    }
  });

  int status = 0;
  bool full = false;
  auto res = cli.Get(
      path, headers,
      [&](const httplib::Response& r) {
        status = r.status;
        if (r.status >= 300 && r.status < 400 && r.has_header("Location")) f.location = r.get_header_value("Location");
        return r.status >= 200 && r.status < 300;  // anything else is an error or a redirect
      },
      [&](const char* data, size_t n) {
        size_t room = UPDATE_MAX_BYTES - f.body.size();
        f.body.append(data, std::min(room, n));
        if (f.body.size() < UPDATE_MAX_BYTES) return true;
        full = true;  // enough: the rest is never read
        return false;
      });
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();

  auto err = res.error();
  if (err == httplib::Error::Success || (err == httplib::Error::Canceled && full)) return f;
  f.body.clear();
  if (!f.location.empty()) return f;
  if (err == httplib::Error::Canceled && (status < 200 || status >= 300) && status != 0) f.error = "HTTPError";
  else if (late || err == httplib::Error::ConnectionTimeout || Clock::now() >= deadline) f.error = "TimeoutError";
  else if (err == httplib::Error::SSLConnection || err == httplib::Error::SSLLoadingCerts ||
           err == httplib::Error::SSLServerVerification)
    f.error = "SSLError";
  else f.error = "ConnectionError";
  return f;
}

// Follows up to five redirects, each only to an address that passes the same safety test
// as the configured one: a redirect must not turn an https:// manifest into a plain one.
Fetched fetch_following(const std::string& address, const std::string& current, double limit_s) {
  auto deadline = Clock::now() + std::chrono::microseconds(static_cast<long long>(limit_s * 1e6));
  std::string at = address;
  for (int hop = 0; hop <= 5; ++hop) {
    Fetched f = fetch_once(at, current, deadline);
    if (f.location.empty()) return f;
    std::string next = f.location;
    if (!next.empty() && next[0] == '/' && (next.size() < 2 || next[1] != '/')) {
      auto scheme_end = at.find("://");
      next = at.substr(0, at.find_first_of("/?#", scheme_end + 3)) + next;
    }
    if (!safe_url(next)) return {"", "HTTPError", ""};
    at = next;
  }
  return {"", "HTTPError", ""};
}

// The client's time-outs cannot interrupt a host-name lookup, so the fetch runs on its own
// thread and the caller stops waiting at the limit; a late lookup then ends unseen.
Fetched fetch(const std::string& address, const std::string& current, double limit_s) {
  auto result = std::make_shared<std::promise<Fetched>>();
  auto done = result->get_future();
  std::thread([result, address, current, limit_s] {
    try {
      result->set_value(fetch_following(address, current, limit_s));
    } catch (...) {
      result->set_value({"", "ConnectionError", ""});
    }
  }).detach();
  // A little grace past the limit: the fetch ends itself at the limit whenever it can.
  auto wait = std::chrono::microseconds(static_cast<long long>(limit_s * 1e6)) + std::chrono::milliseconds(250);
  if (done.wait_for(wait) != std::future_status::ready) return {"", "TimeoutError", ""};
  return done.get();
}

}  // namespace

nlohmann::json UpdateReply::to_json() const {
  nlohmann::json j = {{"available", available}, {"current", current}};
  if (latest) j["latest"] = *latest;
  if (url) j["url"] = *url;
  if (notes) j["notes"] = *notes;
  if (error) j["error"] = *error;
  return j;
}

std::vector<unsigned long long> vtuple(std::string_view version) {
  std::vector<unsigned long long> parts;
  size_t i = 0;
  while (i < version.size() && parts.size() < 4) {
    if (version[i] < '0' || version[i] > '9') {
      ++i;
      continue;
    }
    unsigned long long v = 0;
    for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
      unsigned d = static_cast<unsigned>(version[i] - '0');
      v = v > (ULLONG_MAX - d) / 10 ? ULLONG_MAX : v * 10 + d;  // saturates: still "very new"
    }
    parts.push_back(v);
  }
  if (parts.empty()) parts.push_back(0);
  return parts;
}

UpdateReply check_update(std::optional<std::string> address, std::optional<std::string> current, double limit_s) {
  UpdateReply r;
  r.current = current.value_or(VERSION);
  std::string url = address ? *address : settings()["update_url"];
  if (url.empty() || !safe_url(url)) return r;

  Fetched f = fetch(url, r.current, limit_s);
  if (f.error.empty()) {
    auto j = nlohmann::json::parse(f.body, nullptr, false);
    if (j.is_discarded()) f.error = "JSONDecodeError";
    else if (!j.is_object()) f.error = "ValueError";
    else {
      r.latest = clean_version(field_text(j, "version"));
      std::string download = field_text(j, "url");
      r.available = safe_download(download) && vtuple(*r.latest) > vtuple(r.current);
      r.url = r.available ? download : "";
      r.notes = r.available ? clean_notes(field_text(j, "notes")) : "";
      return r;
    }
  }
  r.error = f.error;
  return r;
}

}  // namespace ov
