// GET /history: years of clean-ups are hundreds of thousands of moves, so the reply is
// written straight to text, in bounded pieces as the socket takes them, never as one
// string of tens of megabytes (nor as a JSON tree, which would cost seconds).
#pragma once

#include <string>
#include <vector>

#include "core/moves/journal.h"
#include "server/http.h"

namespace ov {

/// The reply {"sessions":[...], then `rest`}: `rest` is the text of the remaining members,
/// starting with a comma and ending with the closing brace.
http::Reply history_reply(std::vector<moves::HistorySession> sessions, std::string rest);

}  // namespace ov
