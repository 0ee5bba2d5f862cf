// GET /history: years of clean-ups are hundreds of thousands of moves. The journal writes
// the list as one text with the state words left out (no record per move, no JSON tree,
// which would cost seconds); the reply adds the words as it hands the text to the socket in
// bounded pieces.
#pragma once

#include <string>

#include "core/moves/journal.h"
#include "server/http.h"

namespace ov {

/// The reply {"sessions":[...], then `rest`}: `rest` is the text of the remaining members,
/// starting with a comma and ending with the closing brace.
http::Reply history_reply(moves::HistoryText sessions, std::string rest);

}  // namespace ov
