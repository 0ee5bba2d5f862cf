// The HTTP layer against hostile and heavy clients: bodies nested to overflow a stack,
// bodies in a framing the server does not read, bodies too large for their route, more
// clients than threads, clients that send one byte at a time, and a process out of file
// handles. Each must get its documented answer (or be cut) while the program serves on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_client.h"
#include "child_process.h"
#include "core/reliability/crash.h"
#include "core/reliability/logging.h"
#include "fixtures/fixtures.h"
#include "proc_stat.h"
#include "server/http.h"
#include "server/routes.h"

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Waits, with a generous bound, until `done` holds; answers whether it did.
template <class F>
bool eventually(F done, std::chrono::seconds bound = 30s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An http::Server of its own on a free port, run on a thread, with a handler of the test's.
struct LocalServer {
  ov::http::Server server;
  std::thread th;
  int port = 0;
  LocalServer(ov::http::Handler h, ov::http::Limits limits) : server(std::move(h), limits) {
    std::string err;
    if (server.bind(0, err)) port = server.port();
    th = std::thread([this] { server.run(); });
  }
  ~LocalServer() {
    server.stop();
    th.join();
    server.drain(10s);
  }
};

ov::http::Reply text_reply(int status, std::string body) {
  ov::http::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Echoes the length of a POST's body; answers 400 when the body did not arrive.
ov::http::Reply echo_length(ov::http::Request& req) {
  if (req.method != "POST") return text_reply(200, "ok");
  std::string body;
  size_t n = std::stoul(req.header("content-length").value_or("0"));
  if (!req.read_body(n, body)) return text_reply(400, "short");
  return text_reply(200, std::to_string(body.size()));
}

// Sends `text` one byte at a time until the server ends the connection; answers whether
// it did so within the bound, and what it sent back (nothing, when cut).
struct Dribbled {
  bool ended = false;
  std::string answer;
};
Dribbled dribble(int port, const std::string& head, std::chrono::seconds bound = 30s) {
  Dribbled d;
  int fd = ovt::connect_to(port);
  if (fd < 0) return d;
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 20) > 0) {  // 20 ms: the pace of the bytes, far below any deadline
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        d.answer.append(buf, static_cast<size_t>(n));
        continue;
      }
      d.ended = true;
      break;
    }
    if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) {
      d.ended = true;
      break;
    }
  }
  ::close(fd);
  return d;
}

}  // namespace

