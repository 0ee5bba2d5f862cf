// The audit: the move journal as a CSV table a user can open in a spreadsheet, and the
// tolerant reader of JSON-lines files it is built from.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/moves/journal.h"

namespace ov::moves {

/// The audit's columns, in order.
extern const std::vector<std::string> AUDIT_FIELDS;

/// One row (column -> cell) per journal event of an audited type.
std::vector<std::map<std::string, std::string>> audit_rows(const std::vector<Event>& events);
/// A spreadsheet-safe cell: text starting with = + - @ gets a leading apostrophe.
std::string cell(const std::string& value);
/// The header and one CR LF line per row, with standard quoting.
std::string audit_csv(const std::vector<Event>& events);

}  // namespace ov::moves
