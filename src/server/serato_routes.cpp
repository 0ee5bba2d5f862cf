// The Serato routes of the pages: the orange-files page and its check, report, crate and
// relink; the crate list of the results page; the review crate ("Show in Serato"). Each
// reads its fields, calls one use case and shapes the reply.
#include <algorithm>

#include "core/common/app.h"
#include "core/common/text.h"
#include "core/results/result_view.h"
#include "core/serato/backups.h"
#include "core/serato/crates.h"
#include "core/session/broken_cases.h"
#include "core/session/request_input.h"
#include "core/settings/settings.h"
#include "server/app.h"
#include "server/pages.h"

namespace ov {

namespace {

using session::exactly_true;
using session::read_text;

// The most tracks one review crate lists.
constexpr size_t REVIEW_MAX = 20'000;

// Paths on disk can hold bytes that are not UTF-8, and nlohmann's dump throws on those by default,
// hence display_utf8 on each text. An empty list gives [], not null.
nlohmann::json texts_json(const std::vector<std::string>& v) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& s : v) a.push_back(display_utf8(s));
  return a;
}

nlohmann::json report_json(const serato::BrokenReport& r) {
  nlohmann::json broken = nlohmann::json::array();
  for (const auto& e : r.broken) {
    broken.push_back({{"rel", display_utf8(e.rel)},
                      {"path", display_utf8(e.path)},
                      {"reason", e.reason},
                      {"label", e.label},
                      {"sources", texts_json(e.sources)},
                      {"serato_flag", e.serato_flag},
                      {"candidate", e.candidate ? nlohmann::json(display_utf8(*e.candidate)) : nlohmann::json(nullptr)},
                      {"candidate_rel", display_utf8(e.candidate_rel)},
                      {"note", display_utf8(e.note)},
                      {"ncands", e.ncands}});
  }
  // The three reasons start at 0 so their keys are present even when the report counted none;
  // another reason in r.counts adds its own key.
  nlohmann::json counts = {{"missing", 0}, {"zero-byte", 0}, {"unreadable", 0}};
  for (const auto& [k, n] : r.counts) counts[k] = n;
  return {{"home", display_utf8(r.home)},     {"root", display_utf8(r.root)},
          {"total", r.total},                 {"broken", std::move(broken)},
          {"counts", std::move(counts)},      {"errors", texts_json(r.errors)},
          {"relinkable", r.relinkable},       {"deep", r.deep},
          {"complete", r.search_complete}};
}

// A refusal goes out with json_reply's default status, so a page must look at "ok" or "error"
// rather than at the HTTP status.
http::Reply error_reply(const std::string& error) { return json_reply({{"ok", false}, {"error", error}}); }

}  // namespace

