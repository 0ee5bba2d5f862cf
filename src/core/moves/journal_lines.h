// The journal's line format: one JSON object per line, each parsed once into a plain
// event; paths that are not UTF-8 keep their bytes in "<key>_hex"; identifiers that grow
// with time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ov::moves {

using Event = nlohmann::ordered_json;

/// The kinds of journal lines; lines of other kinds are kept by `events()` and ignored here.
enum class EventType { session, move, undo, relinked, backup, recovered, other };
/// What an undo event says happened.
enum class UndoHow { moved_back, already_back, not_moved, other };

/// One journal line, parsed once. Paths hold their real bytes (from "<key>_hex" when written so).
struct JournalEvent {
  EventType type = EventType::other;
  UndoHow how = UndoHow::other;
  std::string id, session, batch, t;
  std::string src, dst;  // move
  std::string root;      // session
  std::string home, zip;  // backup
};
/// The event of one line, or nothing for a torn line or one that is not a JSON object.
std::optional<JournalEvent> parse_event(std::string_view line);

/// Every line of the file that parses as a JSON object, in file order; a missing or
/// unreadable file is empty.
std::vector<Event> read_jsonl(const std::filesystem::path& path);

/// The text of a path field: written as itself when it is UTF-8, else shown with U+FFFD and
/// kept byte for byte in "<key>_hex" so an undo can still find the file.
void put_path(Event& ev, const char* key, const std::string& path);
std::string get_path(const Event& ev, const char* key);

/// Identifiers: a letter and the nanoseconds since the epoch, strictly increasing.
std::string new_id(char prefix);
/// Local time as "%Y-%m-%d %H:%M:%S".
std::string local_stamp();

}  // namespace ov::moves
