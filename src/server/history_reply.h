// GET /history: years of clean-ups are hundreds of thousands of moves. The journal hands a
// list taken from its index with every state already asked of the disk; the reply writes
// it to the socket in bounded pieces, and never holds the whole text.
#pragma once

#include <string>

#include "core/moves/history_json.h"
#include "server/http.h"

namespace ov {

/// The reply {"sessions":[...], then `rest`}: `rest` is the text of the remaining members,
/// starting with a comma and ending with the closing brace.
http::Reply history_reply(moves::HistoryJson sessions, std::string rest);

}  // namespace ov
