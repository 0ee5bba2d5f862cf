// Small JSON writing helpers for files we write by hand for speed (large caches).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ov {

/// Appends `s` as a JSON string literal (quotes included). Ill-formed UTF-8 is replaced.
void append_json_string(std::string& out, std::string_view s);

/// The bytes `append_json_string` would append for `s`.
size_t json_string_size(std::string_view s);

}  // namespace ov
