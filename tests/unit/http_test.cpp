// The HTTP layer's answers to requests it cannot serve, on the real server: malformed heads,
// a head too large to hold, a client that leaves in the middle of its body, and a handler
// that throws something that is not a standard exception.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "api_client.h"
#include "server/http.h"

using json = nlohmann::json;

namespace {

// How the client ends its side of the connection after sending the request.
enum class End {
  reads,       // waits for the whole answer
  half_closes, // stops sending (shutdown for writing), then reads
  leaves,      // closes the socket at once, reading nothing
};

ovt::Resp exchange(int port, const std::string& text, End end) {
  if (end == End::reads) return ovt::raw(port, text);
  ovt::Resp r;
  int fd = ovt::connect_to(port);
  if (fd < 0) return r;
  const std::string sent = ovt::with_secret(port, text);  // as the pages send it
  ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
  if (end == End::leaves) {
    ::close(fd);
    return r;
  }
  ::shutdown(fd, SHUT_WR);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto head_end = all.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  r.head = all.substr(0, head_end + 2);
  r.body = all.substr(head_end + 4);
  r.status = std::atoi(all.c_str() + 9);
  return r;
}

// Waits (with a generous bound) until the connection threads are down to `n`.
int settle_to(int n) {
  for (int i = 0; i < 1500 && ov::http::Server::live_connections() > n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return ov::http::Server::live_connections();
}

}  // namespace

TEST(Http, FaultsInTheRequestAndTheHandler) {
  ovt::Server s;
  ASSERT_GT(s.port, 0);
  // Something that is no std::exception escapes the routing and reaches the HTTP layer,
  // with the busy lock of /action taken just before.
  s.app->fault_hook = [](const std::string& path) {
    if (path == "/action") throw 42;
  };
  const std::string host = "Host: " + s.host() + "\r\n";
  const json bad = {{"error", "Bad request."}};
  const std::string pad(200 * 1024, 'a');  // no end of head inside the first 64 KiB
  struct Case {
    const char* name;
    std::string request;
    End end;
    int status;        // 0: no answer at all
    json body;  // checked when there is an answer
  } cases[] = {
      {"header line without a colon", "GET /progress HTTP/1.1\r\n" + host + "NoColonHere\r\n\r\n", End::reads, 400, bad},
      {"request line with one space", "GET /progress\r\n" + host + "\r\n", End::reads, 400, bad},
      {"head over 64 KiB", "GET /progress HTTP/1.1\r\n" + host + "X-Pad: " + pad + "\r\n\r\n", End::reads, 0, nullptr},
      {"client leaves in the middle of its body",
       "POST /rows HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{\"tab\":", End::leaves, 0, nullptr},
      {"client stops sending in the middle of its body",
       "POST /rows HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{\"tab\":", End::half_closes, 400, bad},
      {"handler throws a non-standard exception",
       "POST /action HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", End::reads, 500, json::object()},
  };
  int before = settle_to(0);
  for (const auto& c : cases) {
    auto r = exchange(s.port, c.request, c.end);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status) {
      EXPECT_EQ(r.j(), c.body) << c.name << ": " << r.body;
      EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
      EXPECT_EQ(r.header("connection"), "close") << c.name;
    } else {
      EXPECT_EQ(r.head, "") << c.name;
    }
    // Whatever the last client did, the next one is served.
    EXPECT_EQ(s.get("/progress").status, 200) << c.name;
  }
  // No connection thread stays behind a client that left.
  EXPECT_EQ(settle_to(before), before);
  // The throw let go of the busy lock: the next route that changes files is not refused as busy.
  EXPECT_FALSE(s.app->oplock().held());
  s.app->fault_hook = nullptr;
  auto next = s.post("/scan", json{{"folder", "/no/such/folder"}}.dump()).j();
  EXPECT_FALSE(next.contains("busy")) << next.dump();
  EXPECT_EQ(next["error"], "Folder not found: /no/such/folder.");
}
