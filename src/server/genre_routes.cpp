// The genre agreement and the Help Mode state: small reads and writes of two files in the
// support folder, for the start page's agreement card and the help button.
#include "core/common/app.h"
#include "core/results/genre.h"
#include "core/session/request_input.h"
#include "core/settings/help_state.h"
#include "server/app.h"

namespace ov {

void App::bind_genre_routes() {
  add(Method::get, "/genre/state", [](Call&) {
    auto stored = genre::agreement();
    bool agreed = genre::agreed();
    return json_reply({{"agreed", agreed},
                       {"at", agreed ? stored["at"] : nlohmann::json(nullptr)},
                       {"title", genre::AGREE_TITLE},
                       {"text", genre::AGREE_TEXT},
                       {"label", genre::AGREE_LABEL}});
  });
  add(Method::post, "/genre/agree", [](Call& c) {
    if (!session::exactly_true(c.body, "agree"))
      return json_reply({{"error", "Tick the box first."}, {"agreed", genre::agreed()}});
    auto r = genre::agree({}, VERSION);
    if (!r.ok) return json_reply({{"ok", false}, {"error", r.error}, {"agreed", genre::agreed()}});
    nlohmann::json reply = r.stored;
    reply["ok"] = true;
    return json_reply(reply);
  });
  add(Method::get, "/help/state", [](Call&) { return json_reply({{"seen", help_seen()}}); });
  add(Method::post, "/help/seen", [](Call&) {
    mark_help_seen();
    return json_reply({{"seen", true}});
  });
}

}  // namespace ov
