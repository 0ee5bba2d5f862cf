// The routes of cue points: the cue index's progress and one file's cue points, the check
// the clean-up dialogs warn with, and the undo of the newest cue copy (it writes into songs,
// so it holds the busy lock and refuses while Serato runs). Each parses its request, calls
// one use case and shapes the reply.
#include "core/results/result_view.h"
#include "core/serato/cue_index.h"
#include "core/session/cue_cases.h"
#include "core/session/request_input.h"
#include "server/app.h"

namespace ov {

void App::bind_cue_routes() {
  add(Method::get, "/cues/status", [](Call& c) {
    if (!c.cur || !c.cur->cue_index) return json_reply(nlohmann::json::object());
    auto st = c.cur->cue_index->status();
    return json_reply({{"done", st.done},
                       {"total", st.total},
                       {"with_cues", st.with_cues},
                       {"errors", st.errors},
                       {"finished", st.finished}});
  });
  add(Method::get, "/cues/file?i=", [](Call& c) {
    auto id = media_id(c.req.target);
    serato::CueSet set;
    if (c.cur && c.cur->cue_index && id) set = c.cur->cue_index->full(*id);
    nlohmann::json s = serato::summary(set);
    nlohmann::json reply = {{"cues", s.value("cues", nlohmann::json::array())},
                            {"loops", s.value("loop_list", nlohmann::json::array())}};
    if (s.contains("color")) reply["color"] = s["color"];
    return json_reply(reply);
  });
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