// Handlers that need the session capture this, so the App must outlive them. c.cur is null-checked
// wherever it is dereferenced here; the use cases receive the bare pointer and so can be handed
// null.
void App::bind_serato_routes() {
  add(Method::get, "/cleanup", [](Call&) { return html_reply(orange_page()); });
  add(Method::get, "/cleanup/homes", [](Call& c) {
    return json_reply({{"homes", texts_json(session::offered_homes(c.cur.get()))}});
  });
  add(Method::get, "/cleanup/progress", [this](Call&) {
    auto p = session_.broken_reports().progress();
    return json_reply({{"running", p.running}, {"done", p.done}, {"total", p.total}});
  });
  // A successful reply is the report itself, without an "ok" key; only a failure carries "ok":
  // false.
  add(Method::post, "/cleanup/scan", [this](Call& c) {
    auto r = session::check_library(session_, c.cur.get(), read_text(c.body, "home"), exactly_true(c.body, "deep"),
                                    broken_search_root);
    if (!r.ok) return error_reply(r.error);
    return json_reply(report_json(r.report));
  });
  add(Method::post, "/cleanup/report", [this](Call& c) {
    auto r = session::export_broken(session_, c.cur.get(), read_text(c.body, "home"));
    if (!r.ok) return error_reply(r.error);
    return json_reply({{"ok", true}, {"path", display_utf8(r.path)}});
  });
  add(Method::post, "/cleanup/crate", [this](Call& c) {
    auto r = session::broken_crate(session_, c.cur.get(), read_text(c.body, "home"), exactly_true(c.body, "confirm"));
    if (!r.ok) return error_reply(r.error);
    return json_reply({{"ok", true}, {"crate", r.crate.crate}, {"n", r.crate.n},
                       {"backup", display_utf8(r.crate.backup)}, {"running", r.crate.running}});
  });
  // Unlike its neighbours, this reply keeps its counts, file lists and backup path on failure too,
  // with the error added, so the page can show whatever the result holds.
  add(Method::post, "/cleanup/fix", [this](Call& c) {
    auto r = session::fix_broken(session_, c.cur.get(), read_text(c.body, "home"), exactly_true(c.body, "confirmed"));
    nlohmann::json j = {{"ok", r.ok},
                        {"relinked", r.fix.relinked},
                        {"entries", r.fix.entries},
                        {"files", texts_json(r.fix.files)},
                        {"skipped", texts_json(r.fix.skipped)},
                        {"backup", display_utf8(r.fix.backup)}};
    if (!r.ok) j["error"] = r.error;
    return json_reply(j);
  });
  // If the route table marks this entry as a prefix, it must stand after the specific /cleanup/
  // entries there, because the table is matched in order.
  add(Method::post, "/cleanup/", [](Call&) { return json_reply({{"error", "Unknown action."}}); });

  add(Method::get, "/crates", [](Call& c) {
    if (!c.cur || !c.cur->data || !c.cur->view) return json_reply(nlohmann::json::object());  // no scan, no crates
    ResultView& view = *c.cur->view;
    // The search for Serato homes starts from the scan root and the first file's path; a scan
    // without files gives only the root.
    std::vector<std::string> seeds = {c.cur->data->root};
    if (auto first = c.cur->path(0)) seeds.push_back(*first);
    auto homes = serato::find_serato_homes(seeds);
    // The list is read again only when the results, the folders or a crate file changed.
    std::string key = std::to_string(view.gen());
    // The control characters keep neighbouring fields apart: without them size 12 with time 3 and
    // size 1 with time 23 would both add "123". Size and time are in the key so that an edited
    // crate file changes it.
    for (const auto& h : homes) key += '\x1f' + h;
    for (const auto& s : serato::crates_signature(homes))
      key += '\x1e' + s.home + '\x1f' + s.file + '\x1f' + std::to_string(s.size) + '\x1f' + std::to_string(s.mtime_ns);
    nlohmann::json list;
    if (view.crates_key() == key && !key.empty()) {
      list = view.crate_list();
    } else {
      std::vector<std::string> paths = c.cur->paths_copy();
      std::vector<std::string> flagged;
      // Row i and path i describe the same file, and the loop stops at the shorter list. Rows
      // marked extra count as duplicates unless already gone. The callback only collects paths;
      // the crates are read after it returns.
      view.read([&](const std::vector<ResultRow>& rows) {
        for (size_t i = 0; i < rows.size() && i < paths.size(); ++i)
          if (rows[i].extra && !rows[i].gone) flagged.push_back(paths[i]);
      });
      // Keys are NFC, so an é stored as e plus a combining accent matches the single-character
      // form. Crate paths are looked up unchanged and must therefore arrive as NFC. If two paths
      // normalise alike, emplace keeps the lower id.
      std::unordered_map<std::string, long long> id_of;
      for (size_t i = 0; i < paths.size(); ++i) id_of.emplace(nfc(paths[i]), static_cast<long long>(i));
      list = nlohmann::json::array();
      for (const auto& cr : serato::serato_crates(homes, flagged)) {
        nlohmann::json ids = nlohmann::json::array();
        // Crate tracks outside the loaded scan have no id and are left out, so ids can be shorter
        // than the crate's own path list.
        for (const auto& p : cr.paths)
          if (auto it = id_of.find(p); it != id_of.end()) ids.push_back(it->second);
        list.push_back({{"name", display_utf8(cr.name)}, {"n", cr.n}, {"dupes", cr.dupes},
                        {"file", display_utf8(cr.file)}, {"ids", std::move(ids)}});
      }
      // The key was built before the crates were read, so a file changed during the read gives a
      // different key next time and forces a fresh read.
      view.set_crates(list, key);
    }
    // The reply is a slimmer copy: the ids stay with the list kept on the view, as they can run to
    // one per track.
    nlohmann::json crates = nlohmann::json::array();
    for (const auto& cr : list)
      crates.push_back({{"name", cr.value("name", "")}, {"n", cr.value("n", 0)}, {"dupes", cr.value("dupes", 0)},
                        {"file", cr.value("file", "")}});
    return json_reply({{"detected", !homes.empty()}, {"crates", crates}, {"theme", settings()["theme"]}});
  });

  add(Method::post, "/serato/review", [](Call& c) {
    if (!c.cur || !c.cur->data) return json_reply(nlohmann::json::object(), 403);
    // A body without ids counts as an empty selection. The conditional yields a temporary copy,
    // which the const reference keeps alive to the end of the handler.
    const auto& v = c.body.contains("ids") ? c.body["ids"] : nlohmann::json::array();
    if (!v.is_array()) return error_reply("Bad selection.");
    std::vector<std::string> paths;
    // One bad id refuses the whole request before anything is written: with 5 files, 4 passes and
    // 5 does not. Ids past REVIEW_MAX are still checked but add no path, so 20,001 good ids give
    // at most 20,000 tracks.
    for (const auto& e : v) {
      auto id = session::whole_number(e);
      if (!id || *id < 0 || *id >= static_cast<long long>(c.cur->count())) return error_reply("Bad selection.");
      if (paths.size() < REVIEW_MAX)
        if (auto p = c.cur->path(*id)) paths.push_back(*p);
    }
    auto r = serato::write_review_crate(paths, {}, exactly_true(c.body, "confirm"));
    if (!r.ok) return error_reply(r.error);
    return json_reply({{"ok", true}, {"crate", r.crate}, {"n", r.n}, {"backup", display_utf8(r.backup)},
                       {"running", r.running}});
  });
}

}  // namespace ov
