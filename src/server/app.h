// The local HTTP service: start-up (port search, single-instance lock in desktop mode),
// the request guard (Host and Origin checks, body limit, JSON), the busy lock over the
// routes that change files, and routing to the endpoint families.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/scan/records.h"
#include "core/session/session.h"
#include "core/session/zipsort_runner.h"
#include "server/routes.h"
#include "server/http.h"

namespace ov {


struct ServeOptions {
  /// A scan made on the command line, loaded before serving.
  std::optional<std::string> root;
  std::shared_ptr<ScanResult> records;
  uint64_t dupe_bytes = 0;
  int min_kbps = 0;
  int port = 8765;
  bool open_browser = true;
  std::set<std::string> find;  // empty: all check-box categories
  /// Desktop mode when set: called with the URL on the calling thread while the server
  /// runs on another; the server stops when it returns.
  std::function<void(const std::string& url)> on_ready;
  /// Browser mode returns when this turns true (Ctrl+C, or a test).
  const std::atomic<bool>* quit = nullptr;
  /// Called once the server is bound, with its port (tests).
  std::function<void(int port)> on_bound;
  /// Called with the server's state before it binds (tests).
  std::function<void(class App&)> on_app;
};

/// Runs the server; answers the process exit status. A preloaded scan's records are
/// released once its results document is built (they are not needed twice in memory).
int serve(ServeOptions opts);

/// Blocks until Ctrl+C or SIGTERM arrives (answers true) or `quit` turns true (false).
bool wait_for_quit(const std::atomic<bool>* quit = nullptr);

struct Call;

/// The server's routing over the program's session. Exposed for tests.
class App {
 public:
  /// `secret`: the per-launch secret every request must carry (server/guard.h).
  App(std::set<std::string> find, std::string secret);
  ~App();
  void set_port(int port) { port_.store(port); }
  int port() const { return port_.load(); }
  /// The per-launch secret (tests and bench tools send it as the pages do).
  const std::string& secret() const { return secret_; }
  http::Reply handle(http::Request& req);
  session::Session& session() { return session_; }
  ScanState& state() { return session_.scans(); }
  session::BusyLock& oplock() { return session_.busy(); }
  const std::set<std::string>& find() const { return session_.find(); }
  /// Test seam: runs at the start of every POST route (after the busy lock); may throw.
  std::function<void(const std::string& path)> fault_hook;
  /// Test seam: replaces the Serato-is-running test.
  std::function<bool()>& serato_running_hook;
  /// Test seam: where the orange-files check looks for copies (empty: the drive root).
  std::string broken_search_root;

  /// The one move journal of the process (history.jsonl in the settings folder).
  moves::Journal& journal() { return session_.journal(); }
  /// Start-up: finishes an interrupted clean-up; problems go to standard error only.
  void recover_journal() { session_.recover_journal(); }

 private:
  using Route = std::function<http::Reply(Call&)>;
  http::Reply route(http::Request& req, Call& call);
  bool host_ok(const http::Request& req) const;
  void bind_routes();
  void bind_scan_routes();
  void bind_cleanup_routes();  // cleanup_routes.cpp
  void bind_cue_routes();      // cue_routes.cpp
  void bind_serato_routes();   // serato_routes.cpp
  void bind_genre_routes();    // genre_routes.cpp
  void bind_zip_routes();      // zip_routes.cpp
  void add(Method m, std::string_view path, Route fn);

  // Before the session: the session's jobs (the sorter's thread among them) are joined
  // while the sorter still exists.
  session::ZipSorter sorter_;
  session::Session session_;
  const std::string secret_;
  std::atomic<int> port_{0};
  std::map<std::pair<Method, std::string_view>, Route> routes_;
};

/// What one request knows about itself while it is routed.
struct Call {
  http::Request& req;
  nlohmann::json body = nlohmann::json::object();
  /// The busy lock, held for a route that changes files until the reply goes out (or
  /// handed to the job the route starts).
  std::shared_ptr<session::BusyHold> hold;
  /// The loaded scan when the request arrived (null when none).
  std::shared_ptr<LoadedScan> cur;
};

// Reply helpers shared by the endpoint files.
http::Reply json_reply(const nlohmann::json& j, int status = 200);
http::Reply html_reply(const std::string& html, int status = 200);
/// JSON text; texts that are not valid UTF-8 are sent with replacement characters.
std::string dump_json(const nlohmann::json& j);
/// The file id after the first '=' of a target ("/file?i=12"); absent unless a whole number.
std::optional<long long> media_id(const std::string& target);

}  // namespace ov
