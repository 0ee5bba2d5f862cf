#include "server/app.h"

#include <cxxabi.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <typeinfo>

#include "core/common/app.h"
#include "core/common/heap.h"
#include "core/common/numbers.h"
#include "core/common/text.h"
#include "core/moves/journal.h"
#include "core/results/genre.h"
#include "core/results/result_view.h"
#include "core/results/results.h"
#include "platform/browser.h"
#include "platform/drive.h"
#include "platform/native.h"
#include "platform/single_instance.h"
#include "server/guard.h"
#include "server/pages.h"
#include "server/scan_state.h"
#include "core/session/cleanup_cases.h"
#include "core/session/request_input.h"

namespace ov {

namespace {

constexpr long long kMaxBody = 67108864;  // 64 MiB
constexpr const char* kBusy = "Orvanta is busy with another job. Wait for it to finish, then try again.";

std::string type_name(const std::exception& e) {
  int status = 0;
  char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string n = status == 0 && d ? d : typeid(e).name();
  std::free(d);
  return n;
}

// The general note and the note about untagged songs (0 without a summary).
nlohmann::json genre_notes(const nlohmann::json& summary) {
  long long untagged = summary.is_object() ? summary.value("untagged", 0LL) : 0;
  return nlohmann::json::array({genre::NOTE_1, genre::note_2(untagged)});
}

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

const char* media_type(const std::string& path) {
  std::string e = ext_of(path);
  if (e == ".mp3") return "audio/mpeg";
  if (e == ".wav") return "audio/wav";
  if (e == ".aif" || e == ".aiff") return "audio/aiff";
  if (e == ".flac") return "audio/flac";
  if (e == ".m4a") return "audio/mp4";
  if (e == ".aac") return "audio/aac";
  if (e == ".ogg") return "audio/ogg";
  if (e == ".mp4" || e == ".m4v") return "video/mp4";
  if (e == ".mov") return "video/quicktime";
  return "application/octet-stream";
}

http::Reply file_reply(const std::string& path, const std::optional<std::string>& range) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return json_reply(nlohmann::json::object(), 404);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t start = 0, end = size ? size - 1 : 0;
  bool partial = false;
  if (range) {
    static const Regex re(R"(^bytes=(\d*)-(\d*))", false);
    auto m = re.search(*range);
    if (m && (m->has(1) || m->has(2))) {
      std::string a = m->group(*range, 1), b = m->group(*range, 2);
      if (!a.empty() || !b.empty()) {
        auto num = [](const std::string& s) -> uint64_t {
          if (s.size() > 19) return UINT64_MAX;  // beyond any file
          return std::stoull(s);
        };
        if (!a.empty()) {
          start = num(a);
          end = b.empty() ? (size ? size - 1 : 0) : num(b);
        } else {
          uint64_t last = num(b);
          start = last >= size ? 0 : size - last;
          end = size ? size - 1 : 0;
        }
        if (size && end > size - 1) end = size - 1;
        if (start > end || start >= size) {
          http::Reply r;
          r.status = 416;
          r.content_type = media_type(path);
          r.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
          return r;
        }
        partial = true;
      }
    }
  }
  http::Reply r;
  r.status = partial ? 206 : 200;
  r.content_type = media_type(path);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  if (partial)
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                                std::to_string(size));
  uint64_t count = size ? end - start + 1 : 0;
  r.length = count;
  r.stream = [path, start, count](const http::Sink& sink) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(start));
    std::vector<char> buf(262144);  // 256 KiB pieces: never the whole file in memory
    uint64_t left = count;
    while (left > 0) {
      in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, buf.size())));
      auto got = in.gcount();
      if (got <= 0) return;  // the file ended early
      if (!sink(buf.data(), static_cast<size_t>(got))) return;
      left -= static_cast<uint64_t>(got);
    }
  };
  return r;
}

nlohmann::json drive_json(const std::string& root) {
  auto d = drive_usage(root);
  if (!d) return nullptr;
  return {{"label", display_utf8(d->label)}, {"mount", display_utf8(d->mount)}, {"total", d->total},
          {"used", d->used}, {"free", d->free}};
}

}  // namespace

