#include "server/routes.h"

namespace ov {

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
      {Method::post, "/rows"},
      {Method::post, "/view/ids"},
      {Method::post, "/selinfo"},
      // clean-up, undo and history
      {Method::get, "/history"},
      {Method::get, "/protect"},
      {Method::post, "/protect"},
      {Method::post, "/preview"},
      {Method::post, "/action", true},
      {Method::post, "/undo", true},
      {Method::post, "/history/undo", true},
      {Method::post, "/serato/restore", true},
  };
  return table;
}

const RouteEntry* find_route(Method method, std::string_view target) {
  for (const auto& r : route_table()) {
    if (r.method != method) continue;
    if (r.prefix ? target.substr(0, r.path.size()) == r.path : target == r.path) return &r;
  }
  return nullptr;
}

}  // namespace ov
