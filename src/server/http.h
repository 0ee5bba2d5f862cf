// A small HTTP/1.1 server for the loopback address: one request per connection, each
// request handled on its own thread, bodies read only when the handler asks (small ones
// arrive with the head). We keep it our own
// because the reply rules are exact (a too-large length refused before reading, byte ranges
// and 416, silent ends on a closed connection) and a general library decides those itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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
  /// Reads exactly `n` body bytes; false when the connection ends first or the request's
  /// deadline passes (then no reply is sent: the client is cut).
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

/// What the server holds at most, so that hostile or heavy clients cannot exhaust threads,
/// memory or file handles.
struct Limits {
  /// Requests handled at once, by a pool of handler threads started as they are first
  /// needed and kept until the server ends; further complete requests wait their turn in
  /// arrival order.
  int max_handlers = 64;
  /// Connections held at once (still sending their request, waiting for a thread, or
  /// handled); beyond it new ones wait in the system's listen queue.
  int max_connections = 8192;
  /// The whole request head and body must arrive within this, counted from the accept:
  /// a client that sends one byte at a time is cut when it ends, not kept alive by each byte.
  std::chrono::milliseconds request_deadline{30000};
  /// How long accepting pauses when the system refuses a new connection (no file handles
  /// or memory left): the waiting connection stays in the queue, and retrying at once
  /// would only spin.
  std::chrono::milliseconds accept_backoff{100};
};

/// Counts for tests and benchmarks.
struct ServerStats {
  int reading = 0;   // connections whose request has not fully arrived
  int waiting = 0;   // complete requests waiting for a handler thread
  int handling = 0;  // handler threads running
  int waiting_large_body = 0;  // handlers waiting for their turn to read a large body
  long accept_failures = 0;  // accepts the system refused (no handles, no memory)
};

class Server {
 public:
  explicit Server(Handler h, Limits limits = {});
  ~Server();
  /// Binds 127.0.0.1:port (0: any free port). False with `error` set when it cannot.
  bool bind(int port, std::string& error);
  int port() const { return port_; }
  /// Accepts connections until stop(). One thread reads every request head (and a small
  /// body) as its bytes arrive; a complete request goes to a free handler thread.
  void run();
  /// Stops accepting and wakes run(). Requests in flight finish on their handler threads.
  void stop();
  /// Waits up to `deadline` for the connections in flight to finish, then wakes any still
  /// blocked on their socket and joins every handler thread. Call after stop().
  void drain(std::chrono::milliseconds deadline);
  /// Connections open in every server of the process (for tests that look for leaks).
  static int live_connections();
  ServerStats stats() const;

 private:
  struct Arrived {  // a request read whole (or as far as its body's start)
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string buf;  // the whole head, and what came of the body
  };
  void serve_connection(int fd, std::string received, std::chrono::steady_clock::time_point deadline);
  void dispatch(Arrived&& a);
  void handler_loop();
  void wake();
  Handler handler_;
  Limits limits_;
  std::atomic<int> listen_fd_{-1};
  int wake_fd_ = -1;  // an eventfd: a handler ended, or stop() was called
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int> reading_{0}, waiting_{0}, handling_{0}, waiting_large_{0};
  std::atomic<long> accept_failures_{0};
  // Bodies above LARGE_BODY are read and handled one at a time: each can cost hundreds of
  // MiB once parsed. A flag under a mutex rather than a timed mutex, whose timed lock the
  // thread checker cannot see.
  std::mutex large_mu_;
  std::condition_variable large_cv_;
  bool large_taken_ = false;
  // The handler pool: complete requests in arrival order, the threads that serve them, and
  // the sockets being served (so drain can wake a handler blocked on a silent client).
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;  // a request queued, or the pool is told to end
  std::condition_variable idle_cv_;  // a request finished
  std::deque<Arrived> queued_;
  std::vector<std::thread> handlers_;
  std::set<int> serving_;
  int idle_ = 0;           // handler threads waiting for a request
  bool ending_ = false;    // drain: handlers leave once the queue is empty
  bool abandon_ = false;   // drain's deadline passed: queued requests are closed unserved
};

}  // namespace ov::http
