// The one route table: every route the server answers, with its method, whether it
// changes files (and so takes the busy lock), whether it matches a target prefix (media
// routes carry the file id in the target) and the largest body it reads. The App binds a
// handler to each entry; the busy lock, the body limit and the 403/404 answers come from
// this table, and a unit test checks that every route the pages call is in it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace ov {

enum class Method { get, post };

/// The outer bound of any request body.
constexpr size_t MAX_BODY = 64ull << 20;
/// What a route reads unless it carries id lists: folder paths, session ids and switches
/// fit in a few KiB, so a bigger body is refused before it costs memory.
constexpr size_t SMALL_BODY = 64ull << 10;
/// Routes that carry id lists: 100,000 ids take under 1 MiB, this leaves room for ten
/// times that library, while one parse of it stays a few hundred MiB at most.
constexpr size_t IDS_BODY = 16ull << 20;
/// Arrays and objects nested deeper than this are refused: no page sends more than a few
/// levels, and copying, dumping and walking a parsed value recurse once per level.
constexpr int MAX_BODY_DEPTH = 64;

struct RouteEntry {
  Method method;
  std::string_view path;  // the whole target, or its start when `prefix`
  bool mutates = false;   // takes the busy lock without waiting
  bool prefix = false;    // "/file?i=" matches "/file?i=12"
  size_t body_limit = SMALL_BODY;  // bytes; a POST declaring more is refused unread
};

/// Every route, in match order.
const std::vector<RouteEntry>& route_table();

/// The entry that answers `target` with `method`, or null.
const RouteEntry* find_route(Method method, std::string_view target);

/// Whether the JSON text nests arrays and objects at most `limit` deep. Brackets inside
/// strings do not count; text that is not JSON is left to the parser.
bool json_depth_within(std::string_view text, int limit = MAX_BODY_DEPTH);

}  // namespace ov
