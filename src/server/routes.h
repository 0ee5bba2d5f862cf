// The one route table: every route the server answers, with its method, whether it
// changes files (and so takes the busy lock) and whether it matches a target prefix
// (media routes carry the file id in the target). The App binds a handler to each entry;
// the busy lock and the 403/404 answers come from this table, and a unit test checks that
// every route the pages call is in it.
#pragma once

#include <string_view>
#include <vector>

namespace ov {

enum class Method { get, post };

struct RouteEntry {
  Method method;
  std::string_view path;  // the whole target, or its start when `prefix`
  bool mutates = false;   // takes the busy lock without waiting
  bool prefix = false;    // "/file?i=" matches "/file?i=12"
};

/// Every route, in match order.
const std::vector<RouteEntry>& route_table();

/// The entry that answers `target` with `method`, or null.
const RouteEntry* find_route(Method method, std::string_view target);

}  // namespace ov