std::string dump_json(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

http::Reply json_reply(const nlohmann::json& j, int status) {
  http::Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = dump_json(j);
  return r;
}

http::Reply html_reply(const std::string& html, int status) {
  http::Reply r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = html;
  return r;
}

App::App(std::set<std::string> find, std::string secret)
    : serato_running_hook(session_.serato_running_hook), session_(std::move(find)), secret_(std::move(secret)) {
  bind_routes();
  bind_scan_routes();
  bind_cleanup_routes();
  bind_cue_routes();
  bind_serato_routes();
  bind_genre_routes();
  bind_zip_routes();
  // Browser tests run the real program on a fixture library under a temporary home, where
  // the drive root is "/": they name the fixture here so no check of theirs walks the disk.
  if (const char* root = std::getenv("OV_TEST_ORANGE_SEARCH_ROOT"); root && *root) broken_search_root = root;
  // Every entry of the table answers: a route without its handler is a programming fault.
  for (const auto& r : route_table())
    if (!routes_.count({r.method, r.path}))
      throw std::logic_error("route without a handler: " + std::string(r.path));
}

App::~App() {
  // A sort polls its own cancel flag, not the process's: stop it before the jobs are joined.
  sorter_.cancel();
}

void App::add(Method m, std::string_view path, Route fn) { routes_[{m, path}] = std::move(fn); }

bool App::host_ok(const http::Request& req) const {
  auto h = req.header("host");
  std::string p = std::to_string(port());
  return h && (*h == "127.0.0.1:" + p || *h == "localhost:" + p);
}

http::Reply App::handle(http::Request& req) {
  auto call = std::make_shared<Call>(Call{req, nlohmann::json::object(), nullptr, nullptr});
  http::Reply rep;
  bool post = req.method == "POST";
  try {
    if (!host_ok(req)) rep = json_reply(nlohmann::json::object(), 403);
    else if (auto refused = guard::check(req, port(), secret_)) rep = std::move(*refused);
    else rep = route(req, *call);
  } catch (const session::BadRequest&) {
    // A field of the wrong kind: every route reads its fields before it changes anything.
    rep = json_reply({{"error", session::BAD_REQUEST}}, 400);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "request %s %s failed: %s: %s\n", req.method.c_str(), display_utf8(req.target).c_str(),
                 type_name(e).c_str(), e.what());
    std::string msg = "Internal error (" + type_name(e) + ")." + (post ? " Nothing else was changed." : "");
    rep = json_reply({{"error", msg}}, 500);
  }
  // Every HTML reply carries the common layer, inserted at send time, and forbids framing.
  if (!rep.stream && rep.content_type.rfind("text/html", 0) == 0) {
    rep.body = insert_common_layer(std::move(rep.body));
    guard::forbid_framing(rep);
  }
  // Whatever happened, a hold on the busy lock ends before the reply goes out.
  auto prev = rep.before_send;
  rep.before_send = [call, prev] {
    if (prev) prev();
    call->hold.reset();
  };
  return rep;
}

http::Reply App::route(http::Request& req, Call& call) {
  bool post = req.method == "POST";
  if (!post && req.method != "GET") return json_reply(nlohmann::json::object(), 403);
  const RouteEntry* entry = find_route(post ? Method::post : Method::get, req.target);
  if (post) {
    // Origin: only our own pages may post.
    if (auto origin = req.header("origin")) {
      std::string p = std::to_string(port());
      if (*origin != "http://127.0.0.1:" + p && *origin != "http://localhost:" + p)
        return json_reply(nlohmann::json::object(), 403);
    }
    // Body: a declared length within the route's limit (at most 64 MiB), read whole, parsed
    // as JSON; nesting beyond a few levels is refused before parsing, since copying and
    // walking the parsed value recurse per level.
    long long length = 0;
    if (auto cl = req.header("content-length"); cl && !cl->empty()) {
      if (cl->size() > 12) return json_reply({{"error", "Bad request."}}, 400);
      for (char c : *cl)
        if (c < '0' || c > '9') return json_reply({{"error", "Bad request."}}, 400);
      length = std::stoll(*cl);
      if (length > kMaxBody || static_cast<size_t>(length) > (entry ? entry->body_limit : SMALL_BODY))
        return json_reply({{"error", "Bad request."}}, 400);
    }
    std::string body;
    if (length > 0 && !req.read_body(static_cast<size_t>(length), body))
      return json_reply({{"error", "Bad request."}}, 400);
    if (!body.empty()) {
      if (!json_depth_within(body)) return json_reply({{"error", "Bad request."}}, 400);
      auto j = nlohmann::json::parse(body, nullptr, false);
      if (j.is_discarded()) return json_reply({{"error", "Bad request."}}, 400);
      if (j.is_object()) call.body = std::move(j);
    }
  }
  if (!entry) return json_reply(nlohmann::json::object(), post ? 403 : 404);
  if (entry->mutates) {
    auto hold = session_.busy().try_hold();
    if (!hold) {
      return json_reply({{"error", kBusy},
                         {"busy", true},
                         {"done", nlohmann::json::array()},
                         {"restored", nlohmann::json::array()},
                         {"failed", 0}});
    }
    call.hold = std::make_shared<session::BusyHold>(std::move(*hold));
  }
  if (post && fault_hook) fault_hook(std::string(entry->path));
  call.cur = session_.scans().current();
  return routes_.at({entry->method, entry->path})(call);
}

