// The routes that change the user's files: the clean-up of selected copies (move to the
// holding folder, trash, delete) and its preview, undo of the last clean-ups, the history
// page's undo of any earlier move, the restore of a Serato backup, the protect switch, and
// Organize My Drive's preview and run.
// Each parses its request, calls one use case of the session and shapes the reply.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/common/app.h"
#include "core/common/json_text.h"
#include "core/common/text.h"
#include "core/session/cleanup_cases.h"
#include "core/session/organize_cases.h"
#include "core/session/request_input.h"
#include "core/moves/journal.h"
#include "core/moves/protect.h"
#include "core/results/result_view.h"
#include "core/results/results.h"
#include "core/serato/backups.h"
#include "server/app.h"
#include "server/history_reply.h"
#include "server/pages.h"

namespace ov {

namespace {

using session::exactly_true;
using session::read_text;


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

http::Reply refusal(const session::Outcome& r, nlohmann::json extra = nlohmann::json::object()) {
  extra["error"] = r.error;
  return json_reply(extra);
}

// The reply of a clean-up or preview that every id was protected from.
http::Reply all_protected(long long n) {
  return json_reply({{"done", nlohmann::json::array()}, {"failed", 0}, {"protected", n},
                     {"count", 0}, {"bytes", 0}, {"error", session::PROTECTED_ALL}});
}

nlohmann::json serato_json(session::Session& s, const LoadedScan* cur) {
  nlohmann::json backups = strings_json(session::session_backups(s, cur));
  return {{"backed_up", !backups.empty()}, {"backups", backups}};
}

// Whether a request field counts as switched on: true, a non-zero number, a non-empty
// text, list or object.
bool truthy(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return !it->empty();
}

// The organize request: the folder order and genre switch as the dialog sends them, and
// the selection when the scope is the current view. Answers the refusal reply instead
// when the request cannot be read or names an earlier scan.
std::optional<http::Reply> read_organize(Call& c, session::OrganizeRequest& req) {
  if (!c.cur || !c.cur->data || !c.cur->view) return json_reply({{"error", session::ORG_NO_SCAN}});
  auto ids = c.body.find("ids");
  if (ids != c.body.end() && ids->is_array()) {
    try {
      req.ids = session::read_ids(c.body, c.cur->count());
    } catch (const session::BadRequest&) {
      return json_reply({{"error", session::BAD_REQUEST}});
    }
    // Ids are positions in one scan's list: they must come from the scan loaded now.
    std::optional<long long> named;
    try {
      named = session::read_scan(c.body);
    } catch (const session::BadRequest&) {
      return json_reply({{"error", session::BAD_REQUEST}});
    }
    if (named != c.cur->scan_no) return json_reply({{"error", session::STALE_SCAN}}, 409);
  }
  if (auto order = c.body.find("order"); order != c.body.end() && order->is_array())
    for (const auto& v : *order) req.order.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  req.genre = truthy(c.body, "genre");
  req.approved = exactly_true(c.body, "approved");
  return std::nullopt;
}

}  // namespace

void App::bind_cleanup_routes() {
  add(Method::get, "/historypage", [](Call&) { return html_reply(history_page()); });
  add(Method::get, "/history", [this](Call& c) {
    nlohmann::json backups = nlohmann::json::array();
    for (const auto& b : serato::list_serato_backups())
      backups.push_back({{"path", display_utf8(b.path)}, {"name", display_utf8(b.name)}, {"home", display_utf8(b.home)},
                         {"size", b.size}, {"made", b.made}});
    auto session = c.cur ? c.cur->session() : std::nullopt;
    std::string rest = ",\"backups\":" + dump_json(backups) +
                       ",\"current\":" + (session ? dump_json(*session) : std::string("null")) +
                       ",\"journal\":" + dump_json(display_utf8(journal().path().string())) + "}";
    return history_reply(journal().history_json(), std::move(rest));
  });
  add(Method::get, "/protect", [](Call& c) {
    long long n = c.cur ? session::protected_count(*c.cur) : 0;
    return json_reply({{"on", protect::enabled()}, {"n", n}});
  });
  add(Method::post, "/protect", [](Call& c) {
    // A request without `on` is not one of ours; with it, only exactly true switches on.
    if (!c.body.contains("on")) return json_reply(nlohmann::json::object(), 403);
    // The switch decides what a clean-up of the loaded scan may touch: a page showing
    // another scan does not flip it. Without a loaded scan there is nothing to name.
    auto named = session::read_scan(c.body);
    if (c.cur ? named != c.cur->scan_no : named.has_value())
      return json_reply({{"on", protect::enabled()}, {"error", session::STALE_SCAN}}, 409);
    try {
      return json_reply({{"on", protect::set_enabled(exactly_true(c.body, "on"))}});
    } catch (const std::exception&) {
      return json_reply({{"on", protect::enabled()}, {"error", "Could not save the setting."}});
    }
  });
  add(Method::post, "/organize/preview", [this](Call& c) {
    session::OrganizeRequest req;
    if (auto bad = read_organize(c, req)) return std::move(*bad);
    auto r = session::preview_organize(session_, *c.cur, req);
    if (!r.ok) return refusal(r);
    const auto& p = r.plan;
    nlohmann::json folders = nlohmann::json::array();
    for (const auto& f : p.folders) {
      nlohmann::json genres = nlohmann::json::object();
      for (const auto& [g, n] : f.genres) genres[display_utf8(g)] = n;
      folders.push_back({{"name", f.name}, {"count", f.count}, {"bytes", f.bytes}, {"genres", std::move(genres)}});
    }
    nlohmann::json why = nlohmann::json::object();
    for (const auto& [w, n] : p.skipped_why) why[w] = n;
    return json_reply({{"dest", display_utf8(p.dest)}, {"order", p.order}, {"genre", p.genre},
                       {"folders", std::move(folders)}, {"count", p.items.size()}, {"bytes", p.bytes},
                       {"renamed", p.renamed}, {"skipped", p.skipped}, {"skipped_why", std::move(why)},
                       {"serato", p.serato}, {"free", p.free}, {"total", p.total}, {"extra_space", 0},
                       {"writable", p.writable}});
  });
  add(Method::post, "/organize/run", [this](Call& c) {
    session::OrganizeRequest req;
    if (auto bad = read_organize(c, req)) return std::move(*bad);
    auto r = session::run_organize(session_, *c.cur, req);
    if (!r.ok && !r.changed_anything) return refusal(r, {{"moved", 0}});
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : r.files) files.push_back({{"i", f.id}, {"dir", display_utf8(f.dir)}, {"name", display_utf8(f.name)}});
    nlohmann::json j = {{"moved", r.moved},
                        {"failed", r.failed},
                        {"why", display_utf8(r.why)},
                        {"relinked", r.relinked},
                        {"bytes", r.bytes},
                        {"dest", display_utf8(r.dest)},
                        {"undo", session::undo_count(session_, c.cur.get())},
                        {"serato", serato_json(session_, c.cur.get())},
                        {"files", std::move(files)},
                        {"warnings", strings_json(r.warnings)}};
    if (!r.error.empty()) j["error"] = r.error;
    return json_reply(j);
  });
  add(Method::post, "/serato/restore", [this](Call& c) {
    auto r = session::restore_backup(session_, read_text(c.body, "zip"), exactly_true(c.body, "confirmed"));
    if (!r.ok && r.restore.error.empty() && r.restore.home.empty()) return refusal(r);
    nlohmann::json j = {{"ok", r.restore.ok}, {"home", display_utf8(r.restore.home)}, {"files", r.restore.files},
                        {"skipped", r.restore.skipped}, {"safety", display_utf8(r.restore.safety)}};
    if (!r.error.empty()) j["error"] = r.error;
    return json_reply(j);
  });
  add(Method::post, "/history/undo", [this](Call& c) {
    auto r = session::undo_history(session_, {read_text(c.body, "file"), read_text(c.body, "session")});
    const auto& u = r.undo;
    if (!r.ok && u.items.empty() && u.restored == 0 && u.failed == 0 && u.already == 0) return refusal(r);
    nlohmann::json j = {{"restored", u.restored}, {"already", u.already}, {"failed", u.failed},
                        {"why", display_utf8(u.why)}, {"serato", u.serato}, {"warnings", strings_json(u.warnings)},
                        {"ids", ids_json(r.ids)}};
    if (!r.error.empty()) j["error"] = r.error;
    return json_reply(j);
  });

