// The Zips category and the zip sorter: the scan's zip list, the sorter's runner (start,
// status, cancel), the undo of a sort, and the teaser opt-ins of the same page layer.
#include "core/downloads/zipsort.h"
#include "core/results/result_view.h"
#include "core/results/results.h"
#include "core/session/request_input.h"
#include "server/app.h"

namespace ov {

void App::bind_zip_routes() {
  add(Method::get, "/zips", [](Call& c) {
    nlohmann::json zips = nlohmann::json::array();
    if (c.cur && c.cur->data)
      for (const auto& z : c.cur->data->zips) zips.push_back(to_json(z));
    return json_reply({{"zips", zips}});
  });
  add(Method::get, "/zipsort/status", [this](Call&) { return json_reply(sorter_.status()); });
  add(Method::post, "/zipsort/start", [this](Call& c) {
    session::SortRequest req;
    req.mode = session::read_text(c.body, "mode");
    req.folder = session::read_text(c.body, "folder");
    req.dest = session::read_text(c.body, "dest");
    req.move_zips = session::exactly_true(c.body, "move_zips");
    // The library: every file of the loaded scan that no clean-up moved away.
    std::vector<downloads::LibraryFile> lib;
    if (c.cur && c.cur->view)
      c.cur->view->read([&](const std::vector<ResultRow>& rows) {
        lib.reserve(rows.size());
        for (const auto& r : rows)
          if (!r.gone) lib.push_back({r.name, r.size, (std::filesystem::path(r.dir) / r.name).string()});
      });
    std::string why = sorter_.start(req, std::move(lib), session_.journal(), session_.busy(), session_.jobs());
    if (!why.empty()) return json_reply({{"ok", false}, {"error", why}});
    return json_reply({{"ok", true}});
  });
  add(Method::post, "/zipsort/cancel", [this](Call&) {
    sorter_.cancel();
    return json_reply({{"ok", true}});
  });
  add(Method::post, "/zipsort/undo", [this](Call& c) {
    auto r = downloads::undo(session_.journal(), session::read_text(c.body, "session"));
    nlohmann::json reply = {{"restored", r.restored}, {"failed", r.failed}, {"why", r.why}};
    if (!r.error.empty()) reply["error"] = r.error;
    return json_reply(reply);
  });
  add(Method::get, "/v2/state", [](Call&) { return json_reply(session::v2_state()); });
  add(Method::post, "/v2/optin", [](Call& c) {
    return json_reply({{"ok", session::v2_optin(session::read_text(c.body, "id"))}});
  });
}

}  // namespace ov
