// The fields of the pages' requests, read strictly. A file id is a whole number (3, 3.0
// and "3" are the same id; true, 3.7 and "3.0" are no id at all); a text is a JSON string;
// a loaded scan is named by its number. Anything else in those fields is a bad request,
// which the routes answer 400 "Bad request." without touching anything.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ov::session {

inline constexpr const char* BAD_REQUEST = "Bad request.";
/// A request that names an earlier scan than the one loaded (or none at all).
inline constexpr const char* STALE_SCAN = "The results changed since this page loaded. Reload and try again.";

/// A request field that is not what it must be.
struct BadRequest : std::runtime_error {
  BadRequest() : std::runtime_error(BAD_REQUEST) {}
};

/// `v` as a whole number the way the pages send ids, or absent when it is not one.
std::optional<long long> whole_number(const nlohmann::json& v);

/// The list `body[key]`: absent gives an empty list; every element must be a whole number
/// (else BadRequest, as when the field is not a list). Ids outside [0, count) are dropped;
/// the rest come back sorted, without repeats.
std::vector<long long> read_ids(const nlohmann::json& body, size_t count, const char* key = "ids");

/// The text `body[key]`: absent or null gives an empty text; anything but a string is a
/// BadRequest.
std::string read_text(const nlohmann::json& body, const char* key);

/// True only for a JSON true: a confirmation the user gave by ticking its box.
bool exactly_true(const nlohmann::json& body, const char* key);

/// The scan number `body["scan"]`: absent or null gives absent; anything but a whole
/// number is a BadRequest.
std::optional<long long> read_scan(const nlohmann::json& body);

}  // namespace ov::session
