/*
 * Builds the audit table in two steps: audit_rows keeps the events of audited types and turns each
 * into a map from column to text, and audit_csv writes a header and then those maps in
 * AUDIT_FIELDS order. Event types store their paths under different keys, so a column may have
 * several candidate keys and takes the first one present.
 */
#include "core/moves/audit.h"

#include <set>

#include "core/scan/reports.h"

namespace ov::moves {

const std::vector<std::string> AUDIT_FIELDS = {"time", "session", "batch", "action",
                                               "source", "destination", "state", "verified"};

namespace {

const std::set<std::string> AUDITED = {"session", "move", "verified", "not_moved",
                                       "relinked", "undo", "backup", "recovered"};

// A key that is absent or null is passed over, but an empty string counts as found and ends the
// search. Other JSON types come out as their JSON text, so the number 3 gives "3".
std::string first_of(const Event& ev, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = ev.find(k);
    if (it == ev.end() || it->is_null()) continue;
    if (it->is_string()) return get_path(ev, k);
    return it->dump();
  }
  return {};
}

}  // namespace

std::vector<std::map<std::string, std::string>> audit_rows(const std::vector<Event>& events) {
  std::vector<std::map<std::string, std::string>> rows;
  for (const auto& ev : events) {
    auto type = ev.find("type");
    if (type == ev.end() || !type->is_string() || !AUDITED.count(type->get<std::string>())) continue;
    // A backup event shows its home as source and its zip as destination; a session event shows
    // its root as source.
    rows.push_back({{"time", first_of(ev, {"t"})},
                    {"session", first_of(ev, {"session"})},
                    {"batch", first_of(ev, {"batch"})},
                    {"action", type->get<std::string>()},
                    {"source", first_of(ev, {"src", "home", "root"})},
                    {"destination", first_of(ev, {"dst", "zip"})},
                    {"state", first_of(ev, {"state"})},
                    {"verified", first_of(ev, {"how"})}});
  }
  return rows;
}

std::string cell(const std::string& value) {
  if (!value.empty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@'))
    return "'" + value;
  return value;
}

std::string audit_csv(const std::vector<Event>& events) {
  std::string out;
  for (size_t i = 0; i < AUDIT_FIELDS.size(); ++i) out += (i ? "," : "") + csv_field(AUDIT_FIELDS[i]);
  out += "\r\n";
  for (const auto& row : audit_rows(events)) {
    // at() throws on an unknown column, so a name added to AUDIT_FIELDS needs an entry in
    // audit_rows too.
    for (size_t i = 0; i < AUDIT_FIELDS.size(); ++i) out += (i ? "," : "") + csv_field(cell(row.at(AUDIT_FIELDS[i])));
    out += "\r\n";
  }
  return out;
}

}  // namespace ov::moves
