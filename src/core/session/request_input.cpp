/*
 * Reads single fields out of a request's JSON, answering a wrong type with a BadRequest or, for a
 * lone number, with an absent value. The id list and the scan number both go through whole_number,
 * so they accept the same forms. A body that is not an object is treated as one without the field
 * and gives the default, not an error.
 */
#include "core/session/request_input.h"

#include <algorithm>
#include <cmath>

namespace ov::session {

std::optional<long long> whole_number(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 9e15: below 2^53, where every double is still an exact whole number.
    if (!std::isfinite(d) || std::fabs(d) > 9e15 || d != std::trunc(d)) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    std::string t = s.substr(b, e - b + 1);
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    // Eighteen characters, sign included, always fit a long long, so stoll below cannot overflow.
    // A lone sign has no digits and is refused here.
    if (i == t.size() || t.size() > 18) return std::nullopt;
    for (size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
    return std::stoll(t);
  }
  return std::nullopt;  // true and false are not ids, however JSON libraries cast them
}

std::vector<long long> read_ids(const nlohmann::json& body, size_t count, const char* key) {
  std::vector<long long> ids;
  if (!body.is_object() || !body.contains(key)) return ids;
  const auto& list = body[key];
  if (!list.is_array()) throw BadRequest{};
  ids.reserve(list.size());
  for (const auto& v : list) {
    auto id = whole_number(v);
    if (!id) throw BadRequest{};
    // The sign is tested before the cast, which would turn -1 into a huge index. With count 5, the
    // list [3, "1", 3, 7] loses the 7 here and comes back as [1, 3].
    if (*id >= 0 && static_cast<size_t>(*id) < count) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string read_text(const nlohmann::json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return {};
  const auto& v = body[key];
  if (v.is_null()) return {};
  if (!v.is_string()) throw BadRequest{};
  return v.get<std::string>();
}

bool exactly_true(const nlohmann::json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return false;
  const auto& v = body[key];
  // The text "true" and the number 1 do not count as a confirmation.
  return v.is_boolean() && v.get<bool>();
}

std::optional<long long> read_scan(const nlohmann::json& body) {
  if (!body.is_object() || !body.contains("scan") || body["scan"].is_null()) return std::nullopt;
  auto n = whole_number(body["scan"]);
  if (!n) throw BadRequest{};
  return n;
}

}  // namespace ov::session
