// The routes of copied cue points: the check the clean-up dialogs warn with, and the undo
// of the newest cue copy (it writes into songs, so it holds the busy lock and refuses while
// Serato runs). Each parses its request, calls one use case and shapes the reply.
#include "core/results/result_view.h"
#include "core/session/cue_cases.h"
#include "core/session/request_input.h"
#include "server/app.h"

namespace ov {

void App::bind_cue_routes() {
  add(Method::post, "/cues/check", [](Call& c) {
    if (!c.cur || !c.cur->data || !c.cur->view) return json_reply({{"files", 0}, {"copy", 0}, {"lost", 0}});
    auto check = session::cue_check(*c.cur, session::read_ids(c.body, c.cur->count()));
    return json_reply({{"files", check.files}, {"copy", check.copy}, {"lost", check.lost}, {"indexing", check.indexing}});
  });
  add(Method::post, "/cues/undo", [this](Call& c) {
    if (!c.cur || !c.cur->data || !c.cur->view) return json_reply({{"error", session::NO_COPIED_CUES}, {"restored", 0}});
    auto r = session::undo_newest_cues(session_, *c.cur);
    if (!r.ok) return json_reply({{"error", r.error}, {"restored", 0}, {"failed", 0}});
    nlohmann::json keep = nlohmann::json::array();
    for (long long id : r.keep) keep.push_back(id);
    return json_reply({{"restored", r.restored}, {"failed", r.failed}, {"keep", keep}, {"warnings", r.warnings}});
  });
}

}  // namespace ov