void App::bind_routes() {
  add(Method::get, "/", [](Call& c) { return html_reply(c.cur ? results_page() : start_page()); });
  add(Method::get, "/start", [](Call&) { return html_reply(start_page()); });
  add(Method::get, "/app", [](Call& c) {
    if (c.cur) return html_reply(results_page());
    http::Reply r;
    r.status = 302;
    r.content_type = "text/plain";
    r.headers = {{"Location", "/"}};
    return r;
  });
  add(Method::get, "/file?i=", [](Call& c) {
    auto id = media_id(c.req.target);
    auto path = c.cur && id ? c.cur->path(*id) : std::nullopt;
    if (!path) return json_reply(nlohmann::json::object(), 404);
    return file_reply(*path, c.req.header("range"));
  });
  add(Method::get, "/progress", [this](Call&) { return json_reply(progress_reply(session_.scans(), now_seconds())); });
  auto data = [this](Call& c) {
    if (!c.cur || !c.cur->data) return json_reply(nlohmann::json::object());
    const ResultData& d = *c.cur->data;
    nlohmann::json backups = nlohmann::json::array();
    for (const auto& z : session::session_backups(session_, c.cur.get())) backups.push_back(display_utf8(z));
    nlohmann::json serato = {{"backed_up", !backups.empty()}, {"backups", backups}};
    long long undo = session::undo_count(session_, c.cur.get());
    if (c.req.target == "/data?full=1") {
      // Written straight to text: a tree of 100,000 rows would cost seconds and memory.
      // The rows' changing fields are read under the view's lock.
      http::Reply r;
      c.cur->view->read([&](const std::vector<ResultRow>&) {
        r.body = dump_json(d, {{"undo", undo}, {"serato", serato}, {"scan", c.cur->scan_no}});
      });
      return r;
    }
    nlohmann::json tabs = nlohmann::json::array();
    for (const auto& tab : d.tabs) tabs.push_back({{"id", tab.id}, {"name", tab.name}});
    nlohmann::json j = {{"root", display_utf8(d.root)},   {"tabs", tabs},
                        {"total", d.files.size()},        {"dupe_bytes", d.dupe_bytes},
                        {"min_kbps", d.min_kbps},         {"fake_checked", d.fake_checked},
                        {"quick", d.quick},               {"drive", drive_json(d.root)},
                        {"genre", d.genre},               {"genre_notes", genre_notes(d.genre)},
                        {"undo", undo},                   {"serato", serato},
                        {"scan", c.cur->scan_no}};  // sent back with ids: they belong to this scan
    return json_reply(j);
  };
  add(Method::get, "/data", data);
  add(Method::get, "/data?full=1", data);
  add(Method::get, "/drive", [](Call& c) {
    if (!c.cur) return json_reply(nlohmann::json::object());
    auto d = drive_json(c.cur->root);
    return json_reply(d.is_null() ? nlohmann::json::object() : d);
  });
  add(Method::post, "/cancel", [](Call&) {
    CANCEL.set();
    return json_reply({{"ok", true}});
  });
  auto rows = [](Call& c) {
    const std::string& path = c.req.target;
    if (!c.cur || !c.cur->view) {
      return json_reply({{"total", 0}, {"rows", nlohmann::json::array()}, {"ids", nlohmann::json::array()},
                         {"sizes", nlohmann::json::array()}, {"bytes", 0}, {"last_copies", 0}});
    }
    const auto& b = c.body;
    if (path == "/rows") {
      http::Reply r;
      r.body = c.cur->view->page_text(b);
      return r;
    }
    if (path == "/view/ids") return json_reply(c.cur->view->view_ids(b));
    return json_reply(c.cur->view->selinfo(session::read_ids(b, c.cur->count())));
  };
  add(Method::post, "/rows", rows);
  add(Method::post, "/view/ids", rows);
  add(Method::post, "/selinfo", rows);
  add(Method::post, "/pick", [](Call&) {
    // Blocks this request thread while the dialog is open; other requests go on.
    PickResult r = pick_folder_dialog();
    return json_reply({{"path", r.path ? nlohmann::json(*r.path) : nlohmann::json(nullptr)},
                       {"error", r.error ? nlohmann::json(*r.error) : nlohmann::json(nullptr)}});
  });
}