TEST(HttpLimits, NestingDepthIsMeasuredOutsideStrings) {
  struct Case {
    std::string text;
    int limit;
    bool within;
  } cases[] = {
      {nested(64), 64, true},
      {nested(65), 64, false},
      {"{\"a\":" + nested(63) + "}", 64, true},
      {"{\"a\":" + nested(64) + "}", 64, false},
      {"{\"q\":\"" + std::string(80000, '[') + "\"}", 64, true},       // brackets in a string
      {"{\"q\":\"\\\"" + std::string(100, '{') + "\"}", 64, true},     // after an escaped quote
      {"[\"\\\\\"," + nested(64) + "]", 64, false},                    // an escaped backslash ends no string
      {"]]]]" + nested(3), 2, true},  // not JSON: left to the parser, which refuses it
      {"[\"]\"," + nested(3) + "]", 3, false},  // a closing bracket in a string closes nothing
      {"", 64, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ov::json_depth_within(c.text, c.limit), c.within) << c.text.substr(0, 80);
}

// Every route of the table, sent what a hostile probe sent: the documented error each time,
// nothing run, and the program still answering.
TEST(HttpLimits, HostileRequestsOverEveryRoute) {
  ovt::Server s;
  ASSERT_GT(s.port, 0);
  std::atomic<int> routed{0};
  s.app->fault_hook = [&](const std::string&) { ++routed; };
  const std::string host = "Host: " + s.host() + "\r\n";
  const json bad = {{"error", "Bad request."}};
  const std::string deep = "{\"ids\":" + nested(80000) + "}";
  for (const auto& route : ov::route_table()) {
    std::string target(route.path);
    if (route.prefix) target += "0";
    SCOPED_TRACE(target);
    auto post = [&](const std::string& headers, const std::string& body) {
      return ovt::raw(s.port, "POST " + target + " HTTP/1.1\r\n" + host + headers + "\r\n" + body);
    };
    auto with_length = [&](const std::string& body) {
      return post("Content-Length: " + std::to_string(body.size()) + "\r\n", body);
    };
    struct Case {
      const char* name;
      ovt::Resp resp;
      int status;
    };
    std::vector<Case> cases = {
        {"chunked body", post("Transfer-Encoding: chunked\r\n", "7\r\n{\"a\":1}\r\n0\r\n\r\n"), 411},
        {"chunked body with a length", post("Transfer-Encoding: chunked\r\nContent-Length: 7\r\n", "{\"a\":1}"), 411},
        {"POST without a length", post("", "{\"on\":true}"), 411},
        {"two different lengths", post("Content-Length: 2\r\nContent-Length: 7\r\n", "{\"a\":1}"), 400},
        {"GET with a transfer encoding",
         ovt::raw(s.port, "GET " + target + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"), 411},
    };
    if (route.method == ov::Method::post) {
      cases.push_back({"nested 65 deep", with_length("{\"ids\":" + nested(64) + "}"), 400});
      cases.push_back({"nested 80,000 deep", with_length(deep), 400});
      // Declared beyond the route's limit: refused before a byte of the body is read.
      cases.push_back({"body too large for the route",
                       post("Content-Length: " + std::to_string(route.body_limit + 1) + "\r\n", ""), 400});
    }
    for (const auto& c : cases) {
      EXPECT_EQ(c.resp.status, c.status) << c.name << ": " << c.resp.head;
      EXPECT_EQ(c.resp.j(), bad) << c.name << ": " << c.resp.body;
      EXPECT_EQ(s.get("/progress").status, 200) << "after " << c.name;
    }
  }
  EXPECT_EQ(routed.load(), 0);  // no POST route ran
  EXPECT_FALSE(s.app->oplock().held());
  // Limits are per route: a small route refuses what a route carrying ids still reads.
  std::string ids = "{\"ids\":[" + std::string("1") ;
  for (int i = 2; i <= 100000; ++i) ids += "," + std::to_string(i);
  ids += "]}";
  ASSERT_GT(ids.size(), ov::SMALL_BODY);
  EXPECT_EQ(s.post("/selinfo", ids).status, 200);
  EXPECT_EQ(s.post("/scan", ids).status, 400);
  // Depth 64 is still read, and brackets inside a text do not count.
  EXPECT_EQ(s.post("/rows", "{\"x\":" + nested(63) + "}").status, 200);
  EXPECT_EQ(s.post("/rows", "{\"q\":\"" + std::string(80000, '[') + "\"}").status, 200);
  // A POST saying its body is empty is served as before.
  EXPECT_EQ(ovt::raw(s.port, "POST /rows HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n").status, 200);
}

// A fault on a connection thread, even a stack overflow there, is written to faults.log.
__attribute__((noinline)) int ovt_recurse(int n) {
  volatile char pad[2048];
  pad[0] = static_cast<char>(n);
  static volatile int stop_at = 1 << 30;
  if (n >= stop_at) return pad[0];
  return ovt_recurse(n + 1) + pad[0];
}

// In the Crash suite with the other fatal-signal tests (the thread sanitizer run leaves
// them out: it holds and rewraps the signal handlers they check).
TEST(Crash, StackOverflowOnAConnectionThreadIsRecorded) {
  ovt::TempDir dir;
  auto end = ovt::run_in_child([&] {
    ov::setup_logging(dir / "logs", ov::LOG_MAX_BYTES, ov::LOG_GENERATIONS, false);
    ov::install_crash_handler(dir / "home", dir / "logs");
    LocalServer ls([](ov::http::Request& req) {
      if (req.target == "/overflow") return text_reply(200, std::to_string(ovt_recurse(0)));
      return text_reply(200, "ok");
    }, {});
    ovt::raw(ls.port, "GET /overflow HTTP/1.1\r\nHost: x\r\n\r\n");
    ::_exit(0);
  });
  EXPECT_FALSE(end.exited);
  EXPECT_EQ(end.signal, SIGSEGV);
  std::string faults = fs::exists(dir / "logs/faults.log") ? ovt::read_file(dir / "logs/faults.log") : "";
  EXPECT_NE(faults.find("fatal signal SIGSEGV"), std::string::npos) << faults;
  EXPECT_NE(faults.find("--- crashing thread"), std::string::npos) << faults;
  EXPECT_NE(faults.find("\"lm-http\":\n"), std::string::npos) << faults;
  std::string log = fs::exists(dir / "logs/lumeset.log") ? ovt::read_file(dir / "logs/lumeset.log") : "";
  EXPECT_NE(log.find("ERROR lm-http fatal signal SIGSEGV"), std::string::npos) << log;
}

// With every handler thread busy, a further request waits its turn (it is neither refused
// nor run beside them) and is served as soon as one ends.
TEST(HttpLimits, RequestsBeyondTheHandlerCapWaitForASlot) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0, released = 0;
  ov::http::Limits limits;
  limits.max_handlers = 2;
  LocalServer ls([&](ov::http::Request& req) {
    if (req.target != "/hold") return text_reply(200, "quick");
    std::unique_lock<std::mutex> l(mu);
    int me = ++entered;
    cv.notify_all();
    cv.wait(l, [&] { return released >= me; });
    return text_reply(200, "held");
  }, limits);
  ASSERT_GT(ls.port, 0);
  auto get = [&](const char* path) {
    return std::async(std::launch::async, [&ls, path] {
      return ovt::raw(ls.port, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    });
  };
  auto h1 = get("/hold"), h2 = get("/hold");
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return entered == 2; }));
  }
  auto quick = get("/quick");
  ASSERT_TRUE(eventually([&] { return ls.server.stats().waiting == 1; })) << "the third request never queued";
  EXPECT_EQ(ls.server.stats().handling, 2);
  EXPECT_EQ(quick.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> l(mu);
    released = 1;
    cv.notify_all();
  }
  ASSERT_EQ(quick.wait_for(30s), std::future_status::ready);
  auto q = quick.get();
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body, "quick");
  {
    std::lock_guard<std::mutex> l(mu);
    released = 2;
    cv.notify_all();
  }
  EXPECT_EQ(h1.get().status, 200);
  EXPECT_EQ(h2.get().status, 200);
}

