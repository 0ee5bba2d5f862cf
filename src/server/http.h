// A small HTTP/1.1 server for the loopback address: one request per connection, each
// connection on its own thread, bodies read only when the handler asks. We keep it our own
// because the reply rules are exact (a too-large length refused before reading, byte ranges
// and 416, silent ends on a closed connection) and a general library decides those itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ov::http {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  /// The header's value, or absent.
  std::optional<std::string> header(const std::string& lower_name) const;
  /// Reads exactly `n` body bytes; false when the connection ends first.
  std::function<bool(size_t n, std::string& out)> read_body;
};

/// Writes body bytes of a streamed reply; false when the client went away.
using Sink = std::function<bool(const char* data, size_t n)>;

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  std::string body;
  /// When set, the body is streamed: `length` bytes written through the sink.
  std::function<void(const Sink&)> stream;
  uint64_t length = 0;
  /// Runs just before the first byte goes out (releases the busy lock).
  std::function<void()> before_send;
};

using Handler = std::function<Reply(Request&)>;

const char* reason_phrase(int status);

class Server {
 public:
  explicit Server(Handler h);
  ~Server();
  /// Binds 127.0.0.1:port (0: any free port). False with `error` set when it cannot.
  bool bind(int port, std::string& error);
  int port() const { return port_; }
  /// Accepts connections until stop(); each connection is served on its own thread.
  void run();
  /// Stops accepting and wakes run(). Requests in flight finish on their own threads.
  void stop();
  /// Waits up to `deadline` for the connections in flight to finish, then wakes any still
  /// blocked on their socket and joins every connection thread. Call after stop().
  void drain(std::chrono::milliseconds deadline);
  /// Connection threads still running (for tests that look for leaks).
  static int live_connections();

 private:
  struct Conn {
    std::thread thread;
    int fd = -1;  // -1 once the thread closed it
    bool done = false;
  };
  void serve_connection(int fd);
  void reap();
  Handler handler_;
  std::atomic<int> listen_fd_{-1};
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};
  std::mutex conn_mu_;
  std::condition_variable conn_cv_;
  std::list<Conn> conns_;
};

}  // namespace ov::http
