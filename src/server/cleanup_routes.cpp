// The routes that change the user's files: the clean-up of selected copies (move to the
// holding folder, trash, delete) and its preview, undo of the last clean-ups, the history
// page's undo of any earlier move, the restore of a Serato backup, and the protect switch.
// Each parses its request, calls one use case of the session and shapes the reply.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "core/common/app.h"
#include "core/common/json_text.h"
#include "core/common/text.h"
#include "core/session/cleanup_cases.h"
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

struct BadRequest {};

// A JSON value as a whole number the way the pages send ids: 3, 3.0 and "3" are all 3;
// true, 3.7 and "3.0" are not ids.
long long whole_number(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e15 || d != std::trunc(d)) throw BadRequest{};
    return static_cast<long long>(d);
  }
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
    return history_reply(journal().history(), std::move(rest));
  });
  add(Method::get, "/protect", [](Call& c) {
    long long n = c.cur ? session::protected_count(*c.cur) : 0;
    return json_reply({{"on", protect::enabled()}, {"n", n}});
  });
  add(Method::post, "/protect", [](Call& c) {
    // A request without `on` is not one of ours; with it, only exactly true switches on.
    if (!c.body.contains("on")) return json_reply(nlohmann::json::object(), 403);
    try {
      return json_reply({{"on", protect::set_enabled(exactly_true(c.body, "on"))}});
    } catch (const std::exception&) {
      return json_reply({{"on", protect::enabled()}, {"error", "Could not save the setting."}});
    }
  });
  add(Method::post, "/serato/restore", [this](Call& c) {
    auto r = session::restore_backup(session_, text_field(c.body, "zip"), exactly_true(c.body, "confirmed"));
    if (!r.ok && r.restore.error.empty() && r.restore.home.empty()) return refusal(r);
    nlohmann::json j = {{"ok", r.restore.ok}, {"home", display_utf8(r.restore.home)}, {"files", r.restore.files},
                        {"safety", display_utf8(r.restore.safety)}};
    if (!r.error.empty()) j["error"] = r.error;
    return json_reply(j);
  });
  add(Method::post, "/history/undo", [this](Call& c) {
    auto r = session::undo_history(session_, {text_field(c.body, "file"), text_field(c.body, "session")});
    const auto& u = r.undo;
    if (!r.ok && u.items.empty() && u.restored == 0 && u.failed == 0 && u.already == 0) return refusal(r);
    nlohmann::json j = {{"restored", u.restored}, {"already", u.already}, {"failed", u.failed},
                        {"why", display_utf8(u.why)}, {"serato", u.serato}, {"warnings", strings_json(u.warnings)},
                        {"ids", ids_json(r.ids)}};
    if (!r.error.empty()) j["error"] = r.error;
    return json_reply(j);
  });

  // The routes below work on the loaded scan's files by id.
  auto with_ids = [](Call& c, session::CleanupRequest& req) -> std::optional<http::Reply> {
    if (!c.cur || !c.cur->data || !c.cur->view) return json_reply(nlohmann::json::object(), 403);
    try {
      req.ids = request_ids(c.body, c.cur->count());
    } catch (const BadRequest&) {
      return json_reply({{"error", "Bad request."}}, 400);
    }
    req.mode = text_field(c.body, "mode");
    req.folder = text_field(c.body, "folder");
    req.confirmed = exactly_true(c.body, "confirmed");
    return std::nullopt;
  };
  add(Method::post, "/undo", [this, with_ids](Call& c) {
    session::CleanupRequest req;
    if (auto bad = with_ids(c, req)) return std::move(*bad);
    auto r = session::undo_recent(session_, *c.cur, exactly_true(c.body, "all"));
    if (r.nothing || (!r.ok && !r.changed_anything && r.count == 0 && r.failed == 0))
      return refusal(r, {{"restored", nlohmann::json::array()}});
    nlohmann::json j = {{"restored", ids_json(r.restored)},
                        {"count", r.count},
                        {"failed", r.failed},
                        {"cues_restored", 0},
                        {"why", display_utf8(r.why)},
                        {"left", r.left},
                        {"serato", r.serato},
                        {"warnings", strings_json(r.warnings)}};
    if (!r.error.empty()) j["error"] = r.error;
    return json_reply(j);
  });
  add(Method::post, "/preview", [this, with_ids](Call& c) {
    session::CleanupRequest req;
    if (auto bad = with_ids(c, req)) return std::move(*bad);
    auto r = session::preview_cleanup(session_, *c.cur, req);
    if (r.all_protected) return all_protected(r.protected_n);
    if (!r.ok) return refusal(r);
    const auto& plan = r.plan;
    return json_reply({{"cue_files", r.cue_files}, {"cue_copy", 0}, {"cue_lost", 0},
                       {"dest", display_utf8(plan.dest)}, {"folder", display_utf8(plan.folder)},
                       {"count", plan.items.size()}, {"bytes", plan.bytes}, {"renamed", plan.renamed},
                       {"serato", plan.serato}, {"skipped", plan.skipped.size()}, {"protected", r.protected_n},
                       {"skipped_why", r.skipped_why}});
  });
  add(Method::post, "/action", [this, with_ids](Call& c) {
    session::CleanupRequest req;
    if (auto bad = with_ids(c, req)) return std::move(*bad);
    auto r = session::run_cleanup(session_, *c.cur, req);
    if (r.all_protected) return all_protected(r.protected_n);
    if (r.bad_mode) return json_reply(nlohmann::json::object(), 400);
    if (!r.ok && !r.changed_anything) return refusal(r, {{"done", nlohmann::json::array()}, {"failed", r.failed}});
    nlohmann::json j = {{"done", ids_json(r.done)},
                        {"failed", r.failed},
                        {"why", display_utf8(r.why)},
                        {"dest", display_utf8(r.dest)},
                        {"bytes", r.bytes},
                        {"freed", r.freed},
                        {"relinked", r.relinked},
                        {"cues_copied", 0},
                        {"protected", r.protected_n},
                        {"undo", session::undo_count(session_, c.cur.get())},
                        {"serato", serato_json(session_, c.cur.get())},
                        {"warnings", strings_json(r.warnings)}};
    if (!r.error.empty()) j["error"] = r.error;
    return json_reply(j);
  });
}

}  // namespace ov
