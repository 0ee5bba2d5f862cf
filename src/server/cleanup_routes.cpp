// The routes that change the user's files: the clean-up of selected copies (move to the
// holding folder, trash, delete) and its preview, undo of the last clean-ups, the history
// page's undo of any earlier move, the restore of a Serato backup, and the protect switch.
// Each updates the loaded scan so the page shows the new state without a rescan.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/moves/cleanup.h"
#include "core/moves/journal.h"
#include "core/moves/protect.h"
#include "core/results/result_view.h"
#include "core/results/results.h"
#include "core/serato/backups.h"
#include "server/app.h"
#include "server/pages.h"
#include "server/scan_state.h"

namespace ov {

namespace {

constexpr const char* kProtectedAll =
    "Those songs are intros or outros, and Protect my intros is on, so they were not touched.";

struct BadRequest {};

// A JSON value as a whole number the way the pages send ids: 3, 3.0 and "3" are all 3.
long long whole_number(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e15) throw BadRequest{};
    return static_cast<long long>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i == s.size() || s.size() > 18) throw BadRequest{};
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') throw BadRequest{};
    return std::stoll(s);
  }
  throw BadRequest{};
}

// The request's ids, converted, in range, without repeats, ascending. Throws BadRequest.
std::vector<long long> request_ids(const nlohmann::json& b, size_t count) {
  std::vector<long long> ids;
  if (!b.contains("ids")) return ids;
  const auto& list = b["ids"];
  if (!list.is_array()) throw BadRequest{};
  for (const auto& v : list) {
    long long id = whole_number(v);
    if (id >= 0 && static_cast<size_t>(id) < count) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool exactly_true(const nlohmann::json& b, const char* key) {
  return b.contains(key) && b[key].is_boolean() && b[key].get<bool>();
}

std::string text_field(const nlohmann::json& b, const char* key) {
  if (!b.contains(key)) return {};
  const auto& v = b[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

bool exists_follow(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

nlohmann::json ids_json(const std::vector<long long>& ids) {
  nlohmann::json a = nlohmann::json::array();
  for (long long id : ids) a.push_back(id);
  return a;
}

nlohmann::json strings_json(const std::vector<std::string>& v) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& s : v) a.push_back(display_utf8(s));
  return a;
}

}  // namespace

moves::Journal& App::journal() {
  std::call_once(journal_once_, [this] {
    journal_ = std::make_unique<moves::Journal>();
    journal_->serato_running = [this] { return serato_open(); };
  });
  return *journal_;
}

bool App::serato_open() const { return serato_running_hook ? serato_running_hook() : serato_running(); }

void App::recover_journal() {
  try {
    auto r = journal().recover();
    if (r.files > 0)
      std::fprintf(stderr, "Recovered an interrupted move: Serato relinked for %lld files.\n", r.files);
    if (r.busy) std::fprintf(stderr, "Another copy of %s is running; it looks after the move history.\n", APP_NAME);
    if (r.deferred) std::fprintf(stderr, "Serato is open: the relink of an interrupted move waits for the next start.\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recovery skipped: %s\n", e.what());
  }
}

long long App::undo_count(const LoadedScan* cur) {
  if (!cur) return 0;
  std::optional<std::string> session;
  {
    std::lock_guard<std::mutex> l(cur->mu);
    session = cur->session;
  }
  if (!session) return 0;
  return static_cast<long long>(journal().pending_batches(*session).size());
}

nlohmann::json App::serato_json(const LoadedScan* cur) {
  nlohmann::json backups = nlohmann::json::array();
  std::optional<std::string> session;
  if (cur) {
    std::lock_guard<std::mutex> l(cur->mu);
    session = cur->session;
  }
  if (session)
    for (const auto& s : journal().history())
      if (s.id == *session)
        for (const auto& z : s.backups) backups.push_back(display_utf8(z));
  return {{"backed_up", !backups.empty()}, {"backups", backups}};
}

std::vector<long long> App::sync_undo(const std::vector<std::pair<std::string, std::string>>& items) {
  auto cur = state_->current();
  std::vector<long long> back;
  if (!cur || !cur->view || items.empty()) return back;
  std::unordered_map<std::string, size_t> at;
  {
    std::lock_guard<std::mutex> l(cur->mu);
    for (size_t i = 0; i < cur->paths.size(); ++i) at.emplace(nfc(cur->paths[i]), i);
    for (const auto& [src, dst] : items) {
      auto it = at.find(nfc(dst));
      if (it == at.end()) continue;
      cur->paths[it->second] = src;
      back.push_back(static_cast<long long>(it->second));
    }
  }
  std::sort(back.begin(), back.end());
  back.erase(std::unique(back.begin(), back.end()), back.end());
  std::unordered_map<long long, std::string> now;
  for (long long id : back) now[id] = *cur->path(id);
  cur->view->edit([&](std::vector<ResultRow>& rows) {
    for (const auto& [id, p] : now) {
      std::filesystem::path fp(p);
      rows[static_cast<size_t>(id)].dir = fp.parent_path().string();
      rows[static_cast<size_t>(id)].name = fp.filename().string();
    }
  });
  cur->view->set_gone(back, false);
  cur->view->touch();
  return back;
}

std::optional<http::Reply> App::handle_cleanup_get(const std::string& t) {
  if (t == "/history") {
    auto cur = state_->current();
    nlohmann::json sessions = nlohmann::json::array();
    for (const auto& s : journal().history()) {
      nlohmann::json files = nlohmann::json::array();
      for (const auto& m : s.files)
        files.push_back({{"id", m.id}, {"batch", m.batch}, {"src", display_utf8(m.src)}, {"dst", display_utf8(m.dst)},
                         {"t", m.t}, {"undone", m.undone}, {"state", state_text(m.state)}});
      sessions.push_back({{"id", s.id}, {"root", display_utf8(s.root)}, {"started", s.started},
                          {"backups", strings_json(s.backups)}, {"files", files}});
    }
    nlohmann::json backups = nlohmann::json::array();
    for (const auto& b : serato::list_serato_backups())
      backups.push_back({{"path", display_utf8(b.path)}, {"name", display_utf8(b.name)}, {"home", display_utf8(b.home)},
                         {"size", b.size}, {"made", b.made}});
    nlohmann::json current = nullptr;
    if (cur) {
      std::lock_guard<std::mutex> l(cur->mu);
      if (cur->session) current = *cur->session;
    }
    return json_reply({{"sessions", sessions}, {"backups", backups}, {"current", current},
                       {"journal", display_utf8(journal().path().string())}});
  }
  if (t == "/historypage") return html_reply(history_page());
  if (t == "/protect") {
    auto cur = state_->current();
    long long n = 0;
    if (cur && cur->data)
      for (const auto& r : cur->data->files)
        n += r.prot && !r.gone && (!r.grp.empty() || !r.vgrp.empty() || r.extra);
    return json_reply({{"on", protect::enabled()}, {"n", n}});
  }
  return std::nullopt;
}

std::optional<http::Reply> App::handle_cleanup_post(const std::string& path, const nlohmann::json& b) {
  static const std::set<std::string> mine = {"/preview", "/action", "/undo", "/history/undo", "/serato/restore",
                                             "/protect"};
  if (!mine.count(path)) return std::nullopt;
  auto cur = state_->current();

  if (path == "/protect") {
    bool want = exactly_true(b, "on");
    try {
      return json_reply({{"on", protect::set_enabled(want)}});
    } catch (const std::exception&) {
      return json_reply({{"on", protect::enabled()}, {"error", "Could not save the setting."}});
    }
  }
  if (path == "/history/undo" || path == "/serato/restore") {
    if (serato_open()) return json_reply({{"error", "Close Serato first, then try again."}});
    if (path == "/serato/restore") {
      auto r = serato::restore_serato_backup(text_field(b, "zip"), exactly_true(b, "confirmed"));
      nlohmann::json j = {{"ok", r.ok}, {"home", display_utf8(r.home)}, {"files", r.files},
                          {"safety", display_utf8(r.safety)}};
      if (!r.error.empty()) j["error"] = r.error;
      return json_reply(j);
    }
    std::string file = text_field(b, "file");
    moves::UndoResult u = !file.empty() ? journal().undo({file}) : journal().undo_session(text_field(b, "session"));
    auto back = sync_undo(u.items);
    if (cur && cur->data) {
      uint64_t sizes = 0;
      for (long long id : back) sizes += cur->data->files[static_cast<size_t>(id)].size;
      std::lock_guard<std::mutex> l(cur->mu);
      cur->freed = cur->freed > sizes ? cur->freed - sizes : 0;
    }
    nlohmann::json j = {{"restored", u.restored}, {"already", u.already}, {"failed", u.failed},
                        {"why", display_utf8(u.why)}, {"serato", u.serato}, {"warnings", strings_json(u.warnings)},
                        {"ids", ids_json(back)}};
    if (!u.error.empty()) j["error"] = u.error;
    return json_reply(j);
  }

  if (!cur || !cur->data || !cur->view) return json_reply(nlohmann::json::object(), 403);
  const auto& rows = cur->data->files;
  std::vector<long long> ids;
  try {
    ids = request_ids(b, cur->count());
  } catch (const BadRequest&) {
    return json_reply({{"error", "Bad request."}}, 400);
  }
  std::string mode = text_field(b, "mode");

  if (path == "/undo") {
    std::optional<std::string> session;
    {
      std::lock_guard<std::mutex> l(cur->mu);
      session = cur->session;
    }
    auto pending = session ? journal().pending_batches(*session) : std::vector<std::string>{};
    if (pending.empty()) return json_reply({{"error", "Nothing to undo."}, {"restored", nlohmann::json::array()}});
    // Undo rewrites Serato's files just as a clean-up does.
    if (serato_open()) return json_reply({{"error", moves::SERATO_OPEN_MOVE}, {"restored", nlohmann::json::array()}});
    moves::UndoResult u = exactly_true(b, "all") ? journal().undo_session(*session)
                                                 : journal().undo_session(*session, pending.back());
    auto back = sync_undo(u.items);
    uint64_t sizes = 0;
    for (long long id : back) sizes += rows[static_cast<size_t>(id)].size;
    {
      std::lock_guard<std::mutex> l(cur->mu);
      cur->freed = cur->freed > sizes ? cur->freed - sizes : 0;
    }
    nlohmann::json j = {{"restored", ids_json(back)},
                        {"count", u.restored + u.already},
                        {"failed", u.failed},
                        {"cues_restored", 0},
                        {"why", display_utf8(u.why)},
                        {"left", journal().pending_batches(*session).size()},
                        {"serato", u.serato},
                        {"warnings", strings_json(u.warnings)}};
    if (!u.error.empty()) j["error"] = u.error;
    return json_reply(j);
  }

  if (path == "/action" && ids.size() > 1 &&
      std::all_of(ids.begin(), ids.end(), [&](long long id) { return rows[static_cast<size_t>(id)].fake320; }))
    return json_reply({{"error", "Fake 320 is in beta. Check and clean one song at a time."},
                       {"done", nlohmann::json::array()}, {"failed", 0}});
  long long protected_n = 0;
  if (!ids.empty()) {
    auto paths = cur->paths_copy();
    auto f = protect::filter_ids(ids, rows, paths, protect::enabled());
    protected_n = static_cast<long long>(f.blocked.size());
    ids = f.allowed;
    std::sort(ids.begin(), ids.end());
    if (protected_n > 0 && ids.empty())
      return json_reply({{"done", nlohmann::json::array()}, {"failed", 0}, {"protected", protected_n},
                         {"count", 0}, {"bytes", 0}, {"error", kProtectedAll}});
  }

  if (path == "/preview") {
    auto plan = moves::plan_move(cur->paths_copy(), ids, cur->realroot, text_field(b, "folder"));
    if (!plan.error.empty()) return json_reply({{"error", plan.error}});
    std::set<std::string> why;
    for (const auto& s : plan.skipped) why.insert(s.second);
    long long cue_files = 0;
    for (long long id : ids) cue_files += rows[static_cast<size_t>(id)].ncue > 0;
    return json_reply({{"cue_files", cue_files}, {"cue_copy", 0}, {"cue_lost", 0},
                       {"dest", display_utf8(plan.dest)}, {"folder", display_utf8(plan.folder)},
                       {"count", plan.items.size()}, {"bytes", plan.bytes}, {"renamed", plan.renamed},
                       {"serato", plan.serato}, {"skipped", plan.skipped.size()}, {"protected", protected_n},
                       {"skipped_why", std::vector<std::string>(why.begin(), why.end())}});
  }

  // /action
  if (mode == "delete" && !exactly_true(b, "confirmed"))
    return json_reply({{"done", nlohmann::json::array()}, {"failed", 0}, {"error", "Both confirmation boxes must be checked."}});
  if (mode != "move" && mode != "trash" && mode != "delete") return json_reply(nlohmann::json::object(), 400);
  std::vector<long long> done;
  std::string why, dest;
  long long relinked = 0;
  std::vector<std::string> warnings;
  if (mode == "move") {
    if (serato_open())
      return json_reply({{"done", nlohmann::json::array()}, {"failed", 0}, {"error", moves::SERATO_OPEN_MOVE}});
    auto plan = moves::plan_move(cur->paths_copy(), ids, cur->realroot, text_field(b, "folder"));
    if (!plan.error.empty())
      return json_reply({{"done", nlohmann::json::array()}, {"failed", 0}, {"error", plan.error}});
    std::string session;
    {
      std::lock_guard<std::mutex> l(cur->mu);
      if (!cur->session) cur->session = journal().new_session(cur->root);
      session = *cur->session;
    }
    CANCEL.clear();
    moves::CleanupSeams seams;
    seams.serato_running = [this] { return serato_open(); };
    auto g = moves::guarded_move(plan.items, journal(), session, {}, seams);
    if (!g.error.empty())
      return json_reply({{"done", nlohmann::json::array()}, {"failed", ids.size()}, {"error", g.error}});
    for (const auto& m : g.moved) {
      cur->set_path(static_cast<size_t>(m.id), m.dst);
      done.push_back(m.id);
    }
    // A file that reached its place despite an error is where the journal says it is.
    for (const auto& f : g.failed)
      if (f.at_dest) cur->set_path(static_cast<size_t>(f.id), f.dst);
    dest = plan.dest;
    relinked = g.relinked;
    warnings = g.warnings;
    if (!g.failed.empty()) why = g.failed.front().reason;
    else if (!plan.skipped.empty()) why = plan.skipped.front().second;
  } else {
    std::vector<std::pair<long long, std::string>> targets;
    for (long long id : ids) {
      std::string p = *cur->path(id);
      if (inside(p, cur->realroot) && !is_protected(p) && exists_follow(p)) targets.emplace_back(id, p);
    }
    if (mode == "trash") {
      std::vector<std::string> ps;
      for (const auto& t : targets) ps.push_back(t.second);
      auto went = moves::move_to_trash(ps);
      std::set<std::string> gone(went.begin(), went.end());
      for (const auto& [id, p] : targets)
        if (gone.count(p)) {
          done.push_back(id);
          log_action("trash", p);
        }
    } else {
      for (const auto& [id, p] : targets) {
        if (::unlink(p.c_str()) == 0) {
          done.push_back(id);
          log_action("delete", p);
        } else if (why.empty()) {
          std::string e = std::error_code(errno, std::generic_category()).message();
          why = e.empty() ? "error" : e;
        }
      }
    }
  }
  uint64_t bytes = 0;
  for (long long id : done) bytes += rows[static_cast<size_t>(id)].size;
  uint64_t freed;
  {
    std::lock_guard<std::mutex> l(cur->mu);
    cur->freed += bytes;
    cur->cleaned += static_cast<long long>(done.size());
    freed = cur->freed;
  }
  cur->view->set_gone(done, true);
  return json_reply({{"done", ids_json(done)},
                     {"failed", static_cast<long long>(ids.size()) - static_cast<long long>(done.size())},
                     {"why", display_utf8(why)},
                     {"dest", display_utf8(dest)},
                     {"bytes", bytes},
                     {"freed", freed},
                     {"relinked", relinked},
                     {"cues_copied", 0},
                     {"protected", protected_n},
                     {"undo", undo_count(cur.get())},
                     {"serato", serato_json(cur.get())},
                     {"warnings", strings_json(warnings)}});
}

}  // namespace ov