void App::bind_scan_routes() {
  add(Method::post, "/scan", [this](Call& c) {
    const auto& b = c.body;
    std::string folder =
        clean_scan_folder(b.contains("folder") && b["folder"].is_string() ? b["folder"].get<std::string>() : "");
    // A relative folder is taken from the home folder, as a typed "~/" is: this process's
    // working folder means nothing to the user, and a scan rooted there would count every
    // file as outside the scanned folder.
    if (!folder.empty() && folder[0] != '/') folder = (home_dir() / folder).lexically_normal().string();
    int min_kbps = 0;
    if (b.contains("min_kbps") && b["min_kbps"].is_number_integer()) {
      long long v = b["min_kbps"].get<long long>();
      min_kbps = v < 0 ? 0 : static_cast<int>(std::min<long long>(v, 1000000));
    }
    auto truthy = [&](const char* k) {
      if (!b.contains(k)) return false;
      const auto& v = b[k];
      if (v.is_boolean()) return v.get<bool>();
      if (v.is_number()) return v.get<double>() != 0;
      if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
      return false;
    };
    bool quick = truthy("quick");
    bool bg = truthy("bg");
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
      std::string msg = "Folder not found: " + folder + ".";
      if (starts_with(folder, "/Volumes/")) msg += " Is the drive plugged in?";
      return json_reply({{"error", msg}});
    }
    if (::access(folder.c_str(), R_OK | X_OK) != 0) {
      return json_reply({{"error", "macOS blocked access to that folder. Open System Settings > Privacy & Security > "
                                   "Files and Folders (or Full Disk Access) and allow Orvanta."}});
    }
    auto& scans = session_.scans();
    CANCEL.clear();  // before the reply, so a cancel that follows it is kept
    if (!bg) return json_reply(run_scan(scans, folder, min_kbps, quick, session_.find()));
    scans.set_scan_result(nullptr);  // first, so no reply shows the new scan with the old result
    scans.set_state("scanning");
    PROG.stage = Progress::kCounting;
    PROG.folder.set(folder);
    PROG.phase.set("Counting songs");
    // The scan job owns the busy lock now; it gives it back when it ends.
    auto hold = std::move(c.hold);
    session_.jobs().start("lm-scan", [this, folder, min_kbps, quick, hold] {
      auto& st = session_.scans();
      nlohmann::json result;
      try {
        result = run_scan(st, folder, min_kbps, quick, session_.find());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "background scan failed: %s: %s\n", type_name(e).c_str(), e.what());
        st.set_state("idle");
        PROG.stage = Progress::kIdle;
        result = {{"error", "Internal error (" + type_name(e) + "). Nothing was changed."}};
      }
      // The lock is free before the page can see the scan ended, so a clean-up it starts at
      // once is never answered busy.
      hold->release();
      st.set_scan_result(std::move(result));
    });
    return json_reply({{"started", true}});
  });
}