// With every connection slot held by clients that send nothing, a further client waits in
// the listen queue and is served once a slot frees.
TEST(HttpLimits, ConnectionsBeyondTheCapWaitInTheListenQueue) {
  ov::http::Limits limits;
  limits.max_connections = 2;
  LocalServer ls([](ov::http::Request&) { return text_reply(200, "ok"); }, limits);
  ASSERT_GT(ls.port, 0);
  int silent1 = ovt::connect_to(ls.port), silent2 = ovt::connect_to(ls.port);
  ASSERT_TRUE(eventually([&] { return ls.server.stats().reading == 2; }));
  auto third = std::async(std::launch::async,
                          [&] { return ovt::raw(ls.port, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n"); });
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  EXPECT_LE(ls.server.stats().reading, 2);
  ::close(silent1);
  ASSERT_EQ(third.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(third.get().status, 200);
  ::close(silent2);
}

// One deadline for the whole request: a client that keeps sending one byte at a time is
// cut when it passes, wherever it is in its request, and gets no answer.
TEST(HttpLimits, SlowClientIsCutAtTheRequestDeadline) {
  ov::http::Limits limits;
  limits.request_deadline = 300ms;
  LocalServer ls(echo_length, limits);
  ASSERT_GT(ls.port, 0);
  struct Case {
    const char* name;
    std::string start;
  } cases[] = {
      {"head", "GET /x HTTP/1.1\r\nX-Slow: "},
      {"small body (read with the head)", "POST /x HTTP/1.1\r\nContent-Length: 1000\r\n\r\n"},
      {"large body (read by the handler)", "POST /x HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto d = dribble(ls.port, c.start);
    EXPECT_TRUE(d.ended) << c.name << ": still connected after 30 s";
    EXPECT_EQ(d.answer, "") << c.name;
  }
  // A client in time is served, body and all.
  auto ok = ovt::raw(ls.port, "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "5");
}

// Out of file handles, the accept loop pauses instead of retrying at full speed, and it
// serves again once handles are free.
TEST(HttpLimits, AcceptBacksOffWhenFileHandlesRunOut) {
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ov::http::Limits limits;
    limits.request_deadline = 120s;  // the silent clients hold their handles all along
    LocalServer ls([](ov::http::Request&) { return text_reply(200, "ok"); }, limits);
    int port = ls.port;
    [[maybe_unused]] auto w = ::write(from_child[1], &port, sizeof port);
    auto until = std::chrono::steady_clock::now() + 60s;
    while (ls.server.stats().accept_failures == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    char out = ls.server.stats().accept_failures > 0 ? 'E' : 'N';
    w = ::write(from_child[1], &out, 1);
    // Tells the parent its count of refused accepts on each request, until the parent is done.
    for (char in; ::read(to_child[0], &in, 1) == 1;) {
      long failures = ls.server.stats().accept_failures;
      w = ::write(from_child[1], &failures, sizeof failures);
    }
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  int port = 0;
  ASSERT_EQ(::read(from_child[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ASSERT_GT(port, 0);
  std::vector<int> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(ovt::connect_to(port));
  char state = 0;
  ASSERT_EQ(::read(from_child[0], &state, 1), 1);
  EXPECT_EQ(state, 'E') << "the server never ran out of file handles";
  auto failures = [&] {
    long n = -1;
    if (::write(to_child[1], "q", 1) != 1 || ::read(from_child[0], &n, sizeof n) != sizeof n) return -1L;
    return n;
  };
  // A spinning loop retries thousands of times a second and burns what CPU it gets; one that
  // pauses retries a few times (the CPU figure is coarse: a busy machine starves a spinner too).
  long tries_before = failures(), before = ovt::cpu_ticks(pid);
  std::this_thread::sleep_for(1s);
  long used = ovt::cpu_ticks(pid) - before, tries = failures() - tries_before;
  EXPECT_LT(tries, 50) << "accepts retried in one second while out of handles";
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in one second while out of handles";
  for (int fd : clients) ::close(fd);
  // Once the handles are back, a request is served (the closed clients are dropped first).
  ovt::Resp r;
  EXPECT_TRUE(eventually([&] {
    r = ovt::raw(port, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    return r.status == 200;
  }));
  ::close(to_child[1]);
  auto end = ovt::wait_child(pid, 60);
  EXPECT_TRUE(end.exited);
  ::close(from_child[0]);
}

// Large bodies are taken one at a time: the second waits until the first's request ended,
// so a few of them at once cannot add up to gigabytes.
TEST(HttpLimits, LargeBodiesAreHandledOneAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  int read_whole = 0;
  bool release = false;
  LocalServer ls([&](ov::http::Request& req) {
    std::string body;
    size_t n = std::stoul(req.header("content-length").value_or("0"));
    if (!req.read_body(n, body)) return text_reply(400, "short");
    std::unique_lock<std::mutex> l(mu);
    ++read_whole;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return text_reply(200, std::to_string(body.size()));
  }, {});
  ASSERT_GT(ls.port, 0);
  const std::string big(3 << 20, 'x');
  auto post = [&] {
    return std::async(std::launch::async, [&] {
      return ovt::raw(ls.port, "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
    });
  };
  auto a = post(), b = post();
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return read_whole == 1; }));
  }
  // The second waits for its turn before reading its body.
  ASSERT_TRUE(eventually([&] { return ls.server.stats().waiting_large_body == 1; }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(read_whole, 1);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(a.get().body, std::to_string(big.size()));
  EXPECT_EQ(b.get().body, std::to_string(big.size()));
}
