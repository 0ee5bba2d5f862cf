// The local HTTP service: start-up (port search, single-instance lock in desktop mode),
// the request guard (Host and Origin checks, body limit, JSON), the busy lock over the
// routes that change files, and routing to the endpoint families.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/scan/records.h"
#include "server/http.h"

namespace ov {

class ScanState;
struct LoadedScan;
namespace moves {
class Journal;
}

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

/// The busy lock: taken only without waiting; may be released by another thread than the
/// one that took it (a background scan takes over its request's hold).
class BusyLock {
 public:
  bool try_take() {
    bool expect = false;
    return busy_.compare_exchange_strong(expect, true);
  }
  void release() { busy_.store(false); }
  bool held() const { return busy_.load(); }

 private:
  std::atomic<bool> busy_{false};
};

/// What one request knows about itself while it is routed.
struct RequestCtx {
  bool holds_lock = false;
  nlohmann::json body = nlohmann::json::object();
};

/// The server's long-lived state and its routing. Exposed for tests.
class App {
 public:
  explicit App(std::set<std::string> find);
  ~App();
  void set_port(int port) { port_ = port; }
  int port() const { return port_; }
  http::Reply handle(http::Request& req);
  ScanState& state() { return *state_; }
  BusyLock& oplock() { return oplock_; }
  const std::set<std::string>& find() const { return find_; }
  /// Test seam: runs at the start of every POST route (after the busy lock); may throw.
  std::function<void(const std::string& path)> fault_hook;
  /// Test seam: replaces the Serato-is-running test.
  std::function<bool()> serato_running_hook;

  /// The one move journal of the process (history.jsonl in the settings folder).
  moves::Journal& journal();
  /// Start-up: finishes an interrupted clean-up; problems go to standard error only.
  void recover_journal();

 private:
  http::Reply handle_get(http::Request& req, RequestCtx& ctx);
  http::Reply handle_post(http::Request& req, RequestCtx& ctx, const std::string& path);
  bool host_ok(const http::Request& req) const;
  // The clean-up, undo and history routes (cleanup_routes.cpp); absent when not theirs.
  std::optional<http::Reply> handle_cleanup_get(const std::string& target);
  std::optional<http::Reply> handle_cleanup_post(const std::string& path, const nlohmann::json& body);
  bool serato_open() const;
  /// Undoable batches of the scan's journal session (0 without one).
  long long undo_count(const LoadedScan* cur);
  /// {backed_up, backups} of the scan's journal session.
  nlohmann::json serato_json(const LoadedScan* cur);
  /// Puts undone files back into the loaded scan; answers the ids that came back.
  std::vector<long long> sync_undo(const std::vector<std::pair<std::string, std::string>>& items);

  std::set<std::string> find_;
  std::unique_ptr<ScanState> state_;
  BusyLock oplock_;
  int port_ = 0;
  std::once_flag journal_once_;
  std::unique_ptr<moves::Journal> journal_;
};

// Reply helpers shared by the endpoint files.
http::Reply json_reply(const nlohmann::json& j, int status = 200);
http::Reply html_reply(const std::string& html, int status = 200);
/// JSON text; texts that are not valid UTF-8 are sent with replacement characters.
std::string dump_json(const nlohmann::json& j);

}  // namespace ov