  // The routes below work on the loaded scan's files by id. Ids are positions in one scan's
  // file list: those that act on files by id (`names_scan`) must also name the scan they
  // were read from, or a page left open on an earlier scan would act on whatever files the
  // same positions hold now.
  auto with_ids = [](Call& c, session::CleanupRequest& req, bool names_scan) -> std::optional<http::Reply> {
    if (!c.cur || !c.cur->data || !c.cur->view) return json_reply(nlohmann::json::object(), 403);
    req.ids = session::read_ids(c.body, c.cur->count());
    req.mode = read_text(c.body, "mode");
    req.folder = read_text(c.body, "folder");
    auto named = session::read_scan(c.body);
    if (names_scan && named != c.cur->scan_no)
      return json_reply({{"error", session::STALE_SCAN}, {"done", nlohmann::json::array()}, {"failed", 0}}, 409);
    req.confirmed = exactly_true(c.body, "confirmed");
    req.understood = exactly_true(c.body, "understood");
    req.copy_cues = exactly_true(c.body, "copy_cues");
    return std::nullopt;
  };
  add(Method::post, "/undo", [this, with_ids](Call& c) {
    session::CleanupRequest req;
    if (auto bad = with_ids(c, req, false)) return std::move(*bad);
    auto r = session::undo_recent(session_, *c.cur, exactly_true(c.body, "all"));
    if (r.nothing || (!r.ok && !r.changed_anything && r.count == 0 && r.failed == 0))
      return refusal(r, {{"restored", nlohmann::json::array()}});
    nlohmann::json j = {{"restored", ids_json(r.restored)},
                        {"count", r.count},
                        {"failed", r.failed},
                        {"cues_restored", r.cues_restored},
                        {"why", display_utf8(r.why)},
                        {"left", r.left},
                        {"serato", r.serato},
                        {"warnings", strings_json(r.warnings)}};
    if (!r.error.empty()) j["error"] = r.error;
    return json_reply(j);
  });
  add(Method::post, "/preview", [this, with_ids](Call& c) {
    session::CleanupRequest req;
    if (auto bad = with_ids(c, req, true)) return std::move(*bad);
    auto r = session::preview_cleanup(session_, *c.cur, req);
    if (r.all_protected) return all_protected(r.protected_n);
    if (!r.ok) return refusal(r);
    const auto& plan = r.plan;
    return json_reply({{"cue_files", r.cue_files}, {"cue_copy", r.cue_copy}, {"cue_lost", r.cue_lost},
                       {"dest", display_utf8(plan.dest)}, {"folder", display_utf8(plan.folder)},
                       {"count", plan.items.size()}, {"bytes", plan.bytes}, {"renamed", plan.renamed},
                       {"serato", plan.serato}, {"skipped", plan.skipped.size()}, {"protected", r.protected_n},
                       {"skipped_why", r.skipped_why}});
  });
  add(Method::post, "/action", [this, with_ids](Call& c) {
    session::CleanupRequest req;
    if (auto bad = with_ids(c, req, true)) return std::move(*bad);
    auto r = session::run_cleanup(session_, *c.cur, req);
    if (r.all_protected) return all_protected(r.protected_n);
    if (r.bad_mode) return json_reply(nlohmann::json::object(), 400);
    if (!r.ok && !r.changed_anything) return refusal(r, {{"done", nlohmann::json::array()}, {"failed", r.failed}});
    nlohmann::json reasons = nlohmann::json::array();
    for (const auto& [id, why] : r.reasons) reasons.push_back({{"i", id}, {"why", display_utf8(why)}});
    nlohmann::json j = {{"done", ids_json(r.done)},
                        {"failed", r.failed},
                        {"why", display_utf8(r.why)},
                        {"reasons", std::move(reasons)},
                        {"dest", display_utf8(r.dest)},
                        {"bytes", r.bytes},
                        {"freed", r.freed},
                        {"relinked", r.relinked},
                        {"cues_copied", r.cues_copied},
                        {"protected", r.protected_n},
                        {"undo", session::undo_count(session_, c.cur.get())},
                        {"serato", serato_json(session_, c.cur.get())},
                        {"warnings", strings_json(r.warnings)}};
    if (!r.error.empty()) j["error"] = r.error;
    return json_reply(j);
  });
}

}  // namespace ov