// ---- start-up ----

namespace {
std::atomic<bool> g_quit_signal{false};
}  // namespace

std::optional<long long> media_id(const std::string& target) {
  auto eq = target.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string t = target.substr(eq + 1);
  if (t.empty() || t.size() > 18) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(t);
}

bool wait_for_quit(const std::atomic<bool>* quit) {
  struct sigaction sa{}, old_int{}, old_term{};
  sa.sa_handler = [](int) { g_quit_signal = true; };
  sigemptyset(&sa.sa_mask);
  g_quit_signal = false;
  ::sigaction(SIGINT, &sa, &old_int);
  ::sigaction(SIGTERM, &sa, &old_term);
  while (!g_quit_signal && !(quit && quit->load())) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The handlers were only for this wait: whatever the process had before comes back.
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  return g_quit_signal.load();
}

int serve(ServeOptions opts) {
  App app(opts.find, guard::make_secret());
  if (opts.on_app) opts.on_app(app);
  start_page();  // the pages are composed once, at start-up
  results_page();
  history_page();
  std::shared_ptr<SingleInstance> lock;
  bool desktop = static_cast<bool>(opts.on_ready);
  if (desktop) {
    // Kept in NATIVE too: the lock must outlive this call for as long as the process runs.
    lock = std::make_shared<SingleInstance>(app_home());
    NATIVE.lock = lock;
    NATIVE.deferred = false;
    if (!lock->acquire()) {
      auto peer = lock->peer();
      if (peer && port_alive(peer->second)) {
        std::fprintf(stderr, "%s is already open (pid %lld, port %d); bringing it forward.\n", APP_NAME, peer->first,
                     peer->second);
        activate_running("com.orvanta.app");
        NATIVE.deferred = true;
        return 0;
      }
      std::fprintf(stderr, "stale instance lock; continuing\n");
    }
  }
  app.recover_journal();
  if (opts.root && opts.records) {
    app.state().load(*opts.root, *opts.records, opts.dupe_bytes, opts.min_kbps, false);
    opts.records.reset();
    release_free_memory();  // hand the freed records back, so resident memory shows the real cost
  }
  http::Server server([&app](http::Request& r) { return app.handle(r); });
  std::string err;
  bool bound = false;
  for (int i = 0; i < 30 && !bound; ++i) bound = server.bind(opts.port + i, err);
  if (!bound) bound = server.bind(0, err);
  if (!bound) {
    std::fprintf(stderr, "Could not open the app (no free port). Close other copies and try again.\n");
    return 1;
  }
  app.set_port(server.port());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // Only the window or the browser learns the secret: never standard error (it is the log).
  std::string key_url = guard::secret_url(url, app.secret());
  if (lock) lock->publish(server.port());
  if (opts.on_bound) opts.on_bound(server.port());

  // The accept loop is one of the session's jobs; at the end, connections in flight finish
  // (a clean-up stops at its next file once the cancel flag is set), then every job is
  // joined, so nothing outlives the server or the session.
  auto& jobs = app.session().jobs();
  jobs.start("lm-server", [&server] { server.run(); });
  auto finish = [&] {
    server.stop();
    CANCEL.set();
    server.drain(std::chrono::seconds(60));
    jobs.stop_all();  // also clears the cancel flag once every job ended
  };
  if (desktop) {
    try {
      opts.on_ready(key_url);
    } catch (...) {
    }
    finish();
    return 0;
  }
  std::fprintf(stderr, "\nApp running at %s  (keep this window open; press Ctrl+C to quit)\n", url.c_str());
  if (opts.open_browser) {
    guard::show_on_terminal("To open it in another browser: " + key_url);
    jobs.start("lm-browser", [key_url] {
      // A short pause lets the accept loop start; a quit during it skips the browser.
      for (int i = 0; i < 8 && !CANCEL.is_set(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!CANCEL.is_set()) open_in_browser_privately(key_url);
    });
  }
  // The main thread waits for Ctrl+C or SIGTERM (or a test's quit flag), then shuts down.
  bool signalled = wait_for_quit(opts.quit);
  finish();
  if (signalled) std::fprintf(stderr, "\nClosed.\n");
  return 0;
}

}  // namespace ov
