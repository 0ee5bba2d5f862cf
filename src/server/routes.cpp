/*
 * Holds the table of requests the server answers, finds the entry for a request, and checks how
 * deeply a JSON text is nested. find_route walks the table from the top and returns the first
 * entry that fits, so the order of entries matters. The page code reads the same table to hide
 * controls whose route is missing, which means adding an entry here can also make a control
 * appear.
 */
#include "server/routes.h"

namespace ov {

// Paths are compared with the query included, so "/data" and "/data?full=1" need an entry each.
// The exact POST entries under "/cleanup/" must stay above the prefix entry, which would otherwise
// catch them first.
const std::vector<RouteEntry>& route_table() {
  static const std::vector<RouteEntry> table = {
      // pages
      {Method::get, "/"},
      {Method::get, "/start"},
      {Method::get, "/app"},
      {Method::get, "/historypage"},
      // scan session and results
      {Method::get, "/progress"},
      {Method::get, "/data"},
      {Method::get, "/data?full=1"},
      {Method::get, "/drive"},
      {Method::get, "/file?i=", false, true},
      {Method::post, "/scan", true},
      {Method::post, "/cancel"},
      {Method::post, "/pick"},
      {Method::post, "/rows", false, false, IDS_BODY},
      {Method::post, "/view/ids", false, false, IDS_BODY},
      {Method::post, "/selinfo", false, false, IDS_BODY},
      // clean-up, undo and history
      {Method::get, "/history"},
      {Method::get, "/protect"},
      {Method::post, "/protect", false, false, IDS_BODY},
      {Method::post, "/preview", false, false, IDS_BODY},
      {Method::post, "/action", true, false, IDS_BODY},
      {Method::post, "/undo", true},
      {Method::post, "/history/undo", true},
      {Method::post, "/serato/restore", true},
      {Method::post, "/organize/preview", false, false, IDS_BODY},
      {Method::post, "/organize/run", true, false, IDS_BODY},
      // cue points
      {Method::get, "/cues/status"},
      {Method::get, "/cues/file?i=", false, true},
      {Method::post, "/cues/check", false, false, IDS_BODY},
      {Method::post, "/cues/undo", true},
      // Serato: orange files, crates, review crate
      {Method::get, "/cleanup"},
      {Method::get, "/cleanup/homes"},
      {Method::get, "/cleanup/progress"},
      {Method::get, "/crates"},
      {Method::post, "/cleanup/scan"},
      {Method::post, "/cleanup/report"},
      {Method::post, "/cleanup/crate", true},
      {Method::post, "/cleanup/fix", true},
      {Method::post, "/cleanup/", false, true},
      {Method::post, "/serato/review", true, false, IDS_BODY},
      // genre agreement and Help Mode
      {Method::get, "/genre/state"},
      {Method::post, "/genre/agree"},
      {Method::get, "/help/state"},
      {Method::post, "/help/seen"},
      // zips and the zip sorter; a sort takes the busy lock itself, for its whole run
      {Method::get, "/zips"},
      {Method::get, "/zipsort/status"},
      {Method::post, "/zipsort/start"},
      {Method::post, "/zipsort/cancel"},
      {Method::post, "/zipsort/undo", true},
      {Method::get, "/v2/state"},
      {Method::post, "/v2/optin"},
  };
  return table;
}

const RouteEntry* find_route(Method method, std::string_view target) {
  for (const auto& r : route_table()) {
    if (r.method != method) continue;
    // A prefix entry compares only its own length: "/file?i=12" fits "/file?i=" by its first 8
    // characters. A shorter target simply fails to match. "/data?full=2" fits no entry and gives
    // null.
    if (r.prefix ? target.substr(0, r.path.size()) == r.path : target == r.path) return &r;
  }
  return nullptr;
}

// Counts brackets in one pass without parsing or recursion. It does not check that they pair up,
// so true says nothing about valid JSON.
bool json_depth_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Brackets inside a string are plain text: {"a":"[["} has depth 1.
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, "[[1]]" passes and "[[[" stops at its third bracket, leaving the rest
      // unread.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace ov
