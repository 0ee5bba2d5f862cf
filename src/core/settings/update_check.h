// The update check: one GET of the manifest {version, url, notes} at update_url, and whether
// it offers a newer version with a safe (https) download. It never fails: a problem becomes
// `error`, the name of the failure:
//   "TimeoutError"    no answer within the limit (connecting, sending or reading)
//   "ConnectionError" no connection (refused, unknown host, cut off)
//   "SSLError"        the TLS handshake or the certificate check failed
//   "HTTPError"       a status other than 2xx after redirects, or a redirect loop
//   "JSONDecodeError" the first 65,536 bytes of the answer are not JSON
//   "ValueError"      the JSON is not an object
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

/// Bytes of the answer read at most; the rest is cut off and what was read is parsed.
inline constexpr size_t UPDATE_MAX_BYTES = 65536;

struct UpdateReply {
  bool available = false;
  std::string current;
  std::optional<std::string> latest;       // absent when the manifest could not be read
  std::optional<std::string> url, notes;   // absent with `latest`; empty unless available
  std::optional<std::string> error;        // one of the names above
  nlohmann::json to_json() const;          // absent fields are left out
};

/// Fetches and judges the manifest. `address` defaults to update_url of settings(),
/// `current` to VERSION; `limit_s` bounds the whole request. An empty or unsafe address
/// gives {available false, current} without any request.
UpdateReply check_update(std::optional<std::string> address = std::nullopt,
                         std::optional<std::string> current = std::nullopt, double limit_s = 4.0);

/// The first four runs of decimal digits as numbers ({0} when there are none); sequences
/// compare element by element and a prefix is older: 1.9 < 1.9.0 < 1.9.11 < 1.10.
std::vector<unsigned long long> vtuple(std::string_view version);

}  // namespace ov
